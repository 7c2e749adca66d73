// The module report reader: the server writes strict JSON, read here by a
// JSON library under a bound on nesting, then member by member with the type
// each must have.
#include "host/report/modulereport.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

#include "protocol/protocol.h"

namespace ScanHost {

namespace {

using Json = nlohmann::json;

// No report nests deeper than a class's list of features (report, classes,
// class, features); a little room is left above that.
const int kDeepestNesting = 8;

struct CBadReport {
    std::string reason;
};

[[noreturn]] void Bad(const std::string &where, const std::string &what)
{
    throw CBadReport{where + ": " + what};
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

std::string Text(const Json &object, const char *key, const std::string &where)
{
    const Json &value = Require(object, key, where);
    if (!value.is_string())
        Bad(where, std::string("\"") + key + "\" is not a text");
    return value.get<std::string>();
}

bool Flag(const Json &object, const char *key, const std::string &where)
{
    const Json &value = Require(object, key, where);
    if (!value.is_boolean())
        Bad(where, std::string("\"") + key + "\" is not true or false");
    return value.get<bool>();
}

// A whole number of object's key within [least, most].
int64_t Number(const Json &object, const char *key, int64_t least, int64_t most, const std::string &where)
{
    const Json &value = Require(object, key, where);
    if (!value.is_number_integer())
        Bad(where, std::string("\"") + key + "\" is not a whole number");
    if (value.is_number_unsigned() ? value.get<uint64_t>() > uint64_t(most)
                                   : value.get<int64_t>() < least || value.get<int64_t>() > most)
        Bad(where, std::string("\"") + key + "\" is out of range");
    return value.get<int64_t>();
}

int32_t Int32(const Json &object, const char *key, const std::string &where)
{
    return static_cast<int32_t>(
        Number(object, key, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), where));
}

std::vector<std::string> Texts(const Json &object, const char *key, const std::string &where)
{
    const Json &value = Require(object, key, where);
    if (!value.is_array())
        Bad(where, std::string("\"") + key + "\" is not a list");
    std::vector<std::string> texts;
    for (const Json &item : value) {
        if (!item.is_string())
            Bad(where, std::string("\"") + key + "\" holds something other than a text");
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// "Fx|Delay" as {"Fx", "Delay"}; "" as none.
std::vector<std::string> SplitCategories(const std::string &text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (!text.empty()) {
        size_t bar = text.find('|', start);
        parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return parts;
}

bool Holds(const std::vector<std::string> &texts, const std::string &text)
{
    for (const std::string &each : texts)
        if (each == text)
            return true;
    return false;
}

CAnswerFailure AnswerOf(const Json &report)
{
    CAnswerFailure answer;
    const std::string failure = Text(report, Protocol::kReportFailure, "the report");
    if (failure.empty())
        answer.kind = EAnswerFailure::None;
    else if (failure == Protocol::kFailureLoad)
        answer.kind = EAnswerFailure::LoadFailed;
    else if (failure == Protocol::kFailureNotAPlugin)
        answer.kind = EAnswerFailure::NotAPlugin;
    else if (failure == Protocol::kFailureExhausted)
        answer.kind = EAnswerFailure::ResourcesExhausted;
    else
        answer.kind = EAnswerFailure::Other;
    if (Find(report, Protocol::kReportSystemError))
        answer.systemError = static_cast<uint32_t>(
            Number(report, Protocol::kReportSystemError, 0, std::numeric_limits<uint32_t>::max(), "the report"));
    return answer;
}

// The members of a class or plug-in that every format shares: its failure,
// and its ports once it was created.
void ReadShared(const Json &object, const std::string &where, CPluginEntry *plugin)
{
    const std::string failure = Text(object, Protocol::kReportFailure, where);
    const std::string error = Text(object, Protocol::kReportError, where);
    if (!failure.empty()) {
        plugin->outcome = EOutcome::LoadError;
        plugin->message = error.empty() ? failure : error;
        return;
    }
    plugin->numInputs = Int32(object, Protocol::kReportNumInputs, where);
    plugin->numOutputs = Int32(object, Protocol::kReportNumOutputs, where);
    plugin->wantsMidi = Flag(object, Protocol::kReportWantsMidi, where);
    plugin->sendsMidi = Flag(object, Protocol::kReportSendsMidi, where);
}

void ReadVst3Class(const Json &object, const std::string &where, CModuleReport *report)
{
    const std::string category = Text(object, Protocol::kVst3Category, where);
    const std::string name = Text(object, Protocol::kReportName, where);
    const std::string failure = Text(object, Protocol::kReportFailure, where);
    // A class whose information was not given is known by a warning only.
    if (failure == Protocol::kFailureNoClassInfo)
        return;
    if (category != kVst3AudioModuleClass) {
        report->otherClasses.push_back(category + ": " + name);
        return;
    }
    CPluginEntry plugin;
    plugin.format = EFormat::Vst3;
    plugin.platform = report->platform;
    plugin.id = Text(object, Protocol::kVst3Cid, where);
    plugin.name = name;
    plugin.cardinality = Int32(object, Protocol::kVst3Cardinality, where);
    if (Number(object, Protocol::kVst3InfoForm, 0, 3, where) >= 2) {
        plugin.classFlags = static_cast<uint32_t>(
            Number(object, Protocol::kVst3ClassFlags, 0, std::numeric_limits<uint32_t>::max(), where));
        plugin.subCategories = SplitCategories(Text(object, Protocol::kVst3SubCategories, where));
        plugin.vendor = Text(object, Protocol::kReportVendor, where);
        plugin.version = Text(object, Protocol::kReportVersion, where);
        plugin.sdkVersion = Text(object, Protocol::kVst3SdkVersion, where);
    }
    plugin.instrument = Holds(plugin.subCategories, "Instrument");
    ReadShared(object, where, &plugin);
    report->plugins.push_back(std::move(plugin));
}

void ReadClapPlugin(const Json &object, const std::string &where, CModuleReport *report)
{
    CPluginEntry plugin;
    plugin.format = EFormat::Clap;
    plugin.platform = report->platform;
    plugin.id = Text(object, Protocol::kClapId, where);
    plugin.name = Text(object, Protocol::kReportName, where);
    plugin.vendor = Text(object, Protocol::kReportVendor, where);
    plugin.url = Text(object, Protocol::kReportUrl, where);
    plugin.version = Text(object, Protocol::kReportVersion, where);
    plugin.description = Text(object, Protocol::kClapDescription, where);
    plugin.features = Texts(object, Protocol::kClapFeatures, where);
    plugin.instrument = Holds(plugin.features, "instrument");
    ReadShared(object, where, &plugin);
    report->plugins.push_back(std::move(plugin));
}

void Read(const Json &json, EFormat format, CModuleReport *report)
{
    if (!json.is_object())
        Bad("the report", "not an object");
    const std::string named = Text(json, Protocol::kReportFormat, "the report");
    if (named != FormatName(format))
        Bad("the report", "of format \"" + named + "\", not \"" + FormatName(format) + "\"");
    report->platform = Text(json, Protocol::kReportPlatform, "the report");
    report->error = Text(json, Protocol::kReportError, "the report");
    report->answer = AnswerOf(json);
    const Json &classes = Require(json, Protocol::kReportClasses, "the report");
    if (!classes.is_array())
        Bad("the report", "\"classes\" is not a list");
    for (size_t i = 0; i < classes.size(); ++i) {
        const std::string where = "class " + std::to_string(i);
        if (!classes[i].is_object())
            Bad(where, "not an object");
        if (format == EFormat::Vst3)
            ReadVst3Class(classes[i], where, report);
        else
            ReadClapPlugin(classes[i], where, report);
    }
}

}  // namespace

bool ParseModuleReport(const std::vector<std::string> &lines, EFormat format, CModuleReport *report,
                       std::string *error)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    bool tooDeep = false;
    Json json = Json::parse(
        text,
        [&](int depth, Json::parse_event_t, Json &) {
            if (depth > kDeepestNesting)
                tooDeep = true;
            return !tooDeep;
        },
        false);
    if (tooDeep) {
        *error = "the report nests deeper than " + std::to_string(kDeepestNesting) + " levels";
        return false;
    }
    if (json.is_discarded()) {
        *error = "the report is no well-formed JSON";
        return false;
    }
    try {
        *report = CModuleReport();
        Read(json, format, report);
    } catch (const CBadReport &bad) {
        *error = bad.reason;
        return false;
    }
    return true;
}

}  // namespace ScanHost
