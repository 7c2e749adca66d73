// Module entries to the catalogue's JSON and back, field by field.
#include "host/catalogue/entryjson.h"

#include <limits>
#include <optional>
#include <variant>

#include "host/base/overloaded.h"
#include "host/model/fields.h"
#include "protocol/protocol.h"

namespace ScanHost::CatalogueJson {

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

namespace {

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

OrderedJson PluginJson(const CPluginEntry &plugin)
{
    OrderedJson object;
    object["format"] = FormatName(plugin.format);
    for (const CPluginField &field : kPluginFields)
        if (Carries(field, plugin.format))
            std::visit([&](auto member) { object[field.key] = plugin.*member; }, field.member);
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

bool Bool(const Json &value, const std::string &where)
{
    Expect(value.is_boolean(), value, "true or false", where);
    return value.get<bool>();
}

// A whole number within T's range.
template <typename T>
T Number(const Json &value, const std::string &where)
{
    return static_cast<T>(Integer(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), where));
}

std::vector<std::string> Texts(const Json &value, const std::string &where)
{
    Expect(value.is_array(), value, "a list", where);
    std::vector<std::string> texts;
    for (size_t i = 0; i < value.size(); ++i)
        texts.push_back(String(value[i], where + "[" + std::to_string(i) + "]"));
    return texts;
}

// The value of field in object into plugin.
void ReadField(const Json &object, const CPluginField &field, const std::string &where, CPluginEntry *plugin)
{
    const Json &value = Require(object, field.key, where);
    const std::string location = Member(where, field.key);
    std::visit(COverloaded{[&](std::string CPluginEntry::*member) { plugin->*member = String(value, location); },
                          [&](int32_t CPluginEntry::*member) { plugin->*member = Number<int32_t>(value, location); },
                          [&](uint32_t CPluginEntry::*member) { plugin->*member = Number<uint32_t>(value, location); },
                          [&](bool CPluginEntry::*member) { plugin->*member = Bool(value, location); },
                          [&](std::vector<std::string> CPluginEntry::*member) {
                              plugin->*member = Texts(value, location);
                          }},
               field.member);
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
    const Json *list = Find(object, "warnings");
    return list ? Texts(*list, Member(where, "warnings")) : std::vector<std::string>();
}

// An entry's format; VST 2 for an entry without one, as every entry of a
// catalogue before version 4 is.
EFormat ReadFormat(const Json &object, const std::string &where)
{
    const Json *value = Find(object, "format");
    if (!value)
        return EFormat::Vst2;
    const std::string location = Member(where, "format");
    std::optional<EFormat> format = FormatFromName(String(*value, location));
    if (!format)
        Bad(location, "\"" + value->get<std::string>() + "\" is no format");
    return *format;
}

// Every plug-in of a catalogue before version 3 was scanned by the x86
// server, and its entry does not say so.
const int kFirstVersionWithPlatform = 3;

CPluginEntry ReadPlugin(const Json &object, const std::string &where, int64_t version)
{
    Expect(object.is_object(), object, "an object", where);
    auto at = [&](const char *key) { return Member(where, key); };
    CPluginEntry plugin;
    plugin.format = ReadFormat(object, where);
    for (const CPluginField &field : kPluginFields)
        if (Carries(field, plugin.format))
            ReadField(object, field, where, &plugin);
    if (plugin.format == EFormat::Vst2)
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

}  // namespace

OrderedJson ModuleJson(const CModuleEntry &module)
{
    OrderedJson object;
    object["path"] = module.path;
    object["format"] = FormatName(module.format);
    if (!module.bundle.empty())
        object["bundle"] = module.bundle;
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
    if (!module.otherClasses.empty())
        object["otherClasses"] = module.otherClasses;
    if (!module.plugins.empty()) {
        OrderedJson &plugins = object["plugins"] = OrderedJson::array();
        for (const CPluginEntry &plugin : module.plugins)
            plugins.push_back(PluginJson(plugin));
    }
    return object;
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
    module.format = ReadFormat(object, where);
    if (const Json *bundle = Find(object, "bundle"))
        module.bundle = String(*bundle, at("bundle"));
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
    if (const Json *classes = Find(object, "otherClasses"))
        module.otherClasses = Texts(*classes, at("otherClasses"));
    if (const Json *plugins = Find(object, "plugins")) {
        Expect(plugins->is_array(), *plugins, "a list", at("plugins"));
        for (size_t i = 0; i < plugins->size(); ++i)
            module.plugins.push_back(
                ReadPlugin((*plugins)[i], at("plugins") + "[" + std::to_string(i) + "]", version));
    }
    return module;
}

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

// What the parser says is wrong and where, without its own error number.
std::string ParseErrorText(const Json::parse_error &error)
{
    std::string what = error.what();
    size_t bracket = what.find("] ");
    return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

}  // namespace ScanHost::CatalogueJson
