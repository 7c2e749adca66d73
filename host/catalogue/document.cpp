// The catalogue document. Each module entry's text is made once, when the
// entry changes, and the document is those texts joined.
#include "host/catalogue/document.h"

#include <algorithm>
#include <limits>
#include <new>

#include "host/base/path.h"
#include "host/catalogue/entryjson.h"
#include "host/text/utf8.h"

namespace ScanHost {

using namespace CatalogueJson;

const char kCatalogueFormat[] = "quenmoor-catalogue";
const char kNoMemoryToRead[] = "there is not enough memory to read it";

namespace {

// The one place where the document's layout is chosen: two spaces per level,
// with each module entry two levels down.
const int kIndent = 2;
const char kEntryIndent[] = "    ";

}  // namespace

CDocumentEntry MakeDocumentEntry(const CModuleEntry &entry)
{
    std::string dumped = ModuleJson(entry).dump(kIndent, ' ', false, OrderedJson::error_handler_t::replace);
    std::string text;
    text.reserve(dumped.size() + dumped.size() / 8);
    for (char c : dumped) {
        text += c;
        if (c == '\n')
            text += kEntryIndent;
    }
    return {FromUtf8(entry.path), entry, std::move(text)};
}

std::string EntryLine(const CModuleEntry &entry)
{
    return ModuleJson(entry).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string AssembleDocument(const std::vector<CDocumentEntry> &entries)
{
    const std::string head = std::string("{\n  \"format\": \"") + kCatalogueFormat + "\",\n  \"version\": " +
                             std::to_string(kCatalogueVersion) + ",\n  \"modules\": [";
    size_t size = head.size() + 8;
    for (const CDocumentEntry &entry : entries)
        size += entry.text.size() + 6;
    std::string document;
    document.reserve(size);
    document += head;
    for (size_t i = 0; i < entries.size(); ++i) {
        document += i == 0 ? "\n" : ",\n";
        document += kEntryIndent;
        document += entries[i].text;
    }
    document += entries.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return document;
}

namespace {

void SortEntries(std::vector<CDocumentEntry> *entries)
{
    std::sort(entries->begin(), entries->end(),
              [](const CDocumentEntry &a, const CDocumentEntry &b) { return PathLess(a.key, b.key); });
}

// A value in a message: a number, true, false or null as written, a short text
// in quotes, and for anything larger only what it is.
std::string Shown(const Json &value)
{
    const size_t kLongestShown = 80;
    if (value.is_structured())
        return std::string(value.is_array() ? "a list" : "an object");
    if (value.is_string() && value.get_ref<const std::string &>().size() > kLongestShown)
        return "a text of " + std::to_string(value.get_ref<const std::string &>().size()) + " bytes";
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The entries of a document; throws CBadDocument. *newer is set when the
// document is a catalogue of a later version.
std::vector<CDocumentEntry> ReadEntries(std::string_view text, bool *newer)
{
    if (NestedTooDeep(text))
        throw CBadDocument{"not a catalogue: lists and objects are nested more than " +
                           std::to_string(kDeepestNesting) + " deep"};
    Json document;
    try {
        document = Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error &e) {
        throw CBadDocument{"not JSON: " + ParseErrorText(e)};
    }
    if (!document.is_object())
        throw CBadDocument{std::string("not a catalogue: the document is ") + document.type_name() +
                           ", not an object"};
    const Json *format = Find(document, "format");
    if (!format)
        throw CBadDocument{"not a catalogue: no \"format\""};
    if (!format->is_string() || format->get<std::string>() != kCatalogueFormat)
        throw CBadDocument{"not a catalogue: the format is " + Shown(*format) + ", not \"" + kCatalogueFormat + "\""};
    int64_t version = Integer(Require(document, "version", ""), std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max(), "version");
    if (version > kCatalogueVersion) {
        *newer = true;
        throw CBadDocument{"catalogue version " + std::to_string(version) + " is newer than this client's (" +
                           std::to_string(kCatalogueVersion) + ")"};
    }
    if (version < kOldestCatalogueVersion)
        throw CBadDocument{"version: " + std::to_string(version) + " is not a catalogue version"};
    const Json &modules = Require(document, "modules", "");
    Expect(modules.is_array(), modules, "a list", "modules");
    std::vector<CDocumentEntry> entries;
    for (size_t i = 0; i < modules.size(); ++i)
        entries.push_back(MakeDocumentEntry(ReadModule(modules[i], "modules[" + std::to_string(i) + "]", version)));
    SortEntries(&entries);
    for (size_t i = 1; i < entries.size(); ++i)
        if (PathsEqual(entries[i - 1].key, entries[i].key))
            throw CBadDocument{"modules: two entries for " + entries[i].entry.path};
    return entries;
}

}  // namespace

ECatalogueRead ReadDocument(std::string_view text, std::vector<CDocumentEntry> *entries, std::string *reason)
{
    entries->clear();
    bool newer = false;
    try {
        *entries = ReadEntries(text, &newer);
        return ECatalogueRead::Read;
    } catch (const CBadDocument &bad) {
        *reason = bad.reason;
        return newer ? ECatalogueRead::Newer : ECatalogueRead::Unreadable;
    } catch (const std::bad_alloc &) {
        entries->clear();
        *reason = kNoMemoryToRead;
        return ECatalogueRead::Unreadable;
    }
}

std::string CatalogueText(const std::vector<CModuleEntry> &modules)
{
    std::vector<CDocumentEntry> entries;
    for (const CModuleEntry &module : modules)
        entries.push_back(MakeDocumentEntry(module));
    SortEntries(&entries);
    return AssembleDocument(entries);
}

ECatalogueRead ParseCatalogue(std::string_view text, std::vector<CModuleEntry> *modules, std::string *reason)
{
    modules->clear();
    std::vector<CDocumentEntry> entries;
    ECatalogueRead read = ReadDocument(text, &entries, reason);
    for (CDocumentEntry &entry : entries)
        modules->push_back(std::move(entry.entry));
    return read;
}

}  // namespace ScanHost
