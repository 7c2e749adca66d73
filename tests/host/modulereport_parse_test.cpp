// The module report reader against reports of both formats as the servers
// write them: the module's failure from its members, the plug-ins and other
// classes, and the reports it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/report/modulereport.h"

using namespace ScanHost;

namespace {

// The text split into the lines of a report, as the channel gives them.
std::vector<std::string> Lines(const std::string &text)
{
    // Splits at each newline; because the loop runs while start is at most the size, a text ending
    // in a newline gives a last empty line and an empty text gives one empty line: "a\nb" gives
    // "a" and "b", "a\n" gives "a" and "".
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Four classes: a working Audio Module Class, its controller, an Audio Module Class whose instance
// could not be created, and one whose information was not given, with empty id, category and name.
const char kVst3Report[] = R"({
  "format": "vst3",
  "platform": "x64",
  "error": "",
  "failure": "",
  "factoryInterface": 3,
  "factory": {"vendor": "Fixture Works", "url": "", "email": "", "flags": 16},
  "classes": [
    {"cid": "5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8", "category": "Audio Module Class", "name": "Stereo Delay",
     "cardinality": 2147483647, "infoForm": 3, "classFlags": 1, "subCategories": "Instrument|Synth",
     "vendor": "Fixture Works", "version": "1.2.3", "sdkVersion": "VST 3.7.9", "numInputs": 0,
     "numOutputs": 2, "wantsMidi": true, "sendsMidi": false, "error": "", "failure": ""},
    {"cid": "5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E9", "category": "Component Controller Class",
     "name": "Stereo Delay Controller", "cardinality": 2147483647, "infoForm": 3, "classFlags": 0,
     "subCategories": "", "vendor": "", "version": "", "sdkVersion": "", "error": "", "failure": ""},
    {"cid": "00000000000000000000000000000001", "category": "Audio Module Class", "name": "Broken",
     "cardinality": 1, "infoForm": 1, "error": "createInstance failed, result 0x80004005",
     "failure": "not-created"},
    {"cid": "", "category": "", "name": "", "cardinality": 0, "infoForm": 0,
     "error": "Class information not given, result 0x1", "failure": "no-class-info"}
  ]
})";

const char kClapReport[] = R"({
  "format": "clap",
  "platform": "x86",
  "error": "",
  "failure": "",
  "entry": {"clapVersion": "1.2.2"},
  "classes": [
    {"id": "com.example.reverb", "name": "R\u00e9verb", "vendor": "Example", "url": "https:\/\/example.com",
     "manualUrl": "", "supportUrl": "", "version": "1.4.2", "description": "A plate",
     "features": ["audio-effect", "stereo"], "error": "", "failure": "", "numInputs": 2, "numOutputs": 2,
     "wantsMidi": false, "sendsMidi": false, "audioPorts": true, "notePorts": false},
    {"id": "com.example.synth", "name": "Synth", "vendor": "", "url": "", "manualUrl": "", "supportUrl": "",
     "version": "", "description": "", "features": ["instrument"], "error": "plugin.init returned false",
     "failure": "not-created"}
  ]
})";

}  // namespace

// Only the Audio Module Classes become plug-ins, in report order; the controller goes to
// otherClasses as its category and name, and the class without information appears in neither
// list.
TEST(ModuleReportParse, Vst3ClassesBecomePluginsAndOtherClasses)
{
    CModuleReport report;
    std::string error;
    ASSERT_TRUE(ParseModuleReport(Lines(kVst3Report), EFormat::Vst3, &report, &error)) << error;
    EXPECT_EQ(report.platform, "x64");
    EXPECT_EQ(report.answer.kind, EAnswerFailure::None);
    ASSERT_EQ(report.plugins.size(), 2u);
    const CPluginEntry &synth = report.plugins[0];
    EXPECT_EQ(synth.format, EFormat::Vst3);
    // The report's platform is copied onto the plug-in.
    EXPECT_EQ(synth.platform, "x64");
    EXPECT_EQ(synth.id, "5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8");
    EXPECT_EQ(synth.name, "Stereo Delay");
    EXPECT_EQ(synth.vendor, "Fixture Works");
    EXPECT_EQ(synth.version, "1.2.3");
    EXPECT_EQ(synth.sdkVersion, "VST 3.7.9");
    // The "|"-separated subCategories text is split into its parts.
    EXPECT_EQ(synth.subCategories, (std::vector<std::string>{"Instrument", "Synth"}));
    EXPECT_TRUE(synth.instrument);
    EXPECT_EQ(synth.classFlags, 1u);
    // The largest 32-bit signed value comes through unchanged.
    EXPECT_EQ(synth.cardinality, 2147483647);
    EXPECT_EQ(synth.numOutputs, 2);
    EXPECT_TRUE(synth.wantsMidi);
    // A class with empty error and failure members has no outcome; the failed one gets LoadError
    // with the error text as its message.
    EXPECT_FALSE(synth.outcome.has_value());
    const CPluginEntry &broken = report.plugins[1];
    EXPECT_EQ(broken.outcome, EOutcome::LoadError);
    EXPECT_EQ(broken.message, "createInstance failed, result 0x80004005");
    EXPECT_EQ(report.otherClasses, (std::vector<std::string>{"Component Controller Class: Stereo Delay Controller"}));
}

TEST(ModuleReportParse, ClapDescriptorsBecomePlugins)
{
    CModuleReport report;
    std::string error;
    ASSERT_TRUE(ParseModuleReport(Lines(kClapReport), EFormat::Clap, &report, &error)) << error;
    ASSERT_EQ(report.plugins.size(), 2u);
    const CPluginEntry &reverb = report.plugins[0];
    EXPECT_EQ(reverb.format, EFormat::Clap);
    EXPECT_EQ(reverb.platform, "x86");
    EXPECT_EQ(reverb.id, "com.example.reverb");
    EXPECT_EQ(reverb.name, "R\xc3\xa9verb");
    EXPECT_EQ(reverb.url, "https://example.com");
    EXPECT_EQ(reverb.description, "A plate");
    EXPECT_EQ(reverb.features, (std::vector<std::string>{"audio-effect", "stereo"}));
    EXPECT_FALSE(reverb.instrument);
    EXPECT_EQ(reverb.numInputs, 2);
    const CPluginEntry &synth = report.plugins[1];
    EXPECT_TRUE(synth.instrument);
    // A "not-created" failure gives LoadError for a CLAP descriptor as it does for a VST3 class.
    EXPECT_EQ(synth.outcome, EOutcome::LoadError);
    EXPECT_EQ(synth.message, "plugin.init returned false");
}

// The module's failure kind comes from its failure member alone, and systemError is set only when
// the report carries that member; the error words are not read.
TEST(ModuleReportParse, TheModulesFailureIsReadFromItsMembers)
{
    struct {
        const char *members;
        EAnswerFailure kind;
        std::optional<uint32_t> systemError;
    } cases[] = {
        {R"("error": "Failed to load library, err=126", "failure": "load-failed", "systemError": 126)",
         EAnswerFailure::LoadFailed, 126u},
        {R"("error": "clap_entry.init returned false", "failure": "load-failed")", EAnswerFailure::LoadFailed,
         std::nullopt},
        // The words are the server's; only the members count.
        {R"("error": "anything at all", "failure": "not-a-plugin")", EAnswerFailure::NotAPlugin, std::nullopt},
        {R"("error": "", "failure": "resources-exhausted")", EAnswerFailure::ResourcesExhausted, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.members);
        // Each case's members are spliced into a report with no classes and handed over as a
        // single line, so a one-line report reads as well as the indented ones.
        const std::string text =
            std::string(R"({"format": "clap", "platform": "x64", )") + c.members + R"(, "classes": []})";
        CModuleReport report;
        std::string error;
        ASSERT_TRUE(ParseModuleReport({text}, EFormat::Clap, &report, &error)) << error;
        EXPECT_EQ(report.answer.kind, c.kind);
        EXPECT_EQ(report.answer.systemError, c.systemError);
        EXPECT_TRUE(report.plugins.empty());
    }
}

// Besides broken JSON and too deep nesting, the reader refuses a report of another format than the
// one asked for, one without classes, a member of the wrong type rather than converting it, and a
// class lacking its name, counted from 0.
TEST(ModuleReportParse, ReportsThatAreNoneAreRefusedWithTheReason)
{
    // The object holds twenty lists nested inside one another, which passes the report reader's
    // depth limit.
    const std::string deep = R"({"format": "clap", "platform": "x64", "error": "", "failure": "", "classes": [],
                                 "x": )" + std::string(20, '[') + std::string(20, ']') + "}";
    struct {
        const char *what;
        std::string text;
        EFormat format;
        const char *reason;
    } cases[] = {
        {"not JSON", R"({"format": "clap",)", EFormat::Clap, "no well-formed JSON"},
        {"another format", R"({"format": "vst3", "platform": "x64", "error": "", "failure": "", "classes": []})",
         EFormat::Clap, "of format \"vst3\""},
        {"no classes", R"({"format": "clap", "platform": "x64", "error": "", "failure": ""})", EFormat::Clap,
         "no \"classes\""},
        {"a number as text", R"({"format": "clap", "platform": 64, "error": "", "failure": "", "classes": []})",
         EFormat::Clap, "\"platform\" is not a text"},
        {"a class without its name",
         R"({"format": "vst3", "platform": "x64", "error": "", "failure": "", "classes": [{"category": "x"}]})",
         EFormat::Vst3, "class 0: no \"name\""},
        {"too deep", deep, EFormat::Clap, "nests deeper"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CModuleReport report;
        std::string error;
        // Lines splits each text, so every case goes through the same path as a report read line
        // by line.
        EXPECT_FALSE(ParseModuleReport(Lines(c.text), c.format, &report, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}
