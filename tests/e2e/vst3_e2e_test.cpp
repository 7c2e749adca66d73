// End-to-end VST 3 requests ("vst3|<binary>") against the real server of the
// build, with the VST 3 fixture laid out as a bundle or as a single file: the
// steps and their lines, the module report of every kind of class, the three
// factory interfaces, Unicode texts, classes that refuse to be made, the
// modules that are no plug-ins, and a crash, a hang and an exit of the process
// in every step, each leaving every line written before it. VST 2 requests
// beside VST 3 ones in one server keep their bytes.
#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "support/build_platform.h"
#include "tests/support/e2e_server.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/fixtures/vst3_config.h"
#include "tests/support/module_scan.h"

using E2E::CScan;
using E2E::CServer;
using E2E::DumpFiles;
using E2E::Utf8;
using E2E::WithoutHandles;
using FixtureFiles::CTempFolder;
using FixtureFiles::ReadTrace;
using Lines = std::vector<std::string>;
using Vst3FixtureConfig::EStep;

namespace Vst3FixtureConfig {
void PrintTo(EStep step, std::ostream *out)
{
    *out << StepName(step);
}
}  // namespace Vst3FixtureConfig

namespace {

using ModuleScan::Info;
using ModuleScan::ReportOf;

std::wstring Request(const std::wstring &binary)
{
    return ModuleScan::Request(Protocol::kFormatVst3, binary);
}

size_t Count(const Lines &lines, const std::string &line)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// One VST 3 request for a staged bundle, answered by a fresh server.
struct CResponse {
    std::wstring binary;
    CScan scan;
    nlohmann::json report;
};

// Stages config as a bundle of the variant, has a fresh server scan it and
// reads its report; fails the test when any of that does not happen.
void ScanBundle(const CTempFolder &folder, const std::wstring &name, const std::string &config, CResponse *out,
                const std::string &variant = "fx_vst3")
{
    out->binary = FixtureFiles::StageVst3Bundle(folder, name, config, FixtureFiles::BuildPlatform(), variant);
    ASSERT_FALSE(out->binary.empty());
    CServer server;
    ASSERT_TRUE(server.Start());
    out->scan = server.Scan(Request(out->binary));
    ASSERT_EQ(out->scan.end, ScanHost::EEnd::Ready);
    out->report = ReportOf(out->scan);
    ASSERT_TRUE(out->report.is_object()) << testing::PrintToString(out->scan.reportLines);
}

const char kFactory[] = "factory.vendor=Fixture Works\nfactory.url=https://fixture.example\n"
                        "factory.email=info@fixture.example\nfactory.flags=16\n";

// Five audio modules with different buses and a controller.
const char kClasses[] = "class=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8 Audio Module Class\n"
                        "name=Stereo Delay\nvendor=Fixture Works\nversion=1.2.3\nsdkVersion=VST 3.7.9\n"
                        "subCategories=Fx|Delay\nclassFlags=1\ncardinality=0x7FFFFFFF\naudioIn=2\naudioOut=2\n"
                        "class=00000001000000020000000300000004 Audio Module Class\n"
                        "name=Mono Gate\nsubCategories=Fx|Dynamics\naudioIn=1\naudioOut=1\n"
                        "class=A0000000B0000000C0000000D0000000 Audio Module Class\n"
                        "name=Side Meter\nsubCategories=Fx|Analyzer\nauxIn=2\n"
                        "class=11112222333344445555666677778888 Audio Module Class\n"
                        "name=Keys\nsubCategories=Instrument|Synth\neventIn=1\naudioOut=2\nauxOut=2\n"
                        "class=FEDCBA98765432100123456789ABCDEF Audio Module Class\n"
                        "name=Arpeggiator\nsubCategories=Fx|Event\neventIn=1\neventOut=1\n"
                        "class=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E9 Component Controller Class\n"
                        "name=Stereo Delay Controller\n";

struct CClassExpected {
    const char *cid, *category, *name, *subCategories;
    int numInputs, numOutputs;
    bool wantsMidi, sendsMidi;
    bool audioModule;
};
const CClassExpected kClassesExpected[] = {
    {"5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8", "Audio Module Class", "Stereo Delay", "Fx|Delay", 2, 2, false, false, true},
    {"00000001000000020000000300000004", "Audio Module Class", "Mono Gate", "Fx|Dynamics", 1, 1, false, false, true},
    {"A0000000B0000000C0000000D0000000", "Audio Module Class", "Side Meter", "Fx|Analyzer", 0, 0, false, false, true},
    {"11112222333344445555666677778888", "Audio Module Class", "Keys", "Instrument|Synth", 0, 2, true, false, true},
    {"FEDCBA98765432100123456789ABCDEF", "Audio Module Class", "Arpeggiator", "Fx|Event", 0, 0, true, true, true},
    {"5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E9", "Component Controller Class", "Stereo Delay Controller", "", 0, 0, false,
     false, false},
};

// The lines of a full scan of a module with the given classes, audio module
// or not, through the report's start.
Lines FullLines(const std::wstring &binary, const std::vector<std::pair<std::string, std::string>> &audio,
                int classes, bool initExports = true)
{
    Lines lines = {Info("Scanning plugin: '" + Utf8(Request(binary)) + "'"), Info("Loading library..."),
                   Info("Looking for entry point in module <module>"),
                   Info(initExports ? "Found GetPluginFactory(), InitDll(), ExitDll()" : "Found GetPluginFactory()")};
    if (initExports)
        lines.push_back(Info("Calling InitDll..."));
    lines.push_back(Info("Calling GetPluginFactory..."));
    lines.push_back(Info("Reading factory information..."));
    for (int i = 0; i < classes; ++i)
        lines.push_back(Info("Reading class information: " + std::to_string(i)));
    for (size_t i = 0; i < audio.size(); ++i) {
        lines.push_back(Info("Creating component: " + std::to_string(i) + " " + audio[i].first + " " + audio[i].second));
        for (const char *stage : {"Initializing component...", "Reading buses...", "Terminating component...",
                                  "Releasing component..."})
            lines.push_back(Info(stage));
    }
    lines.push_back(Info("Releasing factory..."));
    if (initExports)
        lines.push_back(Info("Calling ExitDll..."));
    lines.push_back(Info("Freeing library..."));
    lines.push_back(Info("Finished"));
    return lines;
}

TEST(Vst3Scan, EveryClassOfABundleWithItsBusesAndEveryStepInOrder)
{
    CTempFolder folder;
    std::string config = std::string(kFactory) + kClasses;
    CResponse response;
    ASSERT_NO_FATAL_FAILURE(ScanBundle(folder, L"Several", config, &response));
    const std::wstring &binary = response.binary;
    const CScan &scan = response.scan;
    const nlohmann::json &r = response.report;

    std::vector<std::pair<std::string, std::string>> audio;
    for (const CClassExpected &c : kClassesExpected)
        if (c.audioModule)
            audio.emplace_back(c.cid, c.name);
    EXPECT_EQ(WithoutHandles(scan.LogLines()), FullLines(binary, audio, 6));

    EXPECT_EQ(r["format"], "vst3");
    EXPECT_EQ(r["platform"], TEST_PLATFORM);
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["failure"], "");
    EXPECT_FALSE(r.contains("systemError"));
    EXPECT_EQ(r["factoryInterface"], 3);
    EXPECT_EQ(r["factory"], (nlohmann::json{{"vendor", "Fixture Works"},
                                            {"url", "https://fixture.example"},
                                            {"email", "info@fixture.example"},
                                            {"flags", 16}}));
    ASSERT_EQ(r["classes"].size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const CClassExpected &e = kClassesExpected[i];
        const nlohmann::json &c = r["classes"][i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(c["cid"], e.cid);
        EXPECT_EQ(c["category"], e.category);
        EXPECT_EQ(c["name"], e.name);
        EXPECT_EQ(c["cardinality"], 0x7FFFFFFF);
        EXPECT_EQ(c["infoForm"], 3);
        EXPECT_EQ(c["subCategories"], e.subCategories);
        EXPECT_EQ(c["error"], "");
        EXPECT_EQ(c["failure"], "");
        if (!e.audioModule) {
            EXPECT_FALSE(c.contains("numInputs"));
            EXPECT_FALSE(c.contains("wantsMidi"));
            continue;
        }
        EXPECT_EQ(c["numInputs"], e.numInputs);
        EXPECT_EQ(c["numOutputs"], e.numOutputs);
        EXPECT_EQ(c["wantsMidi"], e.wantsMidi);
        EXPECT_EQ(c["sendsMidi"], e.sendsMidi);
    }
    const nlohmann::json &first = r["classes"][0];
    EXPECT_EQ(first["classFlags"], 1);
    EXPECT_EQ(first["vendor"], "Fixture Works");
    EXPECT_EQ(first["version"], "1.2.3");
    EXPECT_EQ(first["sdkVersion"], "VST 3.7.9");

    // Every component met the host context, was terminated and freed; the
    // factory was freed, ExitDll called and the module freed.
    Lines trace = ReadTrace(binary);
    EXPECT_EQ(Count(trace, "host name Quenmoor"), 5u);
    EXPECT_EQ(Count(trace, "host queryInterface other refused"), 5u);
    EXPECT_EQ(Count(trace, "host createInstance refused"), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Count(trace, "terminate " + std::to_string(i)), 1u) << i;
        EXPECT_EQ(Count(trace, "component " + std::to_string(i) + " freed"), 1u) << i;
    }
    EXPECT_EQ(Count(trace, "factory freed"), 1u);
    EXPECT_EQ(Count(trace, "ExitDll"), 1u);
    EXPECT_EQ(trace.back(), "detach");
}

// The module is freed after every request: the next request for it loads it
// again, and a single-file module without InitDll and ExitDll is scanned the
// same way.
TEST(Vst3Scan, SingleFileWithoutInitAndExitIsLoadedForEveryRequest)
{
    CTempFolder folder;
    std::string config = std::string(kFactory) + "class=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8 Audio Module Class\n"
                                                 "name=Plain\naudioIn=2\naudioOut=2\n";
    std::wstring binary = FixtureFiles::StageVst3File(folder, L"Plain", config, FixtureFiles::BuildPlatform(),
                                                      "fx_vst3_plain");
    ASSERT_FALSE(binary.empty());
    CServer server;
    ASSERT_TRUE(server.Start());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CScan scan = server.Scan(Request(binary));
        ASSERT_EQ(scan.end, ScanHost::EEnd::Ready);
        EXPECT_EQ(WithoutHandles(scan.LogLines()),
                  FullLines(binary, {{"5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8", "Plain"}}, 1, false));
        nlohmann::json r = ReportOf(scan);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["classes"][0]["numOutputs"], 2);
    }
    Lines trace = ReadTrace(binary);
    EXPECT_EQ(Count(trace, "attach"), 2u);
    EXPECT_EQ(Count(trace, "detach"), 2u);
}

// The richest interface the factory offers answers, and only the forms it has
// give their members. Texts are Unicode in the third form and UTF-8 in the
// others.
struct CInterfaceCase {
    int form;
    const char *label;
};

class Vst3InterfaceTest : public testing::TestWithParam<CInterfaceCase> {};

TEST_P(Vst3InterfaceTest, RichestFormAnswersWithUnicodeTexts)
{
    const CInterfaceCase &c = GetParam();
    // "Réverb ♫ 🎵" and a vendor in Greek, as UTF-8 bytes.
    const std::string name = "R\xC3\xA9verb \xE2\x99\xAB \xF0\x9F\x8E\xB5";
    const std::string vendor = "\xCE\x9A\xCF\x8C\xCF\x83\xCE\xBC\xCE\xBF\xCF\x82";
    std::string config = "interface=" + std::to_string(c.form) + "\n" + kFactory +
                         "class=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8 Audio Module Class\n"
                         "name=" + name + "\nvendor=" + vendor + "\nversion=2.0\nsdkVersion=VST 3.6.0\n"
                         "subCategories=Fx|Reverb\nclassFlags=3\naudioIn=2\naudioOut=2\n";
    CTempFolder folder;
    CResponse response;
    ASSERT_NO_FATAL_FAILURE(ScanBundle(folder, L"Forms", config, &response));
    const nlohmann::json &r = response.report;
    EXPECT_EQ(r["factoryInterface"], c.form);
    const nlohmann::json &k = r["classes"][0];
    EXPECT_EQ(k["infoForm"], c.form);
    EXPECT_EQ(k["name"], name);
    EXPECT_EQ(k["numInputs"], 2);
    if (c.form == 1) {
        for (const char *member : {"classFlags", "subCategories", "vendor", "version", "sdkVersion"})
            EXPECT_FALSE(k.contains(member)) << member;
    } else {
        EXPECT_EQ(k["vendor"], vendor);
        EXPECT_EQ(k["classFlags"], 3);
        EXPECT_EQ(k["subCategories"], "Fx|Reverb");
        EXPECT_EQ(k["version"], "2.0");
        EXPECT_EQ(k["sdkVersion"], "VST 3.6.0");
    }
    // Report lines stay ASCII: every text is escaped.
    for (const std::string &line : response.scan.reportLines)
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char ch) { return ch > 0 && ch < 0x7F; })) << line;
    const char *forms[] = {"getClassInfo 0", "getClassInfo2 0", "getClassInfoUnicode 0"};
    Lines trace = ReadTrace(response.binary);
    for (int form = 1; form <= 3; ++form)
        EXPECT_EQ(Count(trace, forms[form - 1]), form == c.form ? 1u : 0u) << forms[form - 1];
}

INSTANTIATE_TEST_SUITE_P(E2E, Vst3InterfaceTest,
                         testing::Values(CInterfaceCase{1, "FirstOnly"}, CInterfaceCase{2, "NoThird"},
                                         CInterfaceCase{3, "Third"}),
                         [](const testing::TestParamInfo<CInterfaceCase> &info) { return info.param.label; });

// A third-version factory that does not give one class's Unicode
// information is asked for the second form of it.
TEST(Vst3Scan, ClassWithoutUnicodeInformationIsReadInTheSecondForm)
{
    std::string config = std::string(kFactory) +
                         "class=00000000000000000000000000000001 Audio Module Class\nname=Wide\naudioOut=2\n"
                         "class=00000000000000000000000000000002 Audio Module Class\nname=Narrow\nversion=1.0\n"
                         "unicodeFails=1\naudioOut=1\n";
    CTempFolder folder;
    CResponse response;
    ASSERT_NO_FATAL_FAILURE(ScanBundle(folder, L"Mixed", config, &response));
    const nlohmann::json &r = response.report;
    EXPECT_EQ(r["factoryInterface"], 3);
    EXPECT_EQ(r["classes"][0]["infoForm"], 3);
    EXPECT_EQ(r["classes"][1]["infoForm"], 2);
    EXPECT_EQ(r["classes"][1]["name"], "Narrow");
    EXPECT_EQ(r["classes"][1]["version"], "1.0");
    EXPECT_EQ(r["classes"][1]["numOutputs"], 1);
    Lines trace = ReadTrace(response.binary);
    EXPECT_EQ(Count(trace, "getClassInfoUnicode 1 refused"), 1u);
    EXPECT_EQ(Count(trace, "getClassInfo2 1"), 1u);
    EXPECT_EQ(Count(trace, "getClassInfo2 0"), 0u);
}

// A class that would not be created or initialised is reported so; the
// others are scanned all the same.
TEST(Vst3Scan, ClassesThatRefuseAreNotCreatedAndTheRestIsScanned)
{
    std::string config = std::string(kFactory) +
                         "class=00000000000000000000000000000001 Audio Module Class\nname=No Create\nrefuse=create\n"
                         "class=00000000000000000000000000000002 Audio Module Class\nname=No Init\n"
                         "refuse=initialize\naudioOut=2\n"
                         "class=00000000000000000000000000000003 Audio Module Class\nname=Fine\naudioOut=2\n"
                         "class=00000000000000000000000000000004 Audio Module Class\nname=Unknown\ninfoFails=1\n";
    CTempFolder folder;
    CResponse response;
    ASSERT_NO_FATAL_FAILURE(ScanBundle(folder, L"Refusing", config, &response));
    const nlohmann::json &r = response.report;
    EXPECT_EQ(r["failure"], "");
    ASSERT_EQ(r["classes"].size(), 4u);
    const nlohmann::json &noCreate = r["classes"][0];
    EXPECT_EQ(noCreate["failure"], "not-created");
    EXPECT_EQ(noCreate["error"], "createInstance failed, result 00000001");
    EXPECT_FALSE(noCreate.contains("numOutputs"));
    const nlohmann::json &noInit = r["classes"][1];
    EXPECT_EQ(noInit["failure"], "not-created");
    EXPECT_EQ(noInit["error"], "initialize failed, result 00000001");
    EXPECT_FALSE(noInit.contains("numOutputs"));
    EXPECT_EQ(r["classes"][2]["failure"], "");
    EXPECT_EQ(r["classes"][2]["numOutputs"], 2);
    const nlohmann::json &unknown = r["classes"][3];
    EXPECT_EQ(unknown["failure"], "no-class-info");
    EXPECT_EQ(unknown["infoForm"], 0);
    EXPECT_EQ(unknown["cid"], "");

    Lines log = response.scan.LogLines();
    EXPECT_EQ(Count(log, "warn:Class 0 not created: createInstance failed, result 00000001"), 1u);
    EXPECT_EQ(Count(log, "warn:Class 1 not created: initialize failed, result 00000001"), 1u);
    EXPECT_EQ(Count(log, "warn:Class 3: Class information not given, result 80070057"), 1u);
    // The component that was created but not initialised is released and
    // never terminated.
    Lines trace = ReadTrace(response.binary);
    EXPECT_EQ(Count(trace, "terminate 1"), 0u);
    EXPECT_EQ(Count(trace, "component 1 freed"), 1u);
    EXPECT_EQ(Count(trace, "component 2 freed"), 1u);
}

// Modules that are no VST 3 plug-ins, and ones that cannot be used: the error
// line, then a report that says why.
struct CFailureCase {
    const char *label;
    const char *variant;
    std::string config;
    const char *failure;
    std::string error;
    bool factoryAsked;  // GetPluginFactory was called
    bool exited;        // ExitDll was called
};

const std::string kOneEffect = "class=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8 Audio Module Class\nname=Effect\n";

const CFailureCase kFailureCases[] = {
    {"NoFactoryExport", "fx_vst3_nofactory", kOneEffect, "not-a-plugin", Protocol::kVst3NoFactory, false, false},
    {"FactoryReturnsNull", "fx_vst3", "factoryNull=1\n" + kOneEffect, "not-a-plugin", Protocol::kVst3FactoryNull,
     true, true},
    {"NoClasses", "fx_vst3", "", "not-a-plugin", Protocol::kVst3NoAudioModule, true, true},
    {"OnlyAController", "fx_vst3", "class=00000000000000000000000000000009 Component Controller Class\nname=C\n",
     "not-a-plugin", Protocol::kVst3NoAudioModule, true, true},
    {"InitDllRefuses", "fx_vst3", "initDllFails=1\n" + kOneEffect, "load-failed", Protocol::kVst3InitDllFailed,
     false, false},
};

void PrintTo(const CFailureCase &c, std::ostream *out)
{
    *out << c.label;
}

class Vst3FailureTest : public testing::TestWithParam<CFailureCase> {};

TEST_P(Vst3FailureTest, ErrorLineAndAReportThatSaysWhy)
{
    const CFailureCase &c = GetParam();
    CTempFolder folder;
    CResponse response;
    ASSERT_NO_FATAL_FAILURE(ScanBundle(folder, L"Failing", c.config, &response, c.variant));
    const nlohmann::json &r = response.report;
    Lines log = response.scan.LogLines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], Info("Finished"));
    EXPECT_EQ(log.back(), "error:" + c.error);
    EXPECT_EQ(r["failure"], c.failure);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_FALSE(r.contains("systemError"));
    // Whatever the module did, it was freed, and ExitDll called once InitDll
    // had answered yes.
    Lines trace = ReadTrace(response.binary);
    EXPECT_EQ(trace.back(), "detach");
    EXPECT_EQ(Count(trace, "ExitDll"), c.exited ? 1u : 0u);
    EXPECT_EQ(Count(trace, "GetPluginFactory"), c.factoryAsked ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(E2E, Vst3FailureTest, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<CFailureCase> &info) { return std::string(info.param.label); });

TEST(Vst3Scan, MissingBinaryIsALoadFailureWithTheSystemError)
{
    CTempFolder folder;
    CServer server;
    ASSERT_TRUE(server.Start());
    std::wstring missing = folder / L"Missing.vst3\\Contents\\x86_64-win\\Missing.vst3";
    CScan scan = server.Scan(Request(missing));
    ASSERT_EQ(scan.end, ScanHost::EEnd::Ready);
    nlohmann::json r = ReportOf(scan);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["failure"], "load-failed");
    ASSERT_TRUE(r["systemError"].is_number());
    int error = r["systemError"];
    EXPECT_TRUE(error == ERROR_MOD_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) << error;
    EXPECT_EQ(r["error"], std::string(Protocol::kLoadFailed) + std::to_string(error));
    EXPECT_EQ(r["classes"], nlohmann::json::array());
    EXPECT_EQ(r["factoryInterface"], 0);
}

// ---- A crash, a hang and an exit in every step.

const char kStepConfig[] = "class=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8 Audio Module Class\nname=Stepper\naudioIn=2\n"
                           "audioOut=2\nclass=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E9 Component Controller Class\n"
                           "name=Stepper Controller\n";

// The lines of a request for the step fixture up to the one written before
// step, the last before the module takes over.
Lines LinesUntil(const std::wstring &binary, EStep step)
{
    Lines full = FullLines(binary, {{"5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8", "Stepper"}}, 2);
    const char *last = nullptr;
    switch (step) {
    case EStep::Load: last = "Loading library..."; break;
    case EStep::InitDll: last = "Calling InitDll..."; break;
    case EStep::GetFactory: last = "Calling GetPluginFactory..."; break;
    case EStep::FactoryInfo: last = "Reading factory information..."; break;
    case EStep::ClassInfo: last = "Reading class information: 0"; break;
    case EStep::Create: last = "Creating component: 0 5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8 Stepper"; break;
    case EStep::Initialize: last = "Initializing component..."; break;
    case EStep::Buses: last = "Reading buses..."; break;
    case EStep::Terminate: last = "Terminating component..."; break;
    case EStep::Release: last = "Releasing component..."; break;
    case EStep::FactoryRelease: last = "Releasing factory..."; break;
    case EStep::ExitDll: last = "Calling ExitDll..."; break;
    case EStep::Free: last = "Freeing library..."; break;
    case EStep::None: break;
    }
    auto end = std::find(full.begin(), full.end(), Info(last ? last : ""));
    return Lines(full.begin(), end == full.end() ? end : end + 1);
}

std::string StepLabel(const testing::TestParamInfo<EStep> &info)
{
    return Vst3FixtureConfig::StepName(info.param);
}

// A fault in DllMain is the system loader's to catch: one as the module is
// loaded fails the load with the system's error, one as it is freed ends
// nothing. No dump either way, and the server serves on.
TEST(Vst3Scan, FaultInDllMainIsCaughtByTheSystemsLoader)
{
    CTempFolder folder;
    CTempFolder dumps;
    std::wstring onLoad = FixtureFiles::StageVst3Bundle(folder, L"FaultOnLoad", std::string(kStepConfig) + "crash=load\n");
    std::wstring onFree = FixtureFiles::StageVst3Bundle(folder, L"FaultOnFree", std::string(kStepConfig) + "crash=free\n");
    ASSERT_FALSE(onLoad.empty());
    ASSERT_FALSE(onFree.empty());
    CServer server;
    ASSERT_TRUE(server.Start(dumps.path));

    CScan loaded = server.Scan(Request(onLoad));
    ASSERT_EQ(loaded.end, ScanHost::EEnd::Ready);
    nlohmann::json r = ReportOf(loaded);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["failure"], "load-failed");
    ASSERT_TRUE(r["systemError"].is_number());
    EXPECT_NE(r["systemError"], 0);
    EXPECT_EQ(Count(ReadTrace(onLoad), "fault load"), 1u);

    CScan freed = server.Scan(Request(onFree));
    ASSERT_EQ(freed.end, ScanHost::EEnd::Ready);
    EXPECT_EQ(WithoutHandles(freed.LogLines()), FullLines(onFree, {{"5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8", "Stepper"}}, 2));
    EXPECT_EQ(ReportOf(freed)["failure"], "");
    EXPECT_EQ(Count(ReadTrace(onFree), "fault free"), 1u);

    std::optional<unsigned long> exitCode;
    server.Shutdown(&exitCode);
    EXPECT_EQ(exitCode, std::optional<unsigned long>(0));
    EXPECT_EQ(DumpFiles(dumps.path), Lines{});
}

// A module that never returns from a step: the server goes silent after every
// line up to that step's.
class Vst3HangTest : public testing::TestWithParam<EStep> {};

TEST_P(Vst3HangTest, SilenceAfterEveryLine)
{
    EStep step = GetParam();
    std::string hang = std::string("hang ") + Vst3FixtureConfig::StepName(step);
    CTempFolder folder;
    std::wstring binary = FixtureFiles::StageVst3Bundle(
        folder, L"Hanging", std::string(kStepConfig) + "hang=" + Vst3FixtureConfig::StepName(step) + "\n");
    ASSERT_FALSE(binary.empty());
    CServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Send(Utf8(Request(binary))));
    // The module traces its hang as it starts to hang; the server wrote its
    // lines before that. They are read as they come until the last is in.
    auto deadline = std::chrono::steady_clock::now() + E2E::kTimeout;
    auto hanging = [&]() { return Count(ReadTrace(binary), hang) == 1; };
    while (!hanging() && std::chrono::steady_clock::now() < deadline)
        Sleep(20);
    ASSERT_TRUE(hanging()) << "the module never reached its hang";
    Lines expected = LinesUntil(binary, step);
    CScan scan;
    while (WithoutHandles(scan.lines).size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        CScan more = server.Response(ScanHost::Milliseconds(200));
        scan.lines.insert(scan.lines.end(), more.lines.begin(), more.lines.end());
        scan.end = more.end;
    }
    EXPECT_EQ(WithoutHandles(scan.lines), expected);
    EXPECT_EQ(scan.end, ScanHost::EEnd::Timeout);
    server.process.Terminate();
    server.process.WaitExit(E2E::kTimeout);
}

INSTANTIATE_TEST_SUITE_P(E2E, Vst3HangTest, testing::ValuesIn(Vst3FixtureConfig::AllSteps()), StepLabel);

// A fault in any call into the module (DllMain's aside, which the system's
// loader catches itself) leaves a dump and exit code 9, and a module that
// ends the process in any step (DllMain's included) its own exit code, each
// after every line up to that step's.
struct CEndCase {
    bool crash;  // a fault; otherwise ExitProcess with code 5
    EStep step;
};

std::vector<CEndCase> EndCases()
{
    std::vector<CEndCase> cases;
    for (EStep step : Vst3FixtureConfig::AllSteps())
        if (step != EStep::Load && step != EStep::Free)
            cases.push_back({true, step});
    for (EStep step : Vst3FixtureConfig::AllSteps())
        cases.push_back({false, step});
    return cases;
}

void PrintTo(const CEndCase &c, std::ostream *out)
{
    *out << (c.crash ? "crash in " : "exit in ") << Vst3FixtureConfig::StepName(c.step);
}

class Vst3EndTest : public testing::TestWithParam<CEndCase> {};

TEST_P(Vst3EndTest, EveryLineBeforeTheEndArrives)
{
    const CEndCase &c = GetParam();
    std::string step = Vst3FixtureConfig::StepName(c.step);
    CTempFolder folder;
    CTempFolder dumps;
    std::wstring binary = FixtureFiles::StageVst3Bundle(
        folder, L"Ending", std::string(kStepConfig) + (c.crash ? "crash=" + step : "exit=" + step + "\nexitCode=5") + "\n");
    ASSERT_FALSE(binary.empty());
    CServer server;
    ASSERT_TRUE(server.Start(dumps.path));
    CScan scan = server.Scan(Request(binary));
    EXPECT_EQ(scan.end, ScanHost::EEnd::Closed);
    EXPECT_EQ(server.process.WaitExit(E2E::kTimeout), std::optional<uint32_t>(c.crash ? Protocol::kExitCrash : 5));
    EXPECT_EQ(WithoutHandles(scan.lines), LinesUntil(binary, c.step));
    EXPECT_EQ(Count(ReadTrace(binary), c.crash ? "fault " + step : "end 5"), 1u);
    Lines written = DumpFiles(dumps.path);
    if (!c.crash) {
        EXPECT_EQ(written, Lines{});
        return;
    }
    ASSERT_EQ(written.size(), 1u);
    E2E::CDump dump = E2E::ReadDump(dumps / std::wstring(written[0].begin(), written[0].end()));
    ASSERT_TRUE(dump.readable) << dump.problem;
    EXPECT_EQ(dump.exceptionCode, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)) << std::hex << dump.exceptionCode;
}

INSTANTIATE_TEST_SUITE_P(E2E, Vst3EndTest, testing::ValuesIn(EndCases()),
                         [](const testing::TestParamInfo<CEndCase> &info) {
                             return std::string(info.param.crash ? "crash_" : "exit_") +
                                    Vst3FixtureConfig::StepName(info.param.step);
                         });

// ---- Beside VST 2.

const char kAllMidiNo[] =
    "canDo.receiveVstMidiEvent=-1\ncanDo.receiveVstEvents=-1\ncanDo.sendVstMidiEvent=-1\ncanDo.sendVstEvents=-1\n";

// A VST 2 shell kept loaded, then a VST 3 request, which frees it first; VST 2
// requests before and after it are answered byte for byte alike.
TEST(Vst3BesideVst2, KeptShellIsFreedAndVst2AnswersKeepTheirBytes)
{
    CTempFolder folder;
    std::wstring shell = FixtureFiles::Stage(folder, "fx_effect", L"Shell",
                                             "id=0x5348454C\nname=Fixture Shell\ncategory=10\nshell=1A2B3C4D Alpha\n");
    std::wstring effect = FixtureFiles::Stage(folder, "fx_effect", L"Effect", std::string("name=Effect\n") + kAllMidiNo);
    std::wstring binary = FixtureFiles::StageVst3Bundle(folder, L"Beside", kStepConfig);
    ASSERT_FALSE(shell.empty());
    ASSERT_FALSE(effect.empty());
    ASSERT_FALSE(binary.empty());
    CServer server;
    ASSERT_TRUE(server.Start());
    CScan before = server.Scan(effect);
    ASSERT_EQ(before.end, ScanHost::EEnd::Ready);
    CScan kept = server.Scan(shell);
    ASSERT_EQ(kept.end, ScanHost::EEnd::Ready);
    ASSERT_EQ(kept.LogLines().back(), Info("Finished"));
    ASSERT_EQ(Count(kept.LogLines(), Info("Keeping shell library loaded for now...")), 1u);

    CScan vst3 = server.Scan(Request(binary));
    ASSERT_EQ(vst3.end, ScanHost::EEnd::Ready);
    Lines log = WithoutHandles(vst3.LogLines());
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(Lines(log.begin(), log.begin() + 4),
              (Lines{Info("Scanning plugin: '" + Utf8(Request(binary)) + "'"), Info("Freeing cached library..."),
                     Info("Freed"), Info("Loading library...")}));
    EXPECT_EQ(ReadTrace(shell).back(), "detach");
    EXPECT_EQ(ReportOf(vst3)["failure"], "");

    CScan after = server.Scan(effect);
    ASSERT_EQ(after.end, ScanHost::EEnd::Ready);
    EXPECT_EQ(WithoutHandles(after.lines), WithoutHandles(before.lines));
    EXPECT_TRUE(after.parsed) << after.parseError;
    EXPECT_EQ(after.report.plugin.name, "Effect");
}

// A request whose text before "|" names no format is a VST 2 request: a
// path, which fails to load as VST 2 reports it.
TEST(Vst3BesideVst2, UnknownFormatNameIsAVst2Request)
{
    CServer server;
    ASSERT_TRUE(server.Start());
    for (const wchar_t *request : {L"vst|C:\\nowhere.dll", L"VST3|C:\\nowhere.vst3", L"clap-like|x"}) {
        SCOPED_TRACE(Utf8(request));
        CScan scan = server.Scan(request);
        ASSERT_EQ(scan.end, ScanHost::EEnd::Ready);
        ASSERT_TRUE(scan.parsed) << scan.parseError;
        Lines log = scan.LogLines();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0], Info("Scanning plugin: '" + Utf8(request) + "'"));
        EXPECT_EQ(log[1], Info("Loading library..."));
        EXPECT_EQ(log[2].compare(0, 6 + strlen(Protocol::kLoadFailed), std::string("error:") + Protocol::kLoadFailed), 0)
            << log[2];
        EXPECT_EQ(scan.report.plugin.id, "00000000");
    }
}

// What the module changes in the process is put back and said, as for VST 2.
TEST(Vst3Scan, ChangedCurrentDirectoryIsPutBackAndSaid)
{
    CTempFolder folder;
    CTempFolder elsewhere;
    std::string config = std::string(kStepConfig) + "chdir=" + FixtureFiles::ConfigText(elsewhere.path) + "\n";
    std::wstring binary = FixtureFiles::StageVst3Bundle(folder, L"Wanderer", config);
    ASSERT_FALSE(binary.empty());
    CServer server;
    ASSERT_TRUE(server.Start());
    wchar_t current[MAX_PATH];
    DWORD length = GetCurrentDirectoryW(MAX_PATH, current);
    std::string own = Utf8(std::wstring(current, length));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CScan scan = server.Scan(Request(binary));
        ASSERT_EQ(scan.end, ScanHost::EEnd::Ready);
        Lines log = scan.LogLines();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], Info("Finished"));
        EXPECT_EQ(log.back(), "warn:Plug-in changed the current directory from '" + own + "' to '" +
                                  Utf8(elsewhere.path) + "'; restored");
    }
}

}  // namespace
