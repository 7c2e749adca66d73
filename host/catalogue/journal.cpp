// The journal's lines, and reading them back.
#include "host/catalogue/journal.h"

#include <cstdio>
#include <limits>
#include <new>

#include "host/catalogue/entryjson.h"

namespace ScanHost {

using namespace CatalogueJson;

const char kJournalFormat[] = "quenmoor-catalogue-journal";

std::string DocumentDigest(std::string_view document)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : document) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char digits[17];
    snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

std::string JournalHeader(const std::string &documentDigest)
{
    return std::string("{\"format\": \"") + kJournalFormat + "\", \"version\": " + std::to_string(kCatalogueVersion) +
           ", \"document\": \"" + documentDigest + "\"}\n";
}

std::string JournalPutLine(const CDocumentEntry &entry)
{
    // The entry's text has a line break only where its layout put one (a
    // text's own breaks are escaped), each followed by the indent: without
    // them the same JSON is on one line.
    const std::string &text = entry.text;
    std::string line = "{\"put\": ";
    line.reserve(line.size() + text.size() + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            line += text[i];
            continue;
        }
        if (i > 0 && text[i - 1] == ',')
            line += ' ';
        while (i + 1 < text.size() && text[i + 1] == ' ')
            ++i;
    }
    line += "}\n";
    return line;
}

std::string JournalRemoveLine(const std::string &path)
{
    return "{\"remove\": " + Json(path).dump(-1, ' ', false, Json::error_handler_t::replace) + "}\n";
}

namespace {

// One line of a journal after its first; throws CBadDocument.
CDocumentEntry ReadJournalChange(const Json &line, const std::string &where, int64_t version)
{
    Expect(line.is_object() && line.size() == 1, line, "an object with one key", where);
    if (const Json *put = Find(line, "put"))
        return MakeDocumentEntry(ReadModule(*put, Member(where, "put"), version));
    const Json *remove = Find(line, "remove");
    if (!remove)
        Bad(where, "neither \"put\" nor \"remove\"");
    CDocumentEntry change;
    change.entry.path = String(*remove, Member(where, "remove"));
    if (change.entry.path.empty())
        Bad(Member(where, "remove"), "empty");
    return change;
}

// The journal's lines; throws CBadDocument. *newer is set when the first line
// names a later version.
void ReadJournalLines(std::string_view text, CJournal *journal, bool *newer)
{
    int64_t version = kCatalogueVersion;
    for (size_t at = 0, number = 1; at < text.size(); ++number) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            journal->torn = true;
            return;
        }
        const std::string where = "line " + std::to_string(number);
        std::string_view line = text.substr(at, end - at);
        if (NestedTooDeep(line))
            Bad(where, "lists and objects are nested more than " + std::to_string(kDeepestNesting) + " deep");
        Json value;
        try {
            value = Json::parse(line.begin(), line.end());
        } catch (const Json::parse_error &e) {
            Bad(where, "not JSON: " + ParseErrorText(e));
        }
        if (number == 1) {
            Expect(value.is_object(), value, "an object", where);
            const Json *format = Find(value, "format");
            if (!format || !format->is_string() || format->get<std::string>() != kJournalFormat)
                Bad(where, std::string("not the first line of a journal: no \"format\": \"") + kJournalFormat + "\"");
            version = Integer(Require(value, "version", where), std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max(), Member(where, "version"));
            if (version > kCatalogueVersion) {
                *newer = true;
                Bad(where, "journal version " + std::to_string(version) + " is newer than this client's (" +
                               std::to_string(kCatalogueVersion) + ")");
            }
            if (version < kOldestCatalogueVersion)
                Bad(Member(where, "version"), std::to_string(version) + " is not a catalogue version");
            journal->document = String(Require(value, "document", where), Member(where, "document"));
        } else {
            journal->changes.push_back(ReadJournalChange(value, where, version));
        }
        at = end + 1;
        journal->whole = at;
    }
}

}  // namespace

ECatalogueRead ReadJournal(std::string_view text, CJournal *journal, std::string *reason)
{
    *journal = CJournal();
    bool newer = false;
    try {
        ReadJournalLines(text, journal, &newer);
        return ECatalogueRead::Read;
    } catch (const CBadDocument &bad) {
        *journal = CJournal();
        *reason = bad.reason;
        return newer ? ECatalogueRead::Newer : ECatalogueRead::Unreadable;
    } catch (const std::bad_alloc &) {
        *journal = CJournal();
        *reason = kNoMemoryToRead;
        return ECatalogueRead::Unreadable;
    }
}

}  // namespace ScanHost
