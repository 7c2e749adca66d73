// End-to-end: the server's CLAP request ("clap|<path>") against the CLAP
// fixture, through the server's pipes as a host drives it. A module's
// plug-ins are reported in factory order with their texts (non-ASCII ones,
// null ones), ports and failures; a module that is no CLAP plug-in the
// server can read says why. A crash in any step leaves a dump and exit code
// 9 after every line written before it; a hang leaves the server silent
// after them, an exit ends it after them. VST 2 requests around a CLAP one
// are answered as by a server that never saw it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/build_platform.h"
#include "support/clap_scan.h"
#include "tests/support/e2e_server.h"
#include "tests/fixtures/fixture_files.h"

using ClapScan::CAnswer;
using ClapScan::Info;
using ClapScan::Joined;
using ClapScan::ModuleEnd;
using ClapScan::ModuleStart;
using ClapScan::PluginLines;
using E2E::CScan;
using E2E::CServer;
using E2E::DumpFiles;
using E2E::Utf8;
using FixtureFiles::CTempFolder;
using FixtureFiles::ReadTrace;
using FixtureFiles::StageClap;
using Lines = std::vector<std::string>;
using Json = nlohmann::json;

namespace {

const char kEffectId[] = "com.quenmoor.fixture.effect";

// One plug-in with stereo audio ports and a note input: every step of a
// plug-in is taken.
const std::string kOnePlugin = std::string("plugin=") + kEffectId +
                               "\nname=Effect\naudioIn=2\naudioOut=2\nnoteIn=midi\n";

// The lines of a whole request for kOnePlugin.
Lines OnePluginLines(const std::wstring &path)
{
    return Joined({ModuleStart(path), PluginLines(0, kEffectId, true, true), ModuleEnd()});
}

bool Traced(const std::wstring &module, const std::string &line)
{
    Lines trace = ReadTrace(module);
    return std::find(trace.begin(), trace.end(), line) != trace.end();
}

// The members every module report has, for a CLAP module that failed with
// failure and error.
void ExpectCommonMembers(const Json &report, const std::string &failure, const std::string &error)
{
    EXPECT_EQ(report.value("format", ""), Protocol::kFormatClap);
    EXPECT_EQ(report.value("platform", ""), TEST_PLATFORM);
    EXPECT_EQ(report.value("failure", "?"), failure);
    EXPECT_EQ(report.value("error", "?"), error);
}

// Four plug-ins of the kinds users keep, with non-ASCII and null texts: an
// effect with stereo ports, an instrument with a note input, a note effect
// with a note output, an input port that is not the main one and a vendor
// that is no UTF-8, and one without either ports extension whose texts and
// features are all null.
TEST(ClapScanTest, ReportsEveryPluginOfTheFactory)
{
    CTempFolder plugins;
    // The module's folder and name are not ASCII either: the entry's init
    // gets its path in UTF-8.
    std::wstring module = StageClap(plugins, "fx_clap", L"R\u00e9verb Suite \u00e6",
                                    "plugin=com.quenmoor.fixture.reverb\n"
                                    "name=R\\xc3\\xa9verb \\xe2\\x80\\x9cPlate\\xe2\\x80\\x9d\n"
                                    "vendor=Fixture Works\nurl=https://example.com/reverb\n"
                                    "manualUrl=https://example.com/reverb/manual\n"
                                    "supportUrl=https://example.com/support\nversion=1.4.2\n"
                                    "description=A plate \\x22reverb\\x22\\twith a tab\n"
                                    "features=audio-effect;reverb;stereo\naudioIn=2\naudioOut=2\nnotePorts=0\n"
                                    "plugin=com.quenmoor.fixture.synth\nname=Synth\nvendor=Fixture Works\n"
                                    "features=instrument;synthesizer\naudioOut=2,2\nnoteIn=clap,midi\n"
                                    "plugin=com.quenmoor.fixture.arp\nname=Arp\nvendor=Caf\\xe9 Audio\n"
                                    "features=note-effect\n"
                                    "audioIn=1\nnotMain=1\nnoteIn=midi\nnoteOut=midi,mpe\n"
                                    "plugin=com.quenmoor.fixture.bare\naudioPorts=0\nnotePorts=0\n");
    ASSERT_FALSE(module.empty());
    CServer server;
    ASSERT_TRUE(server.Start());
    CAnswer answer = ClapScan::Scan(server, module);
    ASSERT_EQ(answer.scan.end, ScanHost::EEnd::Ready);

    EXPECT_EQ(answer.scan.LogLines(),
              Joined({ModuleStart(module), PluginLines(0, "com.quenmoor.fixture.reverb", true, false),
                      PluginLines(1, "com.quenmoor.fixture.synth", true, true),
                      PluginLines(2, "com.quenmoor.fixture.arp", true, true),
                      PluginLines(3, "com.quenmoor.fixture.bare", false, false), ModuleEnd()}));
    ASSERT_TRUE(answer.parsed) << answer.parseError;
    const Json &report = answer.report;
    ExpectCommonMembers(report, "", "");
    EXPECT_FALSE(report.contains("systemError"));
    EXPECT_EQ(report["entry"], Json({{"clapVersion", "1.2.2"}}));
    ASSERT_TRUE(report["classes"].is_array());
    ASSERT_EQ(report["classes"].size(), 4u);

    const Json &reverb = report["classes"][0];
    EXPECT_EQ(reverb, Json({{"id", "com.quenmoor.fixture.reverb"},
                            {"name", "R\u00e9verb \u201cPlate\u201d"},
                            {"vendor", "Fixture Works"},
                            {"url", "https://example.com/reverb"},
                            {"manualUrl", "https://example.com/reverb/manual"},
                            {"supportUrl", "https://example.com/support"},
                            {"version", "1.4.2"},
                            {"description", "A plate \"reverb\"\twith a tab"},
                            {"features", {"audio-effect", "reverb", "stereo"}},
                            {"error", ""},
                            {"failure", ""},
                            {"numInputs", 2},
                            {"numOutputs", 2},
                            {"wantsMidi", false},
                            {"sendsMidi", false},
                            {"audioPorts", true},
                            {"notePorts", false}}));
    const Json &synth = report["classes"][1];
    EXPECT_EQ(synth.value("features", Json()), Json({"instrument", "synthesizer"}));
    EXPECT_EQ(synth.value("numInputs", -1), 0);
    EXPECT_EQ(synth.value("numOutputs", -1), 2);
    EXPECT_EQ(synth.value("wantsMidi", false), true);
    EXPECT_EQ(synth.value("sendsMidi", true), false);
    EXPECT_EQ(synth.value("notePorts", false), true);
    const Json &arp = report["classes"][2];
    EXPECT_EQ(arp.value("vendor", ""), "Caf\u00e9 Audio") << "a text that is no UTF-8, widened byte by byte";
    EXPECT_EQ(arp.value("numInputs", -1), 0) << "an input port that is not the main one";
    EXPECT_EQ(arp.value("wantsMidi", false), true);
    EXPECT_EQ(arp.value("sendsMidi", false), true);
    EXPECT_EQ(arp.value("audioPorts", false), true);
    EXPECT_EQ(report["classes"][3],
              Json({{"id", "com.quenmoor.fixture.bare"}, {"name", ""}, {"vendor", ""}, {"url", ""}, {"manualUrl", ""},
                    {"supportUrl", ""}, {"version", ""}, {"description", ""}, {"features", Json::array()},
                    {"error", ""}, {"failure", ""}, {"numInputs", 0}, {"numOutputs", 0}, {"wantsMidi", false},
                    {"sendsMidi", false}, {"audioPorts", false}, {"notePorts", false}}));

    // What the plug-ins saw of the host: the module's own path, and a host
    // that names itself, offers no extension and whose requests return.
    Lines trace = ReadTrace(module);
    auto has = [&trace](const std::string &line) {
        return std::find(trace.begin(), trace.end(), line) != trace.end();
    };
    EXPECT_TRUE(has("init " + Utf8(module)));
    EXPECT_TRUE(has("host version 1.2.2"));
    EXPECT_TRUE(has("host name Quenmoor"));
    EXPECT_TRUE(has("host vendor Halvorn Software"));
    EXPECT_TRUE(has("host extension clap.log null"));
    EXPECT_TRUE(has("host extension clap.audio-ports null"));
    EXPECT_TRUE(has("host requests returned"));
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "deinit"), 1);
    EXPECT_EQ(trace.back(), "detach");
}

// Texts and lists are read up to a bound: a name without an end in sight and
// a features list longer than any real one are cut, with a warning each.
TEST(ClapScanTest, LongTextsAndListsAreCut)
{
    std::string features;
    for (int i = 0; i < 300; ++i)
        features += (i ? ";f" : "f") + std::to_string(i);
    CTempFolder plugins;
    std::wstring module = StageClap(plugins, "fx_clap", L"Long",
                                    "plugin=com.quenmoor.fixture.long\nname=" + std::string(5000, 'n') +
                                        "\nfeatures=" + features + "\n");
    CServer server;
    ASSERT_TRUE(server.Start());
    CAnswer answer = ClapScan::Scan(server, module);
    ASSERT_TRUE(answer.parsed) << answer.parseError;
    const Json &plugin = answer.report["classes"][0];
    EXPECT_EQ(plugin.value("name", ""), std::string(4096, 'n'));
    ASSERT_TRUE(plugin["features"].is_array());
    EXPECT_EQ(plugin["features"].size(), 256u);
    EXPECT_EQ(plugin["features"].back(), "f255");
    Lines log = answer.scan.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "warn:Plug-in 0: its name is longer than 4096 bytes; cut"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "warn:Plug-in 0: its features list is longer than 256; cut"),
              log.end());
}

// Modules that are no CLAP plug-in the server can read (not-a-plugin) or
// whose init refused (load-failed: a module that cannot be used, with no
// system error), with the reason, the entry's version when it has one, and no
// plug-ins. An entry of another version is never called; one whose init
// succeeded is deinitialised, one whose init refused is not.
struct CModuleFailureCase {
    const char *label;
    const char *variant;
    const char *config;
    const char *failure;
    std::string error;
    Json entry;       // null: the report has none
    Lines stages;     // the lines between loading and freeing the module
    bool initCalled;  // the entry's init was called
    bool deinited;    // and deinit after it
};

void PrintTo(const CModuleFailureCase &c, std::ostream *out)
{
    *out << c.label;
}

const std::string kLooking = Info(Protocol::kStageClapLooking);
const std::string kInit = Info(Protocol::kStageClapInit);
const std::string kFactory = Info(Protocol::kStageClapFactory);
const std::string kCount = Info(Protocol::kStageClapCount);
const std::string kDeinit = Info(Protocol::kStageClapDeinit);

const char *const kNotAPlugin = Protocol::kFailureNotAPlugin;

const CModuleFailureCase kModuleFailureCases[] = {
    {"NoEntry", "fx_clap_noentry", "plugin=a.b.c\n", kNotAPlugin, Protocol::kClapNoEntry, Json(), {kLooking}, false,
     false},
    {"UnknownMajorVersion", "fx_clap", "clapVersion=2.0.0\nplugin=a.b.c\n", kNotAPlugin,
     std::string(Protocol::kClapUnknownVersion) + " 2.0.0", {{"clapVersion", "2.0.0"}}, {kLooking}, false, false},
    {"DraftVersion", "fx_clap", "clapVersion=0.26.0\nplugin=a.b.c\n", kNotAPlugin,
     std::string(Protocol::kClapDraftVersion) + " 0.26.0", {{"clapVersion", "0.26.0"}}, {kLooking}, false, false},
    {"InitRefuses", "fx_clap", "init=0\nplugin=a.b.c\n", Protocol::kFailureLoad, Protocol::kClapInitFailed,
     {{"clapVersion", "1.2.2"}}, {kLooking, kInit}, true, false},
    {"NoFactory", "fx_clap", "factory=0\nplugin=a.b.c\n", kNotAPlugin, Protocol::kClapNoFactory,
     {{"clapVersion", "1.2.2"}}, {kLooking, kInit, kFactory, kDeinit}, true, true},
    {"FactoryWithoutPlugins", "fx_clap", "", kNotAPlugin, Protocol::kClapNoPlugins, {{"clapVersion", "1.2.2"}},
     {kLooking, kInit, kFactory, kCount, kDeinit}, true, true},
};

class ClapModuleFailureTest : public testing::TestWithParam<CModuleFailureCase> {};

TEST_P(ClapModuleFailureTest, SaysWhy)
{
    const CModuleFailureCase &c = GetParam();
    CTempFolder plugins;
    std::wstring module = StageClap(plugins, c.variant, L"Module", c.config);
    ASSERT_FALSE(module.empty());
    CServer server;
    ASSERT_TRUE(server.Start());
    CAnswer answer = ClapScan::Scan(server, module);
    ASSERT_EQ(answer.scan.end, ScanHost::EEnd::Ready);
    Lines start = ModuleStart(module);
    EXPECT_EQ(answer.scan.LogLines(), Joined({Lines(start.begin(), start.begin() + 2), c.stages,
                                             {Info(Protocol::kStageFreeing), Info("Finished"), "error:" + c.error}}));
    ASSERT_TRUE(answer.parsed) << answer.parseError;
    ExpectCommonMembers(answer.report, c.failure, c.error);
    EXPECT_FALSE(answer.report.contains("systemError"));
    EXPECT_EQ(answer.report.value("entry", Json()), c.entry);
    EXPECT_EQ(answer.report["classes"], Json::array());
    EXPECT_EQ(Traced(module, "init " + Utf8(module)), c.initCalled);
    EXPECT_EQ(Traced(module, "deinit"), c.deinited);
    Lines trace = ReadTrace(module);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "detach");
}

INSTANTIATE_TEST_SUITE_P(E2E, ClapModuleFailureTest, testing::ValuesIn(kModuleFailureCases),
                         [](const testing::TestParamInfo<CModuleFailureCase> &info) {
                             return std::string(info.param.label);
                         });

// A module that cannot be loaded: load-failed with the system's error number.
TEST(ClapScanTest, MissingModuleFailsToLoad)
{
    CTempFolder plugins;
    std::wstring missing = plugins / L"Missing.clap";
    CServer server;
    ASSERT_TRUE(server.Start());
    CAnswer answer = ClapScan::Scan(server, missing);
    ASSERT_EQ(answer.scan.end, ScanHost::EEnd::Ready);
    std::string error = std::string(Protocol::kLoadFailed) + "126";
    EXPECT_EQ(answer.scan.LogLines(), (Lines{Info("Scanning plugin: '" + Utf8(ClapScan::Request(missing)) + "'"),
                                             Info(Protocol::kStageLoading), Info("Finished"), "error:" + error}));
    ASSERT_TRUE(answer.parsed) << answer.parseError;
    ExpectCommonMembers(answer.report, Protocol::kFailureLoad, error);
    EXPECT_EQ(answer.report.value("systemError", 0), 126);
    EXPECT_FALSE(answer.report.contains("entry"));
    EXPECT_EQ(answer.report["classes"], Json::array());
}

// Plug-ins that are listed but not created: each says why and has no ports
// members; the module and its other plug-ins are read all the same, and a
// plug-in whose init failed is destroyed.
struct CNotCreatedCase {
    const char *label;
    const char *config;  // for the second of two plug-ins
    std::string error;
    Lines lines;         // the second plug-in's lines
    const char *traced;  // a line of the fixture's trace
};

void PrintTo(const CNotCreatedCase &c, std::ostream *out)
{
    *out << c.label;
}

const CNotCreatedCase kNotCreatedCases[] = {
    {"CreateReturnsNull", "plugin=com.quenmoor.fixture.second\ncreate=0\n", Protocol::kClapCreateFailed,
     {Info(std::string(Protocol::kStageClapDescriptor) + " 1..."),
      Info(std::string(Protocol::kStageClapCreate) + " 'com.quenmoor.fixture.second'...")},
     "create_plugin com.quenmoor.fixture.second"},
    {"InitFails", "plugin=com.quenmoor.fixture.second\npluginInit=0\n", Protocol::kClapPluginInitFailed,
     {Info(std::string(Protocol::kStageClapDescriptor) + " 1..."),
      Info(std::string(Protocol::kStageClapCreate) + " 'com.quenmoor.fixture.second'..."),
      Info(Protocol::kStageClapPluginInit), Info(Protocol::kStageClapDestroy)},
     "destroy com.quenmoor.fixture.second"},
    {"NoDescriptor", "plugin=com.quenmoor.fixture.second\nnullDescriptor=1\n", Protocol::kClapNoDescriptor,
     {Info(std::string(Protocol::kStageClapDescriptor) + " 1...")}, "get_plugin_descriptor 1"},
    {"NoId", "plugin=\nname=Nameless\n", Protocol::kClapNoId,
     {Info(std::string(Protocol::kStageClapDescriptor) + " 1...")}, "get_plugin_descriptor 1"},
};

class ClapNotCreatedTest : public testing::TestWithParam<CNotCreatedCase> {};

TEST_P(ClapNotCreatedTest, SaysWhyAndReadsTheOthers)
{
    const CNotCreatedCase &c = GetParam();
    CTempFolder plugins;
    std::wstring module = StageClap(plugins, "fx_clap", L"Module", kOnePlugin + c.config);
    CServer server;
    ASSERT_TRUE(server.Start());
    CAnswer answer = ClapScan::Scan(server, module);
    ASSERT_EQ(answer.scan.end, ScanHost::EEnd::Ready);
    EXPECT_EQ(answer.scan.LogLines(),
              Joined({ModuleStart(module), PluginLines(0, kEffectId, true, true), c.lines, ModuleEnd()}));
    ASSERT_TRUE(answer.parsed) << answer.parseError;
    ExpectCommonMembers(answer.report, "", "");
    ASSERT_EQ(answer.report["classes"].size(), 2u);
    EXPECT_EQ(answer.report["classes"][0].value("failure", "?"), "");
    EXPECT_EQ(answer.report["classes"][0].value("numInputs", 0), 2);
    const Json &second = answer.report["classes"][1];
    EXPECT_EQ(second.value("failure", ""), Protocol::kFailureNotCreated);
    EXPECT_EQ(second.value("error", ""), c.error);
    for (const char *member : {"numInputs", "numOutputs", "wantsMidi", "sendsMidi", "audioPorts", "notePorts"})
        EXPECT_FALSE(second.contains(member)) << member;
    EXPECT_TRUE(Traced(module, c.traced));
}

INSTANTIATE_TEST_SUITE_P(E2E, ClapNotCreatedTest, testing::ValuesIn(kNotCreatedCases),
                         [](const testing::TestParamInfo<CNotCreatedCase> &info) { return std::string(info.param.label); });

// Each step of a CLAP request in which plug-in code runs, by the fixture's
// name for it, and the last line the server writes before that code runs.
struct CStepCase {
    const char *step;
    std::string lastLine;
};

void PrintTo(const CStepCase &c, std::ostream *out)
{
    *out << c.step;
}

const CStepCase kStepCases[] = {
    {"load", Info(Protocol::kStageLoading)},
    {"init", Info(Protocol::kStageClapInit)},
    {"factory", Info(Protocol::kStageClapFactory)},
    {"count", Info(Protocol::kStageClapCount)},
    {"descriptor", Info(std::string(Protocol::kStageClapDescriptor) + " 0...")},
    {"create", Info(std::string(Protocol::kStageClapCreate) + " '" + kEffectId + "'...")},
    {"plugininit", Info(Protocol::kStageClapPluginInit)},
    {"extension", Info(std::string(Protocol::kStageClapExtension) + " clap.audio-ports...")},
    {"portscount", Info(Protocol::kStageClapAudioPorts)},
    {"portsget", Info(Protocol::kStageClapAudioPorts)},
    {"destroy", Info(Protocol::kStageClapDestroy)},
    {"deinit", Info(Protocol::kStageClapDeinit)},
    {"free", Info(Protocol::kStageFreeing)},
};
static_assert(sizeof kStepCases / sizeof kStepCases[0] == 13, "load first, free last, the plug-in's calls between");

// The lines of kOnePlugin's request up to lastLine.
Lines LinesUpTo(const std::wstring &module, const std::string &lastLine)
{
    Lines all = OnePluginLines(module);
    auto last = std::find(all.begin(), all.end(), lastLine);
    return Lines(all.begin(), last == all.end() ? all.end() : last + 1);
}

std::string StepName(const testing::TestParamInfo<CStepCase> &info)
{
    std::string name = info.param.step;
    name[0] = static_cast<char>(toupper(name[0]));
    return "In" + name;
}

// A crash: a dump of the plug-in's fault and exit code 9, after every line
// written before the step.
void ExpectCrashed(CServer &server, const CScan &scan, const Lines &expected, const std::wstring &dumps)
{
    EXPECT_EQ(scan.end, ScanHost::EEnd::Closed);
    EXPECT_EQ(server.process.WaitExit(E2E::kTimeout), std::optional<DWORD>(Protocol::kExitCrash));
    EXPECT_EQ(scan.lines, expected);
    Lines written = DumpFiles(dumps);
    ASSERT_EQ(written.size(), 1u) << "exactly one dump";
    E2E::CDump dump = E2E::ReadDump(dumps + L"\\" + std::wstring(written[0].begin(), written[0].end()));
    ASSERT_TRUE(dump.readable) << dump.problem;
    EXPECT_EQ(dump.exceptionCode, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)) << std::hex << dump.exceptionCode;
}

// kOnePlugin staged to fault in one step, and a server with a dump folder to
// scan it.
struct CFaulting {
    CTempFolder plugins;
    CTempFolder dumps;
    std::wstring module;
    CServer server;

    void Start(const CStepCase &c)
    {
        module = StageClap(plugins, "fx_clap", L"Crashing", kOnePlugin + "crash=" + c.step + "\n");
        ASSERT_FALSE(module.empty());
        ASSERT_TRUE(server.Start(dumps.path));
    }
};

class ClapCrashTest : public testing::TestWithParam<CStepCase> {};

TEST_P(ClapCrashTest, DumpAndExitCode9AfterEveryLine)
{
    const CStepCase &c = GetParam();
    CFaulting f;
    ASSERT_NO_FATAL_FAILURE(f.Start(c));
    CScan scan = f.server.Scan(ClapScan::Request(f.module));
    EXPECT_TRUE(Traced(f.module, std::string("fault ") + c.step));
    ExpectCrashed(f.server, scan, LinesUpTo(f.module, c.lastLine), f.dumps.path);
}

// The steps in the plug-in's own calls; those in DllMain follow.
INSTANTIATE_TEST_SUITE_P(E2E, ClapCrashTest, testing::ValuesIn(kStepCases + 1, kStepCases + 12), StepName);

// A fault in DllMain, as the module is loaded or freed, happens inside the
// system's loader, which may catch it (Wine's does): the load then fails
// with the system's error number, or the freeing simply ends, and the server
// serves on. Where the loader leaves it to the process, it is a crash like
// any other.
class ClapLoaderFaultTest : public testing::TestWithParam<CStepCase> {};

TEST_P(ClapLoaderFaultTest, CrashOrTheLoadersAnswer)
{
    const CStepCase &c = GetParam();
    const bool atLoad = c.step == std::string("load");
    CFaulting f;
    ASSERT_NO_FATAL_FAILURE(f.Start(c));
    const std::wstring &module = f.module;
    CAnswer answer = ClapScan::Scan(f.server, module);
    EXPECT_TRUE(Traced(module, std::string("fault ") + c.step));
    if (answer.scan.end != ScanHost::EEnd::Ready) {
        ExpectCrashed(f.server, answer.scan, LinesUpTo(module, c.lastLine), f.dumps.path);
        return;
    }
    ASSERT_TRUE(answer.parsed) << answer.parseError;
    if (atLoad) {
        ExpectCommonMembers(answer.report, Protocol::kFailureLoad,
                            std::string(Protocol::kLoadFailed) +
                                std::to_string(answer.report.value("systemError", 0)));
        EXPECT_NE(answer.report.value("systemError", 0), 0);
        EXPECT_FALSE(Traced(module, "init " + Utf8(module)));
    } else {
        EXPECT_EQ(answer.scan.LogLines(), OnePluginLines(module));
        ExpectCommonMembers(answer.report, "", "");
    }
    EXPECT_EQ(DumpFiles(f.dumps.path), Lines{});
    CAnswer next = ClapScan::Scan(f.server, StageClap(f.plugins, "fx_clap", L"Next", kOnePlugin));
    ASSERT_TRUE(next.parsed) << next.parseError;
    ExpectCommonMembers(next.report, "", "");
}

INSTANTIATE_TEST_SUITE_P(E2E, ClapLoaderFaultTest, testing::Values(kStepCases[0], kStepCases[12]), StepName);

class ClapExitTest : public testing::TestWithParam<CStepCase> {};

TEST_P(ClapExitTest, EveryLineBeforeTheEndArrives)
{
    const CStepCase &c = GetParam();
    CTempFolder plugins;
    CTempFolder dumps;
    std::wstring module =
        StageClap(plugins, "fx_clap", L"Ending", kOnePlugin + "exit=" + c.step + "\nexitCode=5\n");
    CServer server;
    ASSERT_TRUE(server.Start(dumps.path));
    CScan scan = server.Scan(ClapScan::Request(module));
    EXPECT_EQ(scan.end, ScanHost::EEnd::Closed);
    EXPECT_EQ(server.process.WaitExit(E2E::kTimeout), std::optional<DWORD>(5));
    EXPECT_EQ(scan.lines, LinesUpTo(module, c.lastLine));
    EXPECT_TRUE(Traced(module, "end 5"));
    EXPECT_EQ(DumpFiles(dumps.path), Lines{});
}

INSTANTIATE_TEST_SUITE_P(E2E, ClapExitTest, testing::ValuesIn(kStepCases), StepName);

// A plug-in that never returns: once its trace says it hangs, the server has
// written every line before the step, and nothing after them.
class ClapHangTest : public testing::TestWithParam<CStepCase> {};

TEST_P(ClapHangTest, EveryLineBeforeTheHangArrives)
{
    const CStepCase &c = GetParam();
    CTempFolder plugins;
    std::wstring module = StageClap(plugins, "fx_clap", L"Hanging", kOnePlugin + "hang=" + c.step + "\n");
    CServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Send(Utf8(ClapScan::Request(module))));
    const std::string hung = std::string("hang ") + c.step;
    const auto deadline = std::chrono::steady_clock::now() + E2E::kTimeout;
    while (!Traced(module, hung) && std::chrono::steady_clock::now() < deadline)
        Sleep(50);
    ASSERT_TRUE(Traced(module, hung)) << "the plug-in never reached its hang";
    // The lines were in the pipe before the plug-in's code ran: they are read
    // as they come, a short silence at a time, until as many are in as
    // expected.
    Lines expected = LinesUpTo(module, c.lastLine);
    ScanHost::CExchange exchange;
    while (exchange.lines.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        server.process.ReadOn(&exchange, ScanHost::Milliseconds(200));
        ASSERT_EQ(exchange.end, ScanHost::EExchangeEnd::Silent);
    }
    Lines lines;
    for (const ScanHost::CServerLine &line : exchange.lines)
        lines.push_back(line.level + ":" + line.text);
    EXPECT_EQ(lines, expected);
    server.process.Terminate();
    server.process.WaitExit(E2E::kTimeout);
}

INSTANTIATE_TEST_SUITE_P(E2E, ClapHangTest, testing::ValuesIn(kStepCases), StepName);

// VST 2 requests before and after a CLAP one are answered exactly as by a
// server that never saw it; a VST 2 shell module kept loaded is freed before
// the CLAP module is loaded.
TEST(ClapScanTest, Vst2RequestsAroundItAreAnsweredAsEver)
{
    CTempFolder plugins;
    std::wstring effect = FixtureFiles::Stage(plugins, "fx_effect", L"Effect",
                                              "name=Plain\nid=0x504C4E31\ninputs=2\noutputs=2\ncategory=1\n");
    std::wstring shell =
        FixtureFiles::Stage(plugins, "fx_effect", L"Shell", "name=Shell\ncategory=10\nshell=0000000A Alpha\n");
    std::wstring module = StageClap(plugins, "fx_clap", L"Clap", kOnePlugin);
    ASSERT_FALSE(effect.empty() || shell.empty() || module.empty());

    CServer fresh;
    ASSERT_TRUE(fresh.Start());
    CScan alone = fresh.Scan(effect);
    ASSERT_EQ(alone.end, ScanHost::EEnd::Ready);

    CServer server;
    ASSERT_TRUE(server.Start());
    CScan before = server.Scan(effect);
    CAnswer clap = ClapScan::Scan(server, module);
    CScan after = server.Scan(effect);
    EXPECT_EQ(E2E::WithoutHandles(before.lines), E2E::WithoutHandles(alone.lines));
    EXPECT_EQ(E2E::WithoutHandles(after.lines), E2E::WithoutHandles(alone.lines));
    EXPECT_EQ(clap.scan.LogLines(), OnePluginLines(module));

    // The shell stays loaded for its plug-ins, until the CLAP request.
    CScan kept = server.Scan(shell);
    ASSERT_EQ(kept.end, ScanHost::EEnd::Ready);
    CAnswer afterShell = ClapScan::Scan(server, module);
    Lines expected = OnePluginLines(module);
    expected.insert(expected.begin() + 1, {Info(Protocol::kStageFreeingCached), Info("Freed")});
    EXPECT_EQ(afterShell.scan.LogLines(), expected);
    Lines trace = ReadTrace(shell);
    EXPECT_EQ(trace.back(), "detach");
}

// The process settings a CLAP module changes are put back after its request,
// and said, as after a VST 2 one.
TEST(ClapScanTest, ProcessSettingsArePutBack)
{
    CTempFolder plugins;
    CTempFolder elsewhere;
    std::wstring module =
        StageClap(plugins, "fx_clap", L"Mover", kOnePlugin + "chdir=" + FixtureFiles::ConfigText(elsewhere.path) + "\n");
    CServer server;
    ASSERT_TRUE(server.Start());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CAnswer answer = ClapScan::Scan(server, module);
        ASSERT_EQ(answer.scan.end, ScanHost::EEnd::Ready);
        Lines log = answer.scan.LogLines();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().rfind("warn:Plug-in changed the current directory from '", 0), 0u) << log.back();
        EXPECT_NE(log.back().find("' to '" + Utf8(elsewhere.path) + "'; restored"), std::string::npos) << log.back();
    }
}

}  // namespace
