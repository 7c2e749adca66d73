// The catalogue document. Each module entry's text is made once, when the
// entry changes, and the document is those texts joined.
#include "host/catalogue/document.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <variant>

#include <nlohmann/json.hpp>

#include "host/base/overloaded.h"
#include "host/base/path.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"

namespace ScanHost {

const char kCatalogueFormat[] = "quenmoor-catalogue";
const char kNoMemoryToRead[] = "there is not enough memory to read it";
const char kJournalFormat[] = "quenmoor-catalogue-journal";

namespace {

// The one place where the document's layout is chosen: two spaces per level,
// with each module entry two levels down.
const int kIndent = 2;
const char kEntryIndent[] = "    ";

using OrderedJson = nlohmann::ordered_json;

void PutFailure(OrderedJson &object, const CFailure &failure)
{
    if (!failure.stage.empty())
        object["stage"] = failure.stage;
    if (failure.exitCode)
        object["exitCode"] = *failure.exitCode;
    if (!failure.dump.empty())
        object["dump"] = failure.dump;
    if (!failure.exception.empty())
        object["exception"] = failure.exception;
    if (!failure.faultModule.empty())
        object["faultModule"] = failure.faultModule;
}

void PutWarnings(OrderedJson &object, const std::vector<std::string> &warnings)
{
    if (!warnings.empty())
        object["warnings"] = warnings;
}

void PutDialogs(OrderedJson &object, const std::vector<CDialog> &dialogs)
{
    if (dialogs.empty())
        return;
    OrderedJson &list = object["dialogs"] = OrderedJson::array();
    for (const CDialog &dialog : dialogs)
        list.push_back({{"title", dialog.title}, {"text", dialog.text}});
}

// A plug-in entry's report fields under their keys, in the document's order.
using CPluginField = std::variant<std::string CPluginEntry::*, int32_t CPluginEntry::*, bool CPluginEntry::*>;
const struct {
    const char *key;
    CPluginField field;
} kPluginFields[] = {
    {"id", &CPluginEntry::id},
    {"name", &CPluginEntry::name},
    {"vendor", &CPluginEntry::vendor},
    {"product", &CPluginEntry::product},
    {"version", &CPluginEntry::version},
    {"numInputs", &CPluginEntry::numInputs},
    {"numOutputs", &CPluginEntry::numOutputs},
    {"wantsMidi", &CPluginEntry::wantsMidi},
    {"sendsMidi", &CPluginEntry::sendsMidi},
    {"audio64", &CPluginEntry::audio64},
    {"category", &CPluginEntry::category},
    {"synthEdit", &CPluginEntry::synthEdit},
};

OrderedJson PluginJson(const CPluginEntry &plugin)
{
    OrderedJson object;
    for (const auto &field : kPluginFields)
        std::visit([&](auto member) { object[field.key] = plugin.*member; }, field.field);
    object["platform"] = plugin.platform;
    if (plugin.shellId)
        object["shellId"] = *plugin.shellId;
    if (plugin.outcome)
        object["outcome"] = OutcomeName(*plugin.outcome);
    if (plugin.outcome || !plugin.message.empty())
        object["message"] = plugin.message;
    PutFailure(object, plugin.failure);
    PutDialogs(object, plugin.dialogs);
    PutWarnings(object, plugin.warnings);
    return object;
}

OrderedJson ModuleJson(const CModuleEntry &module)
{
    OrderedJson object;
    object["path"] = module.path;
    object["size"] = module.size;
    object["modified"] = module.modified;
    object["scanned"] = module.scanned;
    object["outcome"] = OutcomeName(module.outcome);
    object["message"] = module.message;
    PutFailure(object, module.failure);
    if (!module.version.empty())
        object["version"] = module.version;
    if (!module.missing.empty()) {
        OrderedJson &missing = object["missing"] = OrderedJson::array();
        for (const CMissingDependency &dependency : module.missing)
            missing.push_back({{"name", dependency.name}, {"wantedBy", dependency.wantedBy}});
    }
    PutDialogs(object, module.dialogs);
    PutWarnings(object, module.warnings);
    if (!module.plugins.empty()) {
        OrderedJson &plugins = object["plugins"] = OrderedJson::array();
        for (const CPluginEntry &plugin : module.plugins)
            plugins.push_back(PluginJson(plugin));
    }
    return object;
}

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

using Json = nlohmann::json;

// A document that is not a catalogue, with where and why.
struct CBadDocument {
    std::string reason;
};

[[noreturn]] void Bad(const std::string &where, const std::string &what)
{
    throw CBadDocument{where + ": " + what};
}

std::string Member(const std::string &where, const char *key)
{
    return where.empty() ? key : where + "." + key;
}

const Json *Find(const Json &object, const char *key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const Json &Require(const Json &object, const char *key, const std::string &where)
{
    const Json *value = Find(object, key);
    if (!value)
        Bad(where, std::string("no \"") + key + "\"");
    return *value;
}

void Expect(bool ok, const Json &value, const char *expected, const std::string &where)
{
    if (!ok)
        Bad(where, std::string("expected ") + expected + ", found " + value.type_name());
}

std::string String(const Json &value, const std::string &where)
{
    Expect(value.is_string(), value, "a text", where);
    return value.get<std::string>();
}

bool Bool(const Json &value, const std::string &where)
{
    Expect(value.is_boolean(), value, "true or false", where);
    return value.get<bool>();
}

int64_t Integer(const Json &value, int64_t least, uint64_t most, const std::string &where)
{
    Expect(value.is_number_integer(), value, "a whole number", where);
    if (value.is_number_unsigned()) {
        uint64_t number = value.get<uint64_t>();
        if (number > most)
            Bad(where, std::to_string(number) + " is out of range");
        return static_cast<int64_t>(number);
    }
    int64_t number = value.get<int64_t>();
    if (number < least)
        Bad(where, std::to_string(number) + " is out of range");
    return number;
}

int32_t Int32(const Json &value, const std::string &where)
{
    return static_cast<int32_t>(
        Integer(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), where));
}

const std::string &HexId(const std::string &id, const std::string &where)
{
    if (id.size() != 8 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        Bad(where, "\"" + id + "\" is not eight hexadecimal digits");
    return id;
}

EOutcome Outcome(const Json &value, const std::string &where)
{
    std::string name = String(value, where);
    std::optional<EOutcome> outcome = OutcomeFromName(name);
    if (!outcome)
        Bad(where, "\"" + name + "\" is not an outcome");
    return *outcome;
}

void ReadFailure(const Json &object, const std::string &where, CFailure *failure)
{
    if (const Json *stage = Find(object, "stage"))
        failure->stage = String(*stage, Member(where, "stage"));
    if (const Json *exitCode = Find(object, "exitCode"))
        failure->exitCode =
            static_cast<uint32_t>(Integer(*exitCode, 0, std::numeric_limits<uint32_t>::max(), Member(where, "exitCode")));
    if (const Json *dump = Find(object, "dump"))
        failure->dump = String(*dump, Member(where, "dump"));
    if (const Json *exception = Find(object, "exception"))
        failure->exception = String(*exception, Member(where, "exception"));
    if (const Json *faultModule = Find(object, "faultModule"))
        failure->faultModule = String(*faultModule, Member(where, "faultModule"));
}

// A list of objects under key, each read by read; none when the key is absent.
template <typename T, typename F>
std::vector<T> ReadList(const Json &object, const char *key, const std::string &where, F read)
{
    std::vector<T> items;
    const Json *list = Find(object, key);
    if (!list)
        return items;
    const std::string location = Member(where, key);
    Expect(list->is_array(), *list, "a list", location);
    for (size_t i = 0; i < list->size(); ++i) {
        const Json &item = (*list)[i];
        const std::string itemWhere = location + "[" + std::to_string(i) + "]";
        Expect(item.is_object(), item, "an object", itemWhere);
        items.push_back(read(item, itemWhere));
    }
    return items;
}

std::vector<CDialog> ReadDialogs(const Json &object, const std::string &where)
{
    return ReadList<CDialog>(object, "dialogs", where, [](const Json &item, const std::string &at) {
        return CDialog{String(Require(item, "title", at), Member(at, "title")),
                       String(Require(item, "text", at), Member(at, "text"))};
    });
}

std::vector<std::string> ReadWarnings(const Json &object, const std::string &where)
{
    std::vector<std::string> warnings;
    const Json *list = Find(object, "warnings");
    if (!list)
        return warnings;
    const std::string location = Member(where, "warnings");
    Expect(list->is_array(), *list, "a list", location);
    for (size_t i = 0; i < list->size(); ++i)
        warnings.push_back(String((*list)[i], location + "[" + std::to_string(i) + "]"));
    return warnings;
}

// Every plug-in of a catalogue before version 3 was scanned by the x86
// server, and its entry does not say so.
const int kFirstVersionWithPlatform = 3;

CPluginEntry ReadPlugin(const Json &object, const std::string &where, int64_t version)
{
    Expect(object.is_object(), object, "an object", where);
    auto at = [&](const char *key) { return Member(where, key); };
    CPluginEntry plugin;
    for (const auto &known : kPluginFields) {
        const Json &value = Require(object, known.key, where);
        const std::string location = at(known.key);
        std::visit(COverloaded{[&](std::string CPluginEntry::*member) { plugin.*member = String(value, location); },
                              [&](int32_t CPluginEntry::*member) { plugin.*member = Int32(value, location); },
                              [&](bool CPluginEntry::*member) { plugin.*member = Bool(value, location); }},
                   known.field);
    }
    HexId(plugin.id, Member(where, "id"));
    if (version >= kFirstVersionWithPlatform)
        plugin.platform = String(Require(object, "platform", where), at("platform"));
    else
        plugin.platform = Protocol::kPlatformX86;
    if (const Json *shellId = Find(object, "shellId"))
        plugin.shellId = HexId(String(*shellId, at("shellId")), at("shellId"));
    if (const Json *outcome = Find(object, "outcome"))
        plugin.outcome = Outcome(*outcome, at("outcome"));
    if (const Json *message = Find(object, "message"))
        plugin.message = String(*message, at("message"));
    ReadFailure(object, where, &plugin.failure);
    plugin.dialogs = ReadDialogs(object, where);
    plugin.warnings = ReadWarnings(object, where);
    return plugin;
}

CModuleEntry ReadModule(const Json &object, const std::string &where, int64_t version)
{
    Expect(object.is_object(), object, "an object", where);
    auto field = [&](const char *key) -> const Json & { return Require(object, key, where); };
    auto at = [&](const char *key) { return Member(where, key); };
    CModuleEntry module;
    module.path = String(field("path"), at("path"));
    if (module.path.empty())
        Bad(at("path"), "empty");
    module.size = static_cast<uint64_t>(Integer(field("size"), 0, std::numeric_limits<int64_t>::max(), at("size")));
    module.modified = String(field("modified"), at("modified"));
    module.scanned = String(field("scanned"), at("scanned"));
    module.outcome = Outcome(field("outcome"), at("outcome"));
    module.message = String(field("message"), at("message"));
    ReadFailure(object, where, &module.failure);
    if (const Json *version = Find(object, "version"))
        module.version = String(*version, at("version"));
    module.missing =
        ReadList<CMissingDependency>(object, "missing", where, [](const Json &item, const std::string &at) {
            return CMissingDependency{String(Require(item, "name", at), Member(at, "name")),
                                      String(Require(item, "wantedBy", at), Member(at, "wantedBy"))};
        });
    module.dialogs = ReadDialogs(object, where);
    module.warnings = ReadWarnings(object, where);
    if (const Json *plugins = Find(object, "plugins")) {
        Expect(plugins->is_array(), *plugins, "a list", at("plugins"));
        for (size_t i = 0; i < plugins->size(); ++i)
            module.plugins.push_back(
                ReadPlugin((*plugins)[i], at("plugins") + "[" + std::to_string(i) + "]", version));
    }
    return module;
}

// No catalogue nests deeper than a few levels (the document, its list of
// modules, a module, its plug-ins, a plug-in, its dialogs, a dialog); one
// nested deeper than this is not read.
const size_t kDeepestNesting = 64;

// Whether text opens more than kDeepestNesting lists and objects inside one
// another, counted outside strings as a JSON reader counts them up to the
// first error.
bool NestedTooDeep(std::string_view text)
{
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kDeepestNesting)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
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

// What the parser says is wrong and where, without its own error number.
std::string ParseErrorText(const Json::parse_error &error)
{
    std::string what = error.what();
    size_t bracket = what.find("] ");
    return bracket == std::string::npos ? what : what.substr(bracket + 2);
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
