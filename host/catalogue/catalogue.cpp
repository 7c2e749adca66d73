// The catalogue file. Each module entry's text is made once, when the entry
// changes, and the document is those texts joined; so writing the whole file
// after every module costs a copy and a file replace, not a new
// serialisation of every entry.
#include "host/catalogue/catalogue.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <variant>

#include <nlohmann/json.hpp>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/handle.h"
#include "host/base/overloaded.h"
#include "host/base/path.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"

namespace ScanHost {

const char kCatalogueFormat[] = "quenmoor-catalogue";

namespace {

// The one place where the document's layout is chosen: two spaces per level,
// with each module entry two levels down.
const int kIndent = 2;
// Two levels of kIndent: the depth at which each module entry starts inside "modules".
const char kEntryIndent[] = "    ";

// The order of catalogue entries, whose paths differ in more than letter case.
bool KeyLess(std::wstring_view a, std::wstring_view b)
{
    // Case variants compare as one key, so the map in PlanScan and lower_bound in Update find an
    // entry whatever its letter case.
    return !PathsEqual(a, b) && PathLess(a, b);
}

// ---------------------------------------------------------------- writing

using OrderedJson = nlohmann::ordered_json;

// Only fields that are set are written, so an entry without a failure carries no failure keys;
// ReadFailure treats each as optional.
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

// The "dialogs" key appears only when there is at least one dialog.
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
// The same table drives writing in PluginJson and reading in ReadPlugin, which requires every key
// listed here, so both sides keep one set of keys in one order.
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
    // A message is written whenever there is an outcome, even when empty, and otherwise only when
    // non-empty.
    if (plugin.outcome || !plugin.message.empty())
        object["message"] = plugin.message;
    PutFailure(object, plugin.failure);
    PutDialogs(object, plugin.dialogs);
    return object;
}

OrderedJson ModuleJson(const CModuleEntry &module)
{
    OrderedJson object;
    // These six keys are written on every entry; ReadModule requires each of them.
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
    if (!module.plugins.empty()) {
        OrderedJson &plugins = object["plugins"] = OrderedJson::array();
        for (const CPluginEntry &plugin : module.plugins)
            plugins.push_back(PluginJson(plugin));
    }
    return object;
}

// One entry of the catalogue with its place in the order and its text as it
// stands in the document.
struct CSlot {
    std::wstring key;
    CModuleEntry entry;
    std::string text;
};

CSlot MakeSlot(const CModuleEntry &entry)
{
    // Indented two spaces per level, non-ASCII kept as UTF-8, and invalid UTF-8 replaced with
    // U+FFFD rather than thrown on.
    std::string dumped = ModuleJson(entry).dump(kIndent, ' ', false, OrderedJson::error_handler_t::replace);
    std::string text;
    // An eighth extra is reserved for the indents inserted after line breaks.
    text.reserve(dumped.size() + dumped.size() / 8);
    // Every line break is followed by four spaces, so the entry's inner lines and closing brace
    // sit at the entry's depth; its first line is indented by Assemble.
    for (char c : dumped) {
        text += c;
        if (c == '\n')
            text += kEntryIndent;
    }
    // The key is the UTF-16 form of the UTF-8 path, compared by the path functions.
    return {FromUtf8(entry.path), entry, std::move(text)};
}

std::string Assemble(const std::vector<CSlot> &slots)
{
    // The head is written by hand so that its layout matches the pre-indented entry texts.
    const std::string head = std::string("{\n  \"format\": \"") + kCatalogueFormat + "\",\n  \"version\": " +
                             std::to_string(kCatalogueVersion) + ",\n  \"modules\": [";
    // Each entry costs at most ",\n" and four spaces (6 bytes), and the tail at most 8, so the
    // document is built without reallocating.
    size_t size = head.size() + 8;
    for (const CSlot &slot : slots)
        size += slot.text.size() + 6;
    std::string document;
    document.reserve(size);
    document += head;
    for (size_t i = 0; i < slots.size(); ++i) {
        document += i == 0 ? "\n" : ",\n";
        document += kEntryIndent;
        document += slots[i].text;
    }
    // With no entries the list closes on its own line as "[]".
    document += slots.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return document;
}

void SortSlots(std::vector<CSlot> *slots)
{
    // PathLess keeps case variants next to each other, which the duplicate check in ReadDocument
    // relies on.
    std::sort(slots->begin(), slots->end(), [](const CSlot &a, const CSlot &b) { return PathLess(a.key, b.key); });
}

// ---------------------------------------------------------------- reading

using Json = nlohmann::json;

// A document that is not a catalogue, with where and why.
struct CBadDocument {
    // Thrown by every reading function and caught only in ParseCatalogue and CCatalogue::Open.
    std::string reason;
};

[[noreturn]] void Bad(const std::string &where, const std::string &what)
{
    throw CBadDocument{where + ": " + what};
}

std::string Member(const std::string &where, const char *key)
{
    // Builds the location in error texts, such as "modules[3].plugins[0].id".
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
    // The JSON parser stores non-negative whole numbers as unsigned and negative ones as signed,
    // so most limits only values of zero and above and least only negative ones: -1 with least 0
    // fails, and 4294967296 fails against a most of 4294967295.
    if (value.is_number_unsigned()) {
        uint64_t number = value.get<uint64_t>();
        if (number > most)
            Bad(where, std::to_string(number) + " is out of range");
        // Every caller passes a most no greater than the int64 maximum, so the value survives the
        // cast.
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
    // Exactly eight hexadecimal digits, either letter case; the id is returned as given, so it can
    // be read and checked in one expression.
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

// Every failure field is optional, matching PutFailure, which omits empty ones.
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
    // A missing key gives an empty list; a present one must be a list of objects, and errors name
    // the item, such as "missing[2]".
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

// Every plug-in of a catalogue before version 3 was scanned by the x86
// server, and its entry does not say so.
const int kFirstVersionWithPlatform = 3;

CPluginEntry ReadPlugin(const Json &object, const std::string &where, int64_t version)
{
    // The plug-in loop in ReadModule passes items without checking their type, so the check is
    // made here.
    Expect(object.is_object(), object, "an object", where);
    auto at = [&](const char *key) { return Member(where, key); };
    CPluginEntry plugin;
    for (const auto &known : kPluginFields) {
        // Every key of kPluginFields must be present, or the document is rejected.
        const Json &value = Require(object, known.key, where);
        const std::string location = at(known.key);
        std::visit(COverloaded{[&](std::string CPluginEntry::*member) { plugin.*member = String(value, location); },
                              [&](int32_t CPluginEntry::*member) { plugin.*member = Int32(value, location); },
                              [&](bool CPluginEntry::*member) { plugin.*member = Bool(value, location); }},
                   known.field);
    }
    // The id is checked once read, since the table only reads it as text.
    HexId(plugin.id, Member(where, "id"));
    // From version 3 on the platform is required; before it every plug-in is counted as x86.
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
    return plugin;
}

CModuleEntry ReadModule(const Json &object, const std::string &where, int64_t version)
{
    Expect(object.is_object(), object, "an object", where);
    auto field = [&](const char *key) -> const Json & { return Require(object, key, where); };
    auto at = [&](const char *key) { return Member(where, key); };
    CModuleEntry module;
    module.path = String(field("path"), at("path"));
    // An empty path would give an empty key, which no module can have.
    if (module.path.empty())
        Bad(at("path"), "empty");
    // A size must be a non-negative whole number no greater than the int64 maximum.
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
    if (const Json *plugins = Find(object, "plugins")) {
        Expect(plugins->is_array(), *plugins, "a list", at("plugins"));
        // Plug-ins keep their order from the document.
        for (size_t i = 0; i < plugins->size(); ++i)
            module.plugins.push_back(
                ReadPlugin((*plugins)[i], at("plugins") + "[" + std::to_string(i) + "]", version));
    }
    return module;
}

// The entries of a document; throws CBadDocument. *newer is set when the
// document is a catalogue of a later version.
std::vector<CSlot> ReadDocument(std::string_view text, bool *newer)
{
    Json document;
    try {
        document = Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error &e) {
        std::string what = e.what();
        // Parse messages begin with a bracketed exception id followed by a space; everything up to
        // "] " is cut, so the reason starts at the description.
        size_t bracket = what.find("] ");
        throw CBadDocument{"not JSON: " + (bracket == std::string::npos ? what : what.substr(bracket + 2))};
    }
    if (!document.is_object())
        throw CBadDocument{std::string("not a catalogue: the document is ") + document.type_name() +
                           ", not an object"};
    // The format must be exactly kCatalogueFormat before the version is read.
    const Json *format = Find(document, "format");
    if (!format)
        throw CBadDocument{"not a catalogue: no \"format\""};
    if (!format->is_string() || format->get<std::string>() != kCatalogueFormat)
        throw CBadDocument{"not a catalogue: the format is " + format->dump() + ", not \"" + kCatalogueFormat + "\""};
    // Any whole number is read here, so that a newer version can be told apart from a wrong one.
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
    std::vector<CSlot> slots;
    for (size_t i = 0; i < modules.size(); ++i)
        slots.push_back(MakeSlot(ReadModule(modules[i], "modules[" + std::to_string(i) + "]", version)));
    SortSlots(&slots);
    // After sorting, case variants are neighbours, so comparing each entry with the previous one
    // finds every duplicate.
    for (size_t i = 1; i < slots.size(); ++i)
        if (PathsEqual(slots[i - 1].key, slots[i].key))
            throw CBadDocument{"modules: two entries for " + slots[i].entry.path};
    return slots;
}

// ---------------------------------------------------------------- files

std::string PathText(const std::wstring &path)
{
    // Paths in messages are quoted and given as UTF-8.
    return "\"" + ToUtf8(path) + "\"";
}

std::string Failed(const std::string &what, DWORD error)
{
    return what + ": " + WindowsErrorText(error);
}

bool IsNotFound(DWORD error)
{
    // Both a missing file and a missing folder count as "not there".
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Creates folder and the folders it is in; false with the error code in
// *error when one of them cannot be made.
bool CreateFolders(const std::wstring &folder, DWORD *error)
{
    // An existing folder is fine; an existing file of that name fails with ERROR_DIRECTORY.
    DWORD attributes = GetFileAttributesW(ExtendedPath(folder).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            return true;
        *error = ERROR_DIRECTORY;
        return false;
    }
    std::wstring parent = FolderOf(folder);
    // Parents are made first, from the top down. For "C:\a\b" with neither folder there, the
    // parent "C:\a" is made first and its parent "C:" is not tried, because it ends in ':'; the
    // length test stops the climb when FolderOf makes no progress.
    if (parent.size() < folder.size() && !parent.empty() && parent.back() != L':' && !CreateFolders(parent, error))
        return false;
    // ERROR_ALREADY_EXISTS counts as success, since another process may create the folder between
    // the check and the call.
    if (CreateDirectoryW(ExtendedPath(folder).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    *error = GetLastError();
    return false;
}

// A whole file; false with the error code in *error.
bool ReadWholeFile(const std::wstring &path, std::string *bytes, DWORD *error)
{
    // Full sharing lets the catalogue be read while another handle has it open for writing or
    // deleting.
    CHandle file(CreateFileW(ExtendedPath(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        *error = GetLastError();
        return false;
    }
    bytes->clear();
    char buffer[65536];
    DWORD got = 0;
    bool ok;
    // At the end of the file ReadFile succeeds with 0 bytes, which ends the loop with ok still
    // true.
    while ((ok = ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr)) && got > 0)
        bytes->append(buffer, got);
    *error = ok ? ERROR_SUCCESS : GetLastError();
    return ok;
}

bool Transient(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Replaces the file at path with text: the text goes to "<path>.tmp", is
// flushed to the disk, and the temporary file is moved over path, so that
// path holds the old document or the new one, never part of one. Another
// program that holds path open for a moment (an indexer, a virus scanner) is
// waited for briefly.
bool ReplaceFile(const std::wstring &path, const std::string &text, std::string *error)
{
    const std::wstring temporary = ExtendedPath(path + L".tmp");
    // No sharing, and CREATE_ALWAYS empties a temporary file left by an earlier failed write.
    CHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (!file) {
        *error = Failed("the catalogue " + PathText(path) + " cannot be written", GetLastError());
        return false;
    }
    size_t done = 0;
    DWORD failure = ERROR_SUCCESS;
    while (done < text.size()) {
        DWORD written = 0;
        // Chunks of at most 16 MiB (1 << 24) keep each count within a DWORD; a short write just
        // moves done on.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 24));
        if (!WriteFile(file.Get(), text.data() + done, chunk, &written, nullptr)) {
            failure = GetLastError();
            break;
        }
        done += written;
    }
    if (failure == ERROR_SUCCESS && !FlushFileBuffers(file.Get()))
        failure = GetLastError();
    // The handle is closed before the move, since it was opened with no sharing.
    file.Reset();
    if (failure == ERROR_SUCCESS) {
        const std::wstring target = ExtendedPath(path);
        // Up to five attempts, with four 20 ms pauses between them, and only while the error is a
        // sharing or access error.
        for (int attempt = 0;; ++attempt) {
            if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return true;
            failure = GetLastError();
            if (!Transient(failure) || attempt == 4)
                break;
            Sleep(20);
        }
    }
    // On any failure of write, flush or move the temporary file is deleted, and the error names
    // the step's error code.
    DeleteFileW(temporary.c_str());
    *error = Failed("the catalogue " + PathText(path) + " cannot be written", failure);
    return false;
}

// A free name for a catalogue moved aside: "<path>.<UTC time>.bad", with a
// number added when that is taken.
std::wstring AsideName(const std::wstring &path)
{
    std::wstring stamp = FromUtf8(CurrentUtcTime());
    // Colons are not allowed in file names, so each ':' in the time becomes '-'.
    std::replace(stamp.begin(), stamp.end(), L':', L'-');
    std::wstring name = path + L"." + stamp + L".bad";
    // Numbers start at 2 and rise until a name is free: "<path>.<stamp>-2.bad", then "-3", and so
    // on.
    for (int n = 2; GetFileAttributesW(ExtendedPath(name).c_str()) != INVALID_FILE_ATTRIBUTES; ++n)
        name = path + L"." + stamp + L"-" + std::to_wstring(n) + L".bad";
    return name;
}

}  // namespace

// ---------------------------------------------------------------- public

std::optional<CFingerprint> ReadFingerprint(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(ExtendedPath(FullPath(path)).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    CFingerprint fingerprint;
    // The halves are joined high part first: high 1 and low 0 give 4294967296 bytes.
    fingerprint.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    fingerprint.modified = FormatUtcTime(
        (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime, true);
    return fingerprint;
}

std::string CatalogueText(const std::vector<CModuleEntry> &modules)
{
    // Entries are sorted but not merged here, so paths that differ only in letter case are both
    // written.
    std::vector<CSlot> slots;
    for (const CModuleEntry &module : modules)
        slots.push_back(MakeSlot(module));
    SortSlots(&slots);
    return Assemble(slots);
}

ECatalogueRead ParseCatalogue(std::string_view text, std::vector<CModuleEntry> *modules, std::string *reason)
{
    // On failure ReadDocument throws before any entry is moved over, so modules stays empty.
    modules->clear();
    bool newer = false;
    try {
        for (CSlot &slot : ReadDocument(text, &newer))
            modules->push_back(std::move(slot.entry));
        return ECatalogueRead::Read;
    } catch (const CBadDocument &bad) {
        *reason = bad.reason;
        return newer ? ECatalogueRead::Newer : ECatalogueRead::Unreadable;
    }
}

CScanPlan PlanScan(const std::vector<CModuleEntry> &entries, const std::vector<CDiscoveredModule> &found,
                   const CPlanOptions &options, const std::function<bool(const std::string &path)> &exists)
{
    // Catalogue entries are found by path ignoring letter case; emplace keeps the first of entries
    // that differ only in case.
    auto less = [](const std::wstring &a, const std::wstring &b) { return KeyLess(a, b); };
    std::map<std::wstring, size_t, decltype(less)> byPath(less);
    for (size_t i = 0; i < entries.size(); ++i)
        byPath.emplace(FromUtf8(entries[i].path), i);

    std::vector<const CDiscoveredModule *> ordered;
    for (const CDiscoveredModule &module : found)
        ordered.push_back(&module);
    // Found modules are visited in path order; exact duplicates keep their original order because
    // the sort is stable.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const CDiscoveredModule *a, const CDiscoveredModule *b) { return PathLess(a->path, b->path); });

    CScanPlan plan;
    std::vector<bool> matched(entries.size(), false);
    const std::wstring *previous = nullptr;
    for (const CDiscoveredModule *module : ordered) {
        // Only the first of paths equal ignoring case is planned: of "C:\P\a.dll" and
        // "c:\p\A.DLL", the first sorts earlier by exact text and is the one used.
        if (previous && PathsEqual(*previous, module->path))
            continue;
        previous = &module->path;
        auto entry = byPath.find(module->path);
        if (entry != byPath.end()) {
            matched[entry->second] = true;
            const CModuleEntry &old = entries[entry->second];
            // A module without a fingerprint never counts as unchanged and is always scanned
            // again.
            bool unchanged = module->fingerprint && module->fingerprint->size == old.size &&
                             module->fingerprint->modified == old.modified;
            // A module earlier clients could only call not-x86 is scanned
            // now, by the server of its own machine.
            bool stale = old.outcome == EOutcome::NotX86;
            // An entry is kept as it stands only when nothing forces a new scan; otherwise the
            // module joins plan.scan.
            if (unchanged && !stale && !options.rescan && !(options.retryFailed && HasFailure(old))) {
                plan.kept.push_back(old);
                continue;
            }
        }
        plan.scan.push_back(*module);
    }
    // An entry no found module matched is dropped only when its file is gone; one whose file still
    // exists is neither kept nor dropped.
    for (size_t i = 0; i < entries.size(); ++i)
        if (!matched[i] && !exists(entries[i].path))
            plan.dropped.push_back(entries[i].path);
    return plan;
}

bool FileExists(const std::string &path)
{
    if (GetFileAttributesW(ExtendedPath(FullPath(FromUtf8(path))).c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    // Any error other than not-found, such as access denied, counts as existing, so an unreadable
    // file does not lose its entry.
    return !IsNotFound(GetLastError());
}

struct CCatalogue::CState {
    // Owns the lock file's handle; closing it deletes the lock file.
    CHandle lock;
    std::vector<CSlot> slots;  // in path order, paths differing in more than letter case
    std::string document;
};

CCatalogue::CCatalogue() : m_state(std::make_unique<CState>()) {}

CCatalogue::~CCatalogue()
{
    Close();
}

void CCatalogue::Close()
{
    *m_state = CState();
}

bool CCatalogue::Open(const std::wstring &path, std::string *warning, std::string *error)
{
    Close();
    warning->clear();
    // The full path is kept, so the lock file, the temporary file and any name set aside all sit
    // beside it.
    m_path = FullPath(path);
    if (m_path.empty()) {
        *error = "the catalogue path " + PathText(path) + " is not a valid path";
        return false;
    }
    const std::wstring folder = FolderOf(m_path);
    DWORD code = ERROR_SUCCESS;
    if (!CreateFolders(folder, &code)) {
        *error = Failed("the catalogue folder " + PathText(folder) + " cannot be created", code);
        return false;
    }

    // The lock file is deleted when its one handle is closed, which the
    // system does for a process that ends in any way; a lock file left by a
    // machine that lost power is opened again without trouble, since nobody
    // holds it.
    const std::wstring lockPath = m_path + L".lock";
    // With no sharing, a second opener of the same lock file fails with a sharing violation, which
    // is reported below as a scan in use.
    CHandle lock(CreateFileW(ExtendedPath(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!lock) {
        code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
            *error = "the catalogue " + PathText(m_path) + " is in use by another scan (it holds " +
                     PathText(lockPath) + ")";
        else
            *error = Failed("the catalogue folder " + PathText(folder) + " is not writable", code);
        return false;
    }
    m_state->lock = std::move(lock);

    std::string bytes;
    if (!ReadWholeFile(m_path, &bytes, &code)) {
        if (IsNotFound(code)) {
            // A missing catalogue is not an error: the scan starts from an empty document.
            m_state->document = Assemble(m_state->slots);
            return true;
        }
        *error = Failed("the catalogue " + PathText(m_path) + " cannot be read", code);
        // Close releases the lock on every failure after it was taken.
        Close();
        return false;
    }
    bool newer = false;
    try {
        m_state->slots = ReadDocument(bytes, &newer);
    } catch (const CBadDocument &bad) {
        // A newer catalogue is left untouched and the open fails.
        if (newer) {
            *error = "the catalogue " + PathText(m_path) + " was written by a newer client: " + bad.reason;
            Close();
            return false;
        }
        // An unreadable catalogue is moved aside and a new one started; the entries stay empty,
        // since ReadDocument threw before assigning them.
        std::wstring aside = AsideName(m_path);
        // No replace flag is given; AsideName has already picked a name that is free.
        if (!MoveFileExW(ExtendedPath(m_path).c_str(), ExtendedPath(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
            *error = Failed("the catalogue " + PathText(m_path) + " cannot be read (" + bad.reason +
                                ") and cannot be moved aside",
                            GetLastError());
            Close();
            return false;
        }
        *warning = "the catalogue " + PathText(m_path) + " could not be read (" + bad.reason + "); it was moved to " +
                   PathText(aside) + " and a new catalogue is started";
    }
    m_state->document = Assemble(m_state->slots);
    return true;
}

std::vector<CModuleEntry> CCatalogue::Modules() const
{
    // Callers get copies, in path order.
    std::vector<CModuleEntry> modules;
    modules.reserve(m_state->slots.size());
    for (const CSlot &slot : m_state->slots)
        modules.push_back(slot.entry);
    return modules;
}

std::string CCatalogue::Text() const
{
    return m_state->document;
}

bool CCatalogue::Update(const CModuleEntry &entry, std::string *error)
{
    return Update(std::vector<CModuleEntry>{entry}, error);
}

bool CCatalogue::Update(const std::vector<CModuleEntry> &entries, std::string *error)
{
    // Each entry is turned into text once; lower_bound with KeyLess finds its place. With "a" and
    // "c" stored, "B" lands before "c" and is inserted there, while "A" lands on "a" and replaces
    // it, so the order and one entry per path ignoring case hold. The whole batch costs one write.
    std::vector<CSlot> &slots = m_state->slots;
    for (const CModuleEntry &entry : entries) {
        CSlot slot = MakeSlot(entry);
        auto place = std::lower_bound(slots.begin(), slots.end(), slot.key,
                                      [](const CSlot &a, const std::wstring &key) { return KeyLess(a.key, key); });
        if (place != slots.end() && PathsEqual(place->key, slot.key))
            *place = std::move(slot);
        else
            slots.insert(place, std::move(slot));
    }
    return Write(error);
}

bool CCatalogue::Remove(const std::vector<std::string> &paths, std::string *error)
{
    std::vector<std::wstring> keys;
    for (const std::string &path : paths)
        keys.push_back(FromUtf8(path));
    std::vector<CSlot> &slots = m_state->slots;
    // Paths are matched ignoring letter case; paths with no entry are ignored, and the file is
    // still rewritten.
    slots.erase(std::remove_if(slots.begin(), slots.end(),
                               [&](const CSlot &slot) {
                                   return std::any_of(keys.begin(), keys.end(), [&](const std::wstring &key) {
                                       return PathsEqual(slot.key, key);
                                   });
                               }),
                slots.end());
    return Write(error);
}

bool CCatalogue::Write(std::string *error)
{
    // The lock is held only between a successful Open and Close, so any other time counts as not
    // open.
    if (!m_state->lock) {
        *error = "the catalogue is not open";
        return false;
    }
    std::string document = Assemble(m_state->slots);
    // The in-memory entries are already changed even when the file cannot be replaced; document is
    // updated only after it was.
    if (!ReplaceFile(m_path, document, error))
        return false;
    m_state->document = std::move(document);
    return true;
}

}  // namespace ScanHost
