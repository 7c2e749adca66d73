// Folders that mix 32-bit and 64-bit plug-ins, scanned through the real
// client: each module goes to the server of its own machine (the fixtures'
// traces name the program that loaded them), a module for a machine no
// server loads is never loaded, a server that cannot be started costs only
// its own platform's modules, and the not-x86 entries of older catalogues are
// scanned again.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "host/catalogue/plan.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/client_run.h"
#include "tests/support/module_image.h"

using FixtureFiles::CTempFolder;
using FixtureFiles::ReadTrace;
using FixtureFiles::Stage;
using ScanHost::FromUtf8;
using ScanHost::ToUtf8;
using namespace ClientRun;

namespace {

const std::string kX86 = Protocol::kPlatformX86;
const std::string kX64 = Protocol::kPlatformX64;

std::string ServerName(const std::string &platform)
{
    return std::string(Protocol::kServerName) + "-" + platform + ".exe";
}

// The program that loaded a fixture, as its trace says ("process ...").
std::vector<std::string> LoadedBy(const std::wstring &dll)
{
    std::vector<std::string> programs;
    for (const std::string &line : ReadTrace(dll))
        if (line.compare(0, 8, "process ") == 0)
            programs.push_back(line.substr(8));
    return programs;
}

// Changes a module's fingerprint: bytes added past its image, which the
// loader does not read.
bool Grow(const std::wstring &dll)
{
    std::string bytes;
    return FixtureFiles::ReadFileBytes(dll, &bytes) && FixtureFiles::WriteFileBytes(dll, bytes + std::string(512, '\0'));
}

// The access violation texts of a crash in a process of the platform.
std::string NullWrite(const std::string &platform)
{
    return "access violation writing " + std::string(platform == kX64 ? "0x0000000000000000" : "0x00000000");
}

class MixedTest : public CClientTest {
protected:
    // The client finds the server of its own platform beside it; the 64-bit
    // client's build puts the 32-bit server there too, and the 32-bit client
    // is told where the 64-bit one is, unless more names another.
    std::vector<std::wstring> Arguments(std::vector<std::wstring> more) const
    {
        if (FixtureFiles::BuildPlatform() == kX86 && std::find(more.begin(), more.end(), L"--server-x64") == more.end())
            more.insert(more.begin(), {L"--server-x64", FixtureFiles::ServerExe(kX64)});
        return CClientTest::Arguments(L"20", more);
    }

    std::wstring StageFor(const std::string &platform, const std::string &variant, const std::wstring &name,
                          const std::string &config)
    {
        std::wstring dll = Stage(plugins, platform, variant, name, config);
        EXPECT_FALSE(dll.empty()) << ToUtf8(name);
        return dll;
    }

};

struct CPlatformCase {
    const char *name;
    std::string platform;
    const char *variant;
    const char *config;
    const char *outcome;
    const char *message;  // a part the message holds
    bool loaded = true;   // false: its file alone decides, and no server loads it
};

const char kShell[] = "category=10\nshell=0000000A Alpha\nshell=0000000B Beta\nshell=0000000C Gamma\n"
                      "crash=entry\nonly=0000000B\ntraceProcess=1\n";

const CPlatformCase kPlatformCases[] = {
    {"Old Reverb", kX86, "fx_effect", "name=Old Reverb\ntraceProcess=1\n", "ok", "1 plug-in"},
    {"New Reverb", kX64, "fx_effect", "name=New Reverb\ntraceProcess=1\n", "ok", "1 plug-in"},
    {"Old Bundle", kX86, "fx_effect", kShell, "ok", "shell of 3 plug-ins, 1 failed"},
    {"New Bundle", kX64, "fx_effect", kShell, "ok", "shell of 3 plug-ins, 1 failed"},
    {"Old Crasher", kX86, "fx_effect", "crash=query\ntraceProcess=1\n", "crash", "crashed in the entry point"},
    {"New Crasher", kX64, "fx_effect", "crash=query\ntraceProcess=1\n", "crash", "crashed in the entry point"},
    {"New Helper", kX64, "fx_noentry", "traceProcess=1\n", "not-a-plugin", "Entry point not found", false},
};

TEST_F(MixedTest, EachModuleGoesToTheServerOfItsOwnMachine)
{
    std::map<std::string, std::wstring> dlls;
    for (const CPlatformCase &c : kPlatformCases)
        dlls[c.name] = StageFor(c.platform, c.variant, FromUtf8(c.name), c.config);
    // A 64-bit module that claims to be for ARM64.
    std::wstring arm = StageFor(kX64, "fx_effect", L"Arm Reverb", "traceProcess=1\n");
    ASSERT_TRUE(ModuleImage::SetMachine(arm, IMAGE_FILE_MACHINE_ARM64));

    CRun run = RunClient(Arguments({L"--jobs", L"2", plugins.path}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(1)) << run.output;
    Json document = ReadCatalogue(catalogue);
    ASSERT_TRUE(document.is_object()) << run.output;
    EXPECT_EQ(document["version"], 4);
    std::map<std::string, Json> modules = ByName(document);
    EXPECT_EQ(modules.size(), std::size(kPlatformCases) + 1) << run.output;

    for (const CPlatformCase &c : kPlatformCases) {
        SCOPED_TRACE(c.name);
        const Json &module = modules[std::string(c.name) + ".dll"];
        ASSERT_TRUE(module.is_object()) << run.output;
        EXPECT_EQ(module.value("outcome", ""), c.outcome) << module.dump();
        EXPECT_NE(module.value("message", "").find(c.message), std::string::npos) << module.dump();
        // Loaded by its own machine's server alone, more than once when a
        // crash in a used server was tried again in a fresh one.
        std::vector<std::string> loaders = LoadedBy(dlls[c.name]);
        EXPECT_EQ(loaders.empty(), !c.loaded);
        for (const std::string &loader : loaders)
            EXPECT_EQ(loader, ServerName(c.platform));
        for (const Json &plugin : module.value("plugins", Json::array()))
            EXPECT_EQ(plugin.value("platform", ""), c.platform) << plugin.dump();
        if (std::string(c.outcome) == "crash") {
            std::string dump = module.value("dump", "");
            std::string prefix = std::string(Protocol::kServerName) + "-" + c.platform + "-";
            EXPECT_EQ(dump.compare(dump.find_last_of('\\') + 1, prefix.size(), prefix), 0) << dump;
            EXPECT_EQ(module.value("exception", ""), NullWrite(c.platform)) << module.dump();
        }
    }
    // A shell's crashing plug-in is its own, on its own machine's server.
    for (const char *shell : {"Old Bundle.dll", "New Bundle.dll"}) {
        SCOPED_TRACE(shell);
        const Json &plugins = modules[shell]["plugins"];
        ASSERT_EQ(plugins.size(), 3u);
        EXPECT_EQ(plugins[1].value("outcome", ""), "crash");
        EXPECT_EQ(plugins[0].value("name", ""), "Alpha");
        EXPECT_EQ(plugins[2].value("name", ""), "Gamma");
    }
    // The module for ARM64 was never loaded.
    const Json &armEntry = modules["Arm Reverb.dll"];
    EXPECT_EQ(armEntry.value("outcome", ""), "unsupported-machine") << armEntry.dump();
    EXPECT_EQ(armEntry.value("message", ""), "a module for ARM64, which no scan server loads");
    EXPECT_TRUE(ReadTrace(arm).empty());
    EXPECT_NE(run.output.find("  unsupported-machine 1\n"), std::string::npos) << run.output;
    // The plug-ins found, by the platform whose server scanned them.
    EXPECT_NE(run.output.find("8 modules, 6 plug-ins: 3 x64, 3 x86 ("), std::string::npos) << run.output;
}

struct CMissingCase {
    const char *label;
    std::string missing;   // the platform whose server is missing
    const wchar_t *option; // the option that names it
};

void PrintTo(const CMissingCase &c, std::ostream *out)
{
    *out << c.label;
}

class MissingServerTest : public MixedTest, public testing::WithParamInterface<CMissingCase> {};

// The modules of the platform whose server is missing are left unscanned: an
// earlier entry stays, a new module gets none, the closing table says how
// many and why, and the exit code is 3; the other platform's modules are
// scanned as usual.
TEST_P(MissingServerTest, CostsOnlyItsOwnPlatformsModules)
{
    const CMissingCase &c = GetParam();
    const std::string &present = c.missing == kX86 ? kX64 : kX86;
    std::wstring kept = StageFor(c.missing, "fx_effect", L"kept", "name=Kept\n");
    std::wstring other = StageFor(present, "fx_effect", L"other", "name=Other\n");
    CRun first = RunClient(Arguments({plugins.path}));
    ASSERT_EQ(first.exitCode, std::optional<unsigned long>(0)) << first.output;
    const Json earlier = ByName(ReadCatalogue(catalogue))["kept.dll"];
    ASSERT_EQ(earlier.value("outcome", ""), "ok") << earlier.dump();

    // Both changed since (the names they give tell the scans apart), and a
    // new one beside them.
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(plugins / L"kept.cfg", "name=Kept Again\n"));
    ASSERT_TRUE(Grow(kept));
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(plugins / L"other.cfg", "name=Other Again\n"));
    ASSERT_TRUE(Grow(other));
    std::wstring added = StageFor(c.missing, "fx_effect", L"added", "name=Added\n");

    const std::wstring missing = work / L"gone.exe";
    CRun second = RunClient(Arguments({c.option, missing, plugins.path}));
    EXPECT_EQ(second.exitCode, std::optional<unsigned long>(3)) << second.output;
    std::string says = "2 " + c.missing + " modules: the " + c.missing + " scan server is missing: " + ToUtf8(missing);
    EXPECT_NE(second.output.find("Not scanned"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find(says), std::string::npos) << second.output;
    std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
    EXPECT_EQ(modules["kept.dll"], earlier);
    EXPECT_EQ(modules.count("added.dll"), 0u);
    EXPECT_EQ(modules["other.dll"]["plugins"][0].value("name", ""), "Other Again");
    EXPECT_EQ(ReadTrace(added), std::vector<std::string>{});

    // With the server back, what was left is scanned.
    CRun third = RunClient(Arguments({plugins.path}));
    EXPECT_EQ(third.exitCode, std::optional<unsigned long>(0)) << third.output;
    modules = ByName(ReadCatalogue(catalogue));
    EXPECT_EQ(modules["kept.dll"]["plugins"][0].value("name", ""), "Kept Again");
    EXPECT_EQ(modules["added.dll"]["plugins"][0].value("name", ""), "Added");
}

INSTANTIATE_TEST_SUITE_P(Mixed, MissingServerTest,
                         testing::Values(CMissingCase{"X64", kX64, L"--server-x64"},
                                         // The option of earlier command lines names the 32-bit server.
                                         CMissingCase{"X86", kX86, L"--server"}),
                         [](const testing::TestParamInfo<CMissingCase> &info) { return info.param.label; });

// A catalogue of version 2 called every 64-bit module not-x86, and its
// plug-in entries have no platform: such modules are scanned now, the
// others kept, and the catalogue is written as version 3 with every plug-in's
// platform.
TEST_F(MixedTest, NotX86EntriesOfAnOlderCatalogueAreScannedAgain)
{
    std::wstring wide = StageFor(kX64, "fx_effect", L"wide", "name=Wide\n");
    std::wstring narrow = StageFor(kX86, "fx_effect", L"narrow", "name=Narrow\n");
    std::optional<ScanHost::CFingerprint> wideFile = ScanHost::ReadFingerprint(wide);
    std::optional<ScanHost::CFingerprint> narrowFile = ScanHost::ReadFingerprint(narrow);
    ASSERT_TRUE(wideFile && narrowFile);
    Json old = {{"format", "quenmoor-catalogue"},
                {"version", 2},
                {"modules",
                 {{{"path", ToUtf8(narrow)},
                   {"size", narrowFile->size},
                   {"modified", narrowFile->modified},
                   {"scanned", "2026-01-02T03:04:05Z"},
                   {"outcome", "ok"},
                   {"message", "1 plug-in"},
                   {"plugins",
                    {{{"id", "4E415252"}, {"name", "Narrow"}, {"vendor", ""}, {"product", ""}, {"version", ""},
                      {"numInputs", 2}, {"numOutputs", 2}, {"wantsMidi", false}, {"sendsMidi", false},
                      {"audio64", false}, {"category", 1}, {"synthEdit", false}}}}},
                  {{"path", ToUtf8(wide)},
                   {"size", wideFile->size},
                   {"modified", wideFile->modified},
                   {"scanned", "2026-01-02T03:04:05Z"},
                   {"outcome", "not-x86"},
                   {"message", "a module for x64, not x86"}}}}};
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(catalogue, old.dump(2)));

    CRun run = RunClient(Arguments({plugins.path}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(0)) << run.output;
    EXPECT_NE(run.output.find("1 to scan"), std::string::npos) << run.output;
    Json document = ReadCatalogue(catalogue);
    EXPECT_EQ(document["version"], 4);
    std::map<std::string, Json> modules = ByName(document);
    EXPECT_EQ(modules["wide.dll"].value("outcome", ""), "ok") << modules["wide.dll"].dump();
    EXPECT_EQ(modules["wide.dll"]["plugins"][0].value("platform", ""), kX64);
    EXPECT_EQ(modules["narrow.dll"].value("scanned", ""), "2026-01-02T03:04:05Z");
    EXPECT_EQ(modules["narrow.dll"]["plugins"][0].value("platform", ""), kX86);
    EXPECT_TRUE(ReadTrace(narrow).empty());
}

}  // namespace
