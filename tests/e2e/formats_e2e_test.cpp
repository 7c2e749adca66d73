// VST 3 and CLAP modules beside VST 2 ones, scanned through the real client:
// one folder of every layout (bundles of both machines and of one ARM64
// binary, a single-file module, a bundle without a binary, CLAP modules of
// both machines) where each module gets its outcome and entries and an
// unchanged second run scans nothing; and a module of either format that
// crashes, hangs, ends the server or shows a window.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "host/text/utf8.h"
#include "protocol/protocol.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/client_run.h"
#include "tests/support/module_image.h"

using FixtureFiles::CTempFolder;
using FixtureFiles::ReadTrace;
using ScanHost::FromUtf8;
using ScanHost::ToUtf8;
using namespace ClientRun;

namespace {

const std::string kX86 = Protocol::kPlatformX86;
const std::string kX64 = Protocol::kPlatformX64;

// A VST 3 module of an instrument, an effect and their controller.
const char kVst3[] = "class=6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6C Audio Module Class\nname=Strings\nvendor=Salt\n"
                     "version=2.1.0\nsdkVersion=VST 3.7.9\nsubCategories=Instrument|Synth\naudioOut=2\neventIn=1\n"
                     "class=6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6D Audio Module Class\nname=Ensemble\nvendor=Salt\n"
                     "version=2.1.0\nsubCategories=Fx\naudioIn=2\naudioOut=2\n"
                     "class=6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6E Component Controller Class\nname=Controller\n";
// A CLAP module of an effect and an instrument.
const char kClap[] = "plugin=com.heath.echo\nname=Echo\nvendor=Heath\nversion=1.3\ndescription=An echo\n"
                     "features=audio-effect;stereo\naudioIn=2\naudioOut=2\n"
                     "plugin=com.heath.pluck\nname=Pluck\nvendor=Heath\nfeatures=instrument\naudioOut=2\n"
                     "noteIn=clap,midi\n";

// The catalogue's modules by full path.
std::map<std::string, Json> ByPath(const Json &catalogue)
{
    std::map<std::string, Json> modules;
    if (catalogue.is_object() && catalogue.contains("modules"))
        for (const Json &module : catalogue["modules"])
            modules[module.value("path", "")] = module;
    return modules;
}

class FormatsTest : public CClientTest {
protected:
    // The 32-bit client is told where the 64-bit server is.
    std::vector<std::wstring> Arguments(std::vector<std::wstring> more) const
    {
        // When the tests are built for x86, the client is told where the 64-bit server is, so the
        // x64 bundle binary and the x64 CLAP module below can be scanned.
        if (FixtureFiles::BuildPlatform() == kX86)
            more.insert(more.begin(), {L"--server-x64", FixtureFiles::ServerExe(kX64)});
        // The base class builds the rest of the command line from "20" and these arguments, with
        // the server option placed ahead of the caller's.
        return CClientTest::Arguments(L"20", more);
    }
};

}  // namespace

// Eight modules are expected: Plain, the two binaries of Both.vst3, the ARM64 one, Single, Empty
// and the two CLAP modules; x64 names a file that the move below takes away.
TEST_F(FormatsTest, AMixedFolderGivesEveryModuleItsOutcomeAndEntries)
{
    const std::wstring vst2 = FixtureFiles::Stage(plugins, "fx_effect", L"Plain", "name=Plain\n");
    const std::wstring both86 = FixtureFiles::StageVst3Bundle(plugins, L"Both", kVst3, kX86);
    // Staged under the same name, both binaries land in one Both.vst3 bundle, so both cases expect
    // that bundle path.
    const std::wstring both64 = FixtureFiles::StageVst3Bundle(plugins, L"Both", kVst3, kX64);
    // The lying moduleinfo.json is written beside the x64 binary's bundle; the warning checks
    // further down expect it to be reported on both of the bundle's binaries.
    ASSERT_TRUE(FixtureFiles::WriteModuleInfo(FixtureFiles::Vst3BundleOf(both64), kVst3,
                                              FixtureFiles::EModuleInfo::Lying));
    // A bundle of one ARM64 binary: a 64-bit one that says so, in its folder.
    const std::wstring x64 = FixtureFiles::StageVst3Bundle(plugins, L"Arm", kVst3, kX64);
    const std::wstring armFolder = plugins / L"Arm.vst3\\Contents\\arm64-win";
    // Renaming the architecture folder moves the binary, so from here on it exists only at arm.
    ASSERT_TRUE(MoveFileW((plugins / L"Arm.vst3\\Contents\\x86_64-win").c_str(), armFolder.c_str()));
    const std::wstring arm = armFolder + L"\\Arm.vst3";
    // Only the header's machine field changes; the code stays x64, so a load would be wrongly
    // allowed unless the machine is read from the file first.
    ASSERT_TRUE(ModuleImage::SetMachine(arm, IMAGE_FILE_MACHINE_ARM64));
    const std::wstring single = FixtureFiles::StageVst3File(plugins, L"Single", kVst3, kX64);
    const std::wstring empty = plugins / L"Empty.vst3";
    // A bundle folder with no Contents at all; it is not in the emptiness check below, because
    // this assertion already covers it.
    ASSERT_TRUE(CreateDirectoryW(empty.c_str(), nullptr));
    const std::wstring clap86 = FixtureFiles::StageClap(plugins, kX86, "fx_clap", L"Old Echo", kClap);
    const std::wstring clap64 = FixtureFiles::StageClap(plugins, kX64, "fx_clap", L"New Echo", kClap);
    // The staging helpers return an empty path when they fail.
    for (const std::wstring &path : {vst2, both86, both64, x64, single, clap86, clap64})
        ASSERT_FALSE(path.empty());

    CRun run = RunClient(Arguments({L"--jobs", L"2", plugins.path}));
    // Exit code 0 is expected even though the ARM64 and empty bundles are not ok; the misbehaving
    // modules in the next test give 1.
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(0)) << run.output;
    const Json document = ReadCatalogue(catalogue);
    ASSERT_TRUE(document.is_object()) << run.output;
    std::map<std::string, Json> modules = ByPath(document);
    EXPECT_EQ(modules.size(), 8u) << run.output;

    // platform is left empty where a module lists no plug-ins, and bundle is empty for modules
    // that are not inside a bundle.
    struct {
        std::wstring path;
        const char *format, *outcome, *message, *platform;
        std::wstring bundle;
    } cases[] = {
        {vst2, "vst2", "ok", "1 plug-in", Protocol::kBuildPlatformName, L""},
        {both86, "vst3", "ok", "2 plug-ins", "x86", plugins / L"Both.vst3"},
        {both64, "vst3", "ok", "2 plug-ins", "x64", plugins / L"Both.vst3"},
        {arm, "vst3", "unsupported-machine", "a module for ARM64", "", plugins / L"Arm.vst3"},
        {single, "vst3", "ok", "2 plug-ins", "x64", L""},
        {empty, "vst3", "not-a-plugin", "a VST 3 bundle without a Windows binary", "", empty},
        {clap86, "clap", "ok", "2 plug-ins", "x86", L""},
        {clap64, "clap", "ok", "2 plug-ins", "x64", L""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(ToUtf8(c.path));
        // A missing path makes operator[] insert a null, which the next assertion catches.
        const Json &module = modules[ToUtf8(c.path)];
        ASSERT_TRUE(module.is_object()) << run.output;
        EXPECT_EQ(module.value("format", ""), c.format);
        EXPECT_EQ(module.value("outcome", ""), c.outcome) << module.dump();
        // The expected message only has to appear somewhere within the module's message.
        EXPECT_NE(module.value("message", "").find(c.message), std::string::npos) << module.dump();
        EXPECT_EQ(module.value("bundle", ""), ToUtf8(c.bundle));
        // For modules without plug-ins the loop is empty, so their blank platform is never
        // compared.
        for (const Json &plugin : module.value("plugins", Json::array())) {
            EXPECT_EQ(plugin.value("format", ""), c.format) << plugin.dump();
            EXPECT_EQ(plugin.value("platform", ""), c.platform) << plugin.dump();
        }
    }
    // The loaded factory's answer, whatever moduleinfo.json says.
    const Json &strings = modules[ToUtf8(both64)]["plugins"][0];
    EXPECT_EQ(strings["id"], "6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6C");
    EXPECT_EQ(strings["name"], "Strings");
    EXPECT_EQ(strings["version"], "2.1.0");
    EXPECT_EQ(strings["subCategories"], Json::array({"Instrument", "Synth"}));
    EXPECT_EQ(strings["instrument"], true);
    EXPECT_EQ(strings["numOutputs"], 2);
    // kVst3 gives Strings eventIn=1, and Ensemble none.
    EXPECT_EQ(strings["wantsMidi"], true);
    EXPECT_EQ(modules[ToUtf8(both64)]["plugins"][1]["instrument"], false);
    // The lying moduleinfo.json: a warning for each difference, on each
    // binary of the bundle.
    for (const std::wstring &binary : {both86, both64}) {
        // The warnings array is dumped to one string, so a single find searches every warning.
        const std::string warnings = modules[ToUtf8(binary)].value("warnings", Json::array()).dump();
        EXPECT_NE(warnings.find(std::string("lists the class ") + FixtureFiles::kLyingExtraCid), std::string::npos)
            << warnings;
        EXPECT_NE(warnings.find(FixtureFiles::kLyingName), std::string::npos) << warnings;
    }
    // The controller class is not a plug-in entry; it appears only here, as its category and name.
    EXPECT_EQ(modules[ToUtf8(both64)]["otherClasses"], Json::array({"Component Controller Class: Controller"}));
    // Pluck is the second plugin block of kClap, and its noteIn line goes with wantsMidi being
    // true.
    const Json &pluck = modules[ToUtf8(clap64)]["plugins"][1];
    EXPECT_EQ(pluck["id"], "com.heath.pluck");
    EXPECT_EQ(pluck["instrument"], true);
    EXPECT_EQ(pluck["wantsMidi"], true);
    EXPECT_EQ(modules[ToUtf8(clap64)]["plugins"][0]["features"], Json::array({"audio-effect", "stereo"}));
    // Never loaded: the ARM64 binary.
    EXPECT_TRUE(ReadTrace(arm).empty());
    // The counts are 1 from Plain; 2 each from both86, both64 and single, giving 6; and 2 each
    // from the two CLAP modules, giving 4. The controller and the unloaded modules add nothing.
    EXPECT_NE(run.output.find("Plug-ins by format: 1 vst2, 6 vst3, 4 clap"), std::string::npos) << run.output;

    // Nothing has changed on disk, so all 8 catalogue entries, the failed ones included, are kept
    // without a scan.
    CRun again = RunClient(Arguments({plugins.path}));
    EXPECT_EQ(again.exitCode, std::optional<unsigned long>(0)) << again.output;
    EXPECT_NE(again.output.find("8 modules found, 0 to scan"), std::string::npos) << again.output;
}

// A module of either format that misbehaves in one of its steps: the outcome
// and the step in the message's words.
TEST_F(FormatsTest, AModuleOfEitherFormatThatMisbehavesGetsItsOutcome)
{
    struct {
        const char *format;
        const wchar_t *name;
        std::string config;
        const char *outcome, *message;
    } cases[] = {
        {"vst3", L"Crash3", std::string(kVst3) + "crash=create\n", "crash",
         "crashed while the component was being created"},
        {"vst3", L"Hang3", std::string(kVst3) + "hang=initialize\n", "hang",
         "while the component was being initialised"},
        {"vst3", L"Exit3", std::string(kVst3) + "exit=factoryinfo\nexitCode=3\n", "exit",
         "ended the server process while the factory information was read (exit code 3)"},
        {"vst3", L"Window3", std::string(kVst3) + "window=buses\nwindowTitle=Licence\n", "dialog",
         "showed a window while the buses were read"},
        {"clap", L"CrashC", std::string(kClap) + "crash=plugininit\n", "crash",
         "crashed while the plug-in was being initialised"},
        {"clap", L"HangC", std::string(kClap) + "hang=count\n", "hang", "while the plug-ins were counted"},
        {"clap", L"ExitC", std::string(kClap) + "exit=init\nexitCode=3\n", "exit",
         "ended the server process in clap_entry.init (exit code 3)"},
        {"clap", L"WindowC", std::string(kClap) + "window=descriptor\nwindowTitle=Licence\n", "dialog",
         "showed a window while a plug-in's descriptor was read"},
    };
    std::map<std::string, std::string> paths;
    for (const auto &c : cases) {
        // VST 3 cases are staged as single-file modules, and CLAP cases with the platform-less
        // overload of StageClap.
        std::wstring path = std::string(c.format) == "vst3" ? FixtureFiles::StageVst3File(plugins, c.name, c.config)
                                                            : FixtureFiles::StageClap(plugins, "fx_clap", c.name,
                                                                                      c.config);
        ASSERT_FALSE(path.empty());
        // The map is keyed by the UTF-8 name, so each case can find the catalogue entry for its
        // own path later.
        paths[ToUtf8(c.name)] = ToUtf8(path);
    }

    // This calls the base class directly, so unlike the first test no server option is added.
    CRun run = RunClient(CClientTest::Arguments(L"10", {L"--jobs", L"2", plugins.path}));
    // The failed modules make the run end with 1.
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(1)) << run.output;
    std::map<std::string, Json> modules = ByPath(ReadCatalogue(catalogue));
    for (const auto &c : cases) {
        SCOPED_TRACE(ToUtf8(c.name));
        const Json &module = modules[paths[ToUtf8(c.name)]];
        ASSERT_TRUE(module.is_object()) << run.output;
        EXPECT_EQ(module.value("format", ""), c.format);
        EXPECT_EQ(module.value("outcome", ""), c.outcome) << module.dump();
        EXPECT_NE(module.value("message", "").find(c.message), std::string::npos) << module.dump();
        if (std::string(c.outcome) == "crash") {
            // A crash must also record a dump path; the other outcomes are not checked for one.
            EXPECT_FALSE(module.value("dump", "").empty()) << module.dump();
        }
    }
}
