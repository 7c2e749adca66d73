// End-to-end runs of quenmoor-scan, started through pipes as a host or a
// shell starts it: a folder of plug-ins that crash, hang, show dialogs and
// end the process is catalogued whole; a second run scans nothing; a killed
// run loses only what was in flight; a crash names its exception and the
// module it happened in; dumps no entry names are cleared; bad input of every
// kind gets its message and exit code; Ctrl-C cancels a run with --events,
// ending the server in flight and keeping what was finished.
#include <gtest/gtest.h>
#include <windows.h>

#include <shlobj.h>
#include <tlhelp32.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/text/utf8.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/build_platform.h"
#include "tests/support/client_run.h"
#include "tests/support/module_image.h"

using FixtureFiles::BuildPlatform;
using FixtureFiles::CTempFolder;
using FixtureFiles::ReadTrace;
using FixtureFiles::Stage;
using ScanHost::CHandle;
using ScanHost::FromUtf8;
using ScanHost::ToUtf8;
using namespace ClientRun;

namespace {

// A short hang timeout keeps the hanging cases quick.
const std::wstring kTimeout = L"5";

// Moves a file's last-write time on by a second.
bool Touch(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    FILETIME written;
    bool ok = GetFileTime(file, nullptr, nullptr, &written);
    ULARGE_INTEGER time{{written.dwLowDateTime, written.dwHighDateTime}};
    time.QuadPart += 10000000;
    written.dwLowDateTime = time.LowPart;
    written.dwHighDateTime = time.HighPart;
    ok = ok && SetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
    return ok;
}

struct CModuleCase {
    const char *name;
    const char *variant;
    const char *config;
    const char *outcome;
    const char *stage;    // empty: no stage
    const char *message;  // a part the message holds
    const char *traced;   // a trace line the fixture wrote at most twice (once, and once in a fresh server)
    uint16_t machine = 0; // the machine the copy claims to be for; 0: the fixture's own
};

const CModuleCase kMixed[] = {
    {"good", "fx_effect", "name=Good\n", "ok", "", "1 plug-in", nullptr},
    {"crash-entry", "fx_effect", "crash=entry\n", "crash", "entry point", "crashed in the entry point or a query (exit code 9)",
     "fault entry"},
    {"crash-query", "fx_effect", "crash=query\n", "crash", "entry point", "crashed", "fault query"},
    {"crash-close", "fx_effect", "crash=close\nname=Survivor\n", "ok", "", "1 plug-in", nullptr},
    {"hang-entry", "fx_effect", "hang=entry\n", "hang", "entry point", "no answer for 5 s", "hang entry"},
    {"hang-query", "fx_effect", "hang=query\n", "hang", "entry point", "no answer for 5 s", "hang query"},
    {"nag", "fx_effect", "messageBox=Unregistered copy\nmessageBoxTitle=Licence\n", "dialog", "entry point",
     "\"Licence\": Unregistered copy", "message box"},
    {"exit-process", "fx_effect", "end=exitprocess\nexitCode=5\n", "exit", "entry point", "(exit code 5)", "end 5"},
    {"exit-zero", "fx_effect", "end=exit\nexitCode=0\n", "exit", "entry point", "(exit code 0)", "end 0"},
    {"abort", "fx_effect", "crash=entry\nfault=abort\n", "crash", "entry point", "crashed", "fault entry"},
    {"stack-overflow", "fx_effect", "crash=entry\nfault=stack\n", "crash", "entry point", "crashed", "fault entry"},
    {"shell", "fx_effect",
     "category=10\nshell=0000000A Alpha\nshell=0000000B Beta\nshell=0000000C Gamma\ncrash=entry\nonly=0000000B\n",
     "ok", "", "shell of 3 plug-ins, 1 failed", nullptr},
    {"no-entry", "fx_noentry", "", "not-a-plugin", "", "Entry point not found", nullptr},
    {"arm", "fx_effect", "", "unsupported-machine", "", "a module for ARM64, which no scan server loads", nullptr,
     0xAA64},
    {"needs-dependency", "fx_needsdependency", "", "missing-dependency", "",
     "needs fx_dependency.dll (not found), wanted by needs-dependency.dll", nullptr},
};

class ClientTest : public CClientTest {
protected:
    std::vector<std::wstring> Arguments(const std::vector<std::wstring> &more) const
    {
        return CClientTest::Arguments(kTimeout, more);
    }
};

TEST_F(ClientTest, AFolderOfMisbehavingPluginsIsCataloguedWhole)
{
    std::map<std::string, std::wstring> dlls;
    for (const CModuleCase &c : kMixed) {
        dlls[c.name] = Stage(plugins, c.variant, FromUtf8(c.name), c.config);
        if (c.machine) {
            ASSERT_TRUE(ModuleImage::SetMachine(dlls[c.name], c.machine));
        }
    }
    CRun run = RunClient(Arguments({L"--jobs", L"2", plugins.path}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(1)) << run.output;

    Json document = ReadCatalogue(catalogue);
    ASSERT_TRUE(document.is_object()) << run.output;
    EXPECT_EQ(document["format"], "quenmoor-catalogue");
    EXPECT_EQ(document["version"], 4);
    std::map<std::string, Json> modules = ByName(document);
    EXPECT_EQ(modules.size(), std::size(kMixed));
    for (const CModuleCase &c : kMixed) {
        SCOPED_TRACE(c.name);
        const Json &module = modules[std::string(c.name) + ".dll"];
        ASSERT_TRUE(module.is_object());
        EXPECT_EQ(module.value("outcome", ""), c.outcome) << module.dump();
        EXPECT_EQ(module.value("stage", ""), c.stage);
        EXPECT_NE(module.value("message", "").find(c.message), std::string::npos) << module.dump();
        if (std::string(c.outcome) == "crash") {
            EXPECT_EQ(module.value("exitCode", 0), 9);
            EXPECT_FALSE(module.value("dump", "").empty()) << module.dump();
        }
        // Every failure is in the closing table with its reason.
        std::string table = run.output.substr(std::min(run.output.find("Failures:\n"), run.output.size()));
        bool listed = table.find(ToUtf8(dlls[c.name]) + ": " + module.value("message", "")) != std::string::npos;
        const std::string outcome = c.outcome;
        EXPECT_EQ(listed, outcome != "ok" && outcome != "not-a-plugin" && outcome != "unsupported-machine") << table;
        // A failing module was scanned once, and once more only when the
        // server had served another module first.
        if (c.traced) {
            size_t times = Count(ReadTrace(dlls[c.name]), c.traced);
            EXPECT_GE(times, 1u);
            EXPECT_LE(times, 2u);
        }
    }

    const Json &shell = modules["shell.dll"];
    ASSERT_EQ(shell["plugins"].size(), 3u);
    EXPECT_EQ(shell["plugins"][0]["name"], "Alpha");
    EXPECT_EQ(shell["plugins"][0]["shellId"], "0000000A");
    EXPECT_FALSE(shell["plugins"][0].contains("outcome"));
    EXPECT_EQ(shell["plugins"][1]["outcome"], "crash");
    EXPECT_EQ(shell["plugins"][1]["stage"], "entry point");
    EXPECT_EQ(shell["plugins"][2]["name"], "Gamma");
    EXPECT_FALSE(shell["plugins"][2].contains("outcome"));
    EXPECT_EQ(modules["good.dll"]["plugins"][0]["name"], "Good");
    EXPECT_EQ(modules["good.dll"]["plugins"][0]["platform"], TEST_PLATFORM);
    EXPECT_EQ(shell["plugins"][1]["platform"], TEST_PLATFORM);
    EXPECT_EQ(modules["crash-close.dll"]["plugins"][0]["name"], "Survivor");
    EXPECT_NE(run.output.find("Catalogue: " + ToUtf8(catalogue)), std::string::npos) << run.output;
}

// Crashes of each kind, in the plug-in's own code and in the faulter DLL it
// loads from its folder (faultIn=). An abort, also the one that ends an
// uncaught C++ exception of a MinGW-built plug-in, is dumped at the server's
// abort handler, so it names no place.
struct CCrashPlaceCase {
    const char *name;
    const char *config;
    const char *exception;
    const char *module;  // the file the faulting instruction lies in; null: no place
};

const CCrashPlaceCase kCrashPlaces[] = {
    {"own-write", "crash=entry\n", "access violation writing " TEST_NULL_ADDRESS, "own-write.dll"},
    {"own-read", "crash=entry\nfault=read\n", "access violation reading " TEST_WILD_ADDRESS, "own-read.dll"},
    {"own-divide", "crash=entry\nfault=divide\n", "integer division by zero", "own-divide.dll"},
    {"own-illegal", "crash=entry\nfault=illegal\n", "illegal instruction", "own-illegal.dll"},
    {"own-breakpoint", "crash=entry\nfault=breakpoint\n", "breakpoint", "own-breakpoint.dll"},
    {"own-stack", "crash=entry\nfault=stack\n", "stack overflow", "own-stack.dll"},
    {"own-query", "crash=query\nfault=read\n", "access violation reading " TEST_WILD_ADDRESS, "own-query.dll"},
    {"own-thread", "crash=thread\n", "access violation writing " TEST_NULL_ADDRESS, "own-thread.dll"},
    {"in-write", "crash=entry\nfaultIn=fx_faulter.dll\n", "access violation writing " TEST_NULL_ADDRESS, "fx_faulter.dll"},
    {"in-read", "crash=entry\nfault=read\nfaultIn=fx_faulter.dll\n", "access violation reading " TEST_WILD_ADDRESS,
     "fx_faulter.dll"},
    {"in-divide", "crash=entry\nfault=divide\nfaultIn=fx_faulter.dll\n", "integer division by zero",
     "fx_faulter.dll"},
    {"in-illegal", "crash=entry\nfault=illegal\nfaultIn=fx_faulter.dll\n", "illegal instruction", "fx_faulter.dll"},
    {"in-breakpoint", "crash=entry\nfault=breakpoint\nfaultIn=fx_faulter.dll\n", "breakpoint", "fx_faulter.dll"},
    {"in-stack", "crash=entry\nfault=stack\nfaultIn=fx_faulter.dll\n", "stack overflow", "fx_faulter.dll"},
    {"in-thread", "crash=thread\nfault=divide\nfaultIn=fx_faulter.dll\n", "integer division by zero",
     "fx_faulter.dll"},
    {"abort", "crash=entry\nfault=abort\n", "abort", nullptr},
    {"throw", "crash=entry\nfault=throw\n", "abort", nullptr},
    {"in-abort", "crash=entry\nfault=abort\nfaultIn=fx_faulter.dll\n", "abort", nullptr},
};

TEST_F(ClientTest, ACrashSaysWhichExceptionAndInWhichModule)
{
    std::map<std::string, std::wstring> dlls;
    for (const CCrashPlaceCase &c : kCrashPlaces)
        dlls[c.name] = Stage(plugins, "fx_effect", FromUtf8(c.name), c.config);
    std::wstring faulter = plugins / L"fx_faulter.dll";
    ASSERT_TRUE(CopyFileW(FixtureFiles::FixtureDll("fx_faulter").c_str(), faulter.c_str(), FALSE));
    CRun run = RunClient(Arguments({L"--jobs", L"2", plugins.path}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(1)) << run.output;

    std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
    ASSERT_EQ(modules.size(), std::size(kCrashPlaces) + 1) << run.output;
    // The faulter exports no entry point: it is no plug-in.
    EXPECT_EQ(modules["fx_faulter.dll"].value("outcome", ""), "not-a-plugin");
    for (const CCrashPlaceCase &c : kCrashPlaces) {
        SCOPED_TRACE(c.name);
        const Json &module = modules[std::string(c.name) + ".dll"];
        ASSERT_TRUE(module.is_object());
        EXPECT_EQ(module.value("outcome", ""), "crash") << module.dump();
        EXPECT_EQ(module.value("stage", ""), "entry point");
        EXPECT_EQ(module.value("exitCode", 0), 9);
        EXPECT_FALSE(module.value("dump", "").empty()) << module.dump();
        EXPECT_EQ(module.value("exception", ""), c.exception) << module.dump();
        std::string message = std::string("crashed in the entry point or a query (exit code 9): ") + c.exception;
        if (!c.module) {
            EXPECT_FALSE(module.contains("faultModule")) << module.dump();
            EXPECT_EQ(module.value("message", ""), message);
            continue;
        }
        std::string place = module.value("faultModule", "");
        std::string prefix = std::string(c.module) + "+0x";
        ASSERT_EQ(place.compare(0, prefix.size(), prefix), 0) << module.dump();
        uint64_t offset = strtoull(place.c_str() + prefix.size(), nullptr, 16);
        std::wstring file = plugins / FromUtf8(c.module);
        // Past the image's headers, within the image the loader mapped.
        EXPECT_GE(offset, 0x1000u) << place;
        EXPECT_LT(offset, ModuleImage::SizeOfImage(file)) << place;
        EXPECT_EQ(module.value("message", ""), message + " in " + place);
    }
}

// A message box in the entry point is a dialog until --dismiss-dialogs is
// given; then it is closed, the module is ok with the window in its entry,
// and the closing summary names it, as it does a shell plug-in's nag.
TEST_F(ClientTest, DialogsAreDismissedOnRequestAndListedAtTheEnd)
{
    std::wstring nag = Stage(plugins, "fx_effect", L"nag", "messageBox=Unregistered copy\nmessageBoxTitle=Licence\n");
    std::wstring shell = Stage(plugins, "fx_effect", L"shell",
                               "category=10\nshell=0000000A Alpha\nshell=0000000B Beta\n"
                               "messageBox=Beta is a demo\nmessageBoxTitle=Demo\nmessageBoxType=yesno\n"
                               "only=0000000B\n");
    std::wstring good = Stage(plugins, "fx_effect", L"good", "name=Good\n");

    CRun before = RunClient(Arguments({plugins.path}));
    EXPECT_EQ(before.exitCode, std::optional<unsigned long>(1)) << before.output;
    std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
    EXPECT_EQ(modules["nag.dll"].value("outcome", ""), "dialog") << modules["nag.dll"].dump();
    EXPECT_FALSE(modules["nag.dll"].contains("dialogs"));
    EXPECT_EQ(before.output.find("Dialogs closed:"), std::string::npos) << before.output;

    CRun after = RunClient(Arguments({L"--rescan", L"--dismiss-dialogs", plugins.path}));
    EXPECT_EQ(after.exitCode, std::optional<unsigned long>(0)) << after.output;
    modules = ByName(ReadCatalogue(catalogue));
    const Json &closed = modules["nag.dll"];
    EXPECT_EQ(closed.value("outcome", ""), "ok") << closed.dump();
    EXPECT_EQ(closed["dialogs"], Json::parse(R"([{"title": "Licence", "text": "Unregistered copy"}])"))
        << closed.dump();
    const Json &bundle = modules["shell.dll"];
    EXPECT_EQ(bundle.value("outcome", ""), "ok") << bundle.dump();
    EXPECT_FALSE(bundle.contains("dialogs"));
    ASSERT_EQ(bundle["plugins"].size(), 2u) << bundle.dump();
    EXPECT_FALSE(bundle["plugins"][0].contains("dialogs"));
    EXPECT_EQ(bundle["plugins"][1]["dialogs"], Json::parse(R"([{"title": "Demo", "text": "Beta is a demo"}])"))
        << bundle.dump();
    EXPECT_FALSE(modules["good.dll"].contains("dialogs"));
    std::vector<std::string> trace = ReadTrace(shell);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "message box answer 7"), trace.end());

    std::string summary = after.output.substr(std::min(after.output.find("Dialogs closed:\n"), after.output.size()));
    EXPECT_NE(summary.find("  " + ToUtf8(nag) + ": \"Licence\"\n"), std::string::npos) << after.output;
    EXPECT_NE(summary.find("  " + ToUtf8(shell) + ">0000000B (Beta): \"Demo\"\n"), std::string::npos)
        << after.output;
    EXPECT_EQ(summary.find(ToUtf8(good)), std::string::npos) << after.output;
}

// A plug-in that keeps its server writing is never silent: it is ended at
// --request-limit, and its entry and the closing table say so.
TEST_F(ClientTest, APluginThatKeepsItsServerBusyIsEndedAtTheRequestLimit)
{
    std::wstring dll = Stage(plugins, "fx_effect", L"ticker", "chatter=entry\nchatterEveryMs=10\n");
    CRun run = RunClient(Arguments({L"--request-limit", L"3", plugins.path}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(1)) << run.output;
    std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
    const Json &module = modules["ticker.dll"];
    ASSERT_TRUE(module.is_object()) << run.output;
    EXPECT_EQ(module.value("outcome", ""), "hang") << module.dump();
    EXPECT_EQ(module.value("stage", ""), "entry point");
    const std::string message = "kept the server busy for the whole limit of 3 s in the entry point or a query";
    EXPECT_EQ(module.value("message", ""), message);
    EXPECT_NE(run.output.find(ToUtf8(dll) + ": " + message), std::string::npos) << run.output;
}

TEST_F(ClientTest, ASecondRunScansOnlyWhatChanged)
{
    std::vector<std::wstring> dlls;
    for (const char *name : {"alpha", "beta", "gamma"})
        dlls.push_back(Stage(plugins, "fx_effect", FromUtf8(name), "name=Plain\n"));
    dlls.push_back(Stage(plugins, "fx_effect", L"delta", "crash=entry\n"));
    // One server, in path order: alpha, beta, delta, gamma. delta crashes in a
    // server that served beta first, so it is scanned once more in a fresh
    // one whenever beta comes before it.
    std::vector<std::wstring> arguments = Arguments({L"--jobs", L"1", plugins.path});
    auto entries = [&] {
        std::vector<size_t> counts;
        for (const std::wstring &dll : dlls)
            counts.push_back(Count(ReadTrace(dll), "entry VSTPluginMain currentId=00000000"));
        return counts;
    };
    CRun first = RunClient(arguments);
    ASSERT_EQ(first.exitCode, std::optional<unsigned long>(1)) << first.output;
    EXPECT_EQ(entries(), (std::vector<size_t>{1, 1, 1, 2}));

    // Nothing changed: nothing is loaded, the failure is kept and still
    // counts.
    CRun second = RunClient(arguments);
    EXPECT_EQ(second.exitCode, std::optional<unsigned long>(1)) << second.output;
    EXPECT_EQ(entries(), (std::vector<size_t>{1, 1, 1, 2}));
    EXPECT_NE(second.output.find("0 to scan"), std::string::npos) << second.output;

    ASSERT_TRUE(Touch(dlls[1]));
    CRun third = RunClient(arguments);
    EXPECT_EQ(entries(), (std::vector<size_t>{1, 2, 1, 2})) << third.output;

    // The unchanged failure is scanned again on request, alone in a fresh
    // server; and then everything.
    RunClient(Arguments({L"--jobs", L"1", L"--retry-failed", plugins.path}));
    EXPECT_EQ(entries(), (std::vector<size_t>{1, 2, 1, 3}));
    RunClient(Arguments({L"--jobs", L"1", L"--rescan", plugins.path}));
    EXPECT_EQ(entries(), (std::vector<size_t>{2, 3, 2, 5}));

    // A vanished file is dropped from the catalogue.
    ASSERT_TRUE(DeleteFileW(dlls[0].c_str()));
    RunClient(arguments);
    std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
    EXPECT_EQ(modules.count("alpha.dll"), 0u);
    EXPECT_EQ(modules.size(), 3u);
}

// Files an --exclude pattern matches (wildcards over the full path, letter
// case ignored, the option given as often as needed) are never loaded and
// leave the catalogue; the counts say how many were left out.
TEST_F(ClientTest, ExcludedFilesAreNotScannedAndLeaveTheCatalogue)
{
    std::map<std::string, std::wstring> dlls;
    for (const char *name : {"alpha", "bridged", "gamma"})
        dlls[name] = Stage(plugins, "fx_effect", FromUtf8(name), "name=Plain\n");
    auto loaded = [&](const char *name) {
        return Count(ReadTrace(dlls[name]), "entry VSTPluginMain currentId=00000000");
    };
    auto catalogued = [&] {
        std::vector<std::string> names;
        for (const auto &[name, module] : ByName(ReadCatalogue(catalogue)))
            names.push_back(name);
        return names;
    };

    CRun first = RunClient(Arguments({L"--exclude", L"*\\BRIDGED.dll", plugins.path}));
    ASSERT_EQ(first.exitCode, std::optional<unsigned long>(0)) << first.output;
    EXPECT_EQ(loaded("bridged"), 0u);
    EXPECT_EQ(loaded("alpha"), 1u);
    EXPECT_EQ(catalogued(), (std::vector<std::string>{"alpha.dll", "gamma.dll"}));
    EXPECT_NE(first.output.find("2 modules found, 2 to scan, 1 excluded\n"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find(", 0 unchanged, 1 excluded)\n"), std::string::npos) << first.output;

    // Without the pattern it is scanned; with two, the old entries of both
    // leave the catalogue.
    RunClient(Arguments({plugins.path}));
    EXPECT_EQ(loaded("bridged"), 1u);
    EXPECT_EQ(catalogued(), (std::vector<std::string>{"alpha.dll", "bridged.dll", "gamma.dll"}));
    const std::wstring folderPattern = plugins.path + L"\\g*";
    CRun third = RunClient(Arguments({L"--exclude", L"*bridged*", L"--exclude", folderPattern, plugins.path}));
    EXPECT_EQ(third.exitCode, std::optional<unsigned long>(0)) << third.output;
    EXPECT_EQ(catalogued(), (std::vector<std::string>{"alpha.dll"}));
    EXPECT_NE(third.output.find("1 module found, 0 to scan, 2 excluded\n"), std::string::npos) << third.output;
    // Each was loaded once, in the first run or the second.
    EXPECT_EQ(loaded("alpha") + loaded("bridged") + loaded("gamma"), 3u) << "a module was loaded again";
}

// The dump that a module's entry names, by the module's file name, for
// every module whose entry names one.
std::map<std::string, std::wstring> NamedDumps(const std::wstring &catalogue)
{
    std::map<std::string, std::wstring> dumps;
    for (const auto &[name, module] : ByName(ReadCatalogue(catalogue))) {
        std::string dump = module.value("dump", "");
        if (!dump.empty())
            dumps[name] = FromUtf8(dump.substr(dump.find_last_of('\\') + 1));
    }
    return dumps;
}

// At the end of a run the dump folder holds the dumps the catalogue names and
// whatever else was put there: the dump of a crash in a used server that a
// fresh server repeated, and that of a module rescanned since, are gone.
TEST_F(ClientTest, DumpsNoEntryNamesAreClearedAtTheEndOfARun)
{
    const std::wstring stale = Stage(plugins, "fx_effect", L"stale", "crash=entry\n");
    ASSERT_FALSE(Stage(plugins, "fx_effect", L"kept", "crash=entry\n").empty());
    ASSERT_FALSE(Stage(plugins, "fx_effect", L"good", "name=Good\n").empty());
    const std::wstring dumps = work / L"dumps";
    ASSERT_TRUE(CreateDirectoryW(dumps.c_str(), nullptr));
    const std::vector<std::wstring> others = {L"notes.txt", L"RavoZazora-x64-2026-12-13-10-48-02.mdmp.txt"};
    for (const std::wstring &name : others)
        ASSERT_TRUE(FixtureFiles::WriteFileBytes(dumps + L"\\" + name, "not a dump"));
    auto expected = [&](const std::map<std::string, std::wstring> &named) {
        std::vector<std::wstring> names = others;
        for (const auto &[module, dump] : named)
            names.push_back(dump);
        std::sort(names.begin(), names.end());
        return names;
    };
    auto present = [&] {
        std::vector<std::wstring> names = FixtureFiles::ListFiles(dumps);
        std::sort(names.begin(), names.end());
        return names;
    };
    // One server in path order: good, kept, stale; kept crashes in a used
    // server first, and again in a fresh one.
    std::vector<std::wstring> arguments = Arguments({L"--jobs", L"1", L"--dump-folder", dumps, plugins.path});
    CRun first = RunClient(arguments);
    ASSERT_EQ(first.exitCode, std::optional<unsigned long>(1)) << first.output;
    std::map<std::string, std::wstring> named = NamedDumps(catalogue);
    ASSERT_EQ(named.size(), 2u) << first.output;
    EXPECT_EQ(present(), expected(named));

    // The crashing module replaced by one that scans fine.
    ASSERT_FALSE(Stage(plugins, "fx_effect", L"stale", "name=Fixed\n").empty());
    ASSERT_TRUE(Touch(stale));
    CRun second = RunClient(arguments);
    EXPECT_EQ(second.exitCode, std::optional<unsigned long>(1)) << second.output;
    std::map<std::string, std::wstring> now = NamedDumps(catalogue);
    EXPECT_EQ(now, (std::map<std::string, std::wstring>{{"kept.dll", named["kept.dll"]}})) << second.output;
    EXPECT_EQ(present(), expected(now));
}

TEST_F(ClientTest, AKilledRunLosesOnlyTheModuleInFlight)
{
    std::vector<std::wstring> dlls;
    for (int i = 0; i < 6; ++i)
        dlls.push_back(Stage(plugins, "fx_effect", L"slow" + std::to_wstring(i), "delayMs=1500\nname=Slow\n"));
    {
        CPipedChild client;
        ASSERT_TRUE(StartClient(&client, Arguments({L"--jobs", L"1", plugins.path})));
        // Kill it once two modules are in the catalogue.
        ASSERT_TRUE(WaitInFolder(
            work.path, [&]() { return ByName(ReadCatalogue(catalogue)).size() >= 2; }, std::chrono::seconds(60)))
            << "the catalogue never held two modules";
        client.process.Terminate();
    }
    size_t before = ByName(ReadCatalogue(catalogue)).size();
    EXPECT_GE(before, 2u);
    EXPECT_LT(before, 6u);

    CRun again = RunClient(Arguments({L"--jobs", L"1", plugins.path}));
    EXPECT_EQ(again.exitCode, std::optional<unsigned long>(0)) << again.output;
    std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
    EXPECT_EQ(modules.size(), 6u);
    size_t twice = 0;
    for (const std::wstring &dll : dlls) {
        size_t entered = Count(ReadTrace(dll), "entry VSTPluginMain currentId=00000000");
        EXPECT_GE(entered, 1u);
        EXPECT_LE(entered, 2u);
        twice += entered == 2;
    }
    // Only the module in flight when the client was killed was scanned twice.
    EXPECT_LE(twice, 1u);
}

TEST_F(ClientTest, ASecondClientOnTheSameCatalogueIsTurnedAway)
{
    // The first client holds the catalogue while its server loads the slow
    // plug-in, which waits long enough for the second client to be done.
    std::wstring slow = Stage(plugins, "fx_effect", L"slow", "delayMs=20000\n");
    CPipedChild first;
    ASSERT_TRUE(StartClient(&first, {L"--catalogue", catalogue, L"--timeout", L"60", plugins.path}));
    ASSERT_TRUE(WaitInFolder(
        plugins.path, [&]() { return Count(ReadTrace(slow), "attach") > 0; }, std::chrono::seconds(60)))
        << "the first client never loaded the plug-in";
    EXPECT_NE(GetFileAttributesW((catalogue + L".lock").c_str()), INVALID_FILE_ATTRIBUTES);
    CRun second = RunClient(Arguments({plugins.path}));
    EXPECT_EQ(second.exitCode, std::optional<unsigned long>(3)) << second.output;
    EXPECT_NE(second.output.find("in use"), std::string::npos) << second.output;
    // Turned away at once, not once the first one was done.
    EXPECT_TRUE(first.process.IsRunning());
    first.channel.CloseInput();
    ReadAll(&first);
    EXPECT_EQ(first.process.WaitExit(std::chrono::seconds(30)), std::optional<uint32_t>(0));
}

// A host application holds the catalogue open without sharing from the
// middle of a run to past its end: every module's result is printed all the
// same, the run ends with exit code 3, and the results wait in the journal,
// so the next run scans nothing again.
TEST_F(ClientTest, ACatalogueStillUnwritableAtTheEndFailsTheRunWithEveryResultPrinted)
{
    std::wstring slow = Stage(plugins, "fx_effect", L"slow", "delayMs=2000\nname=Slow\n");
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(
        catalogue, "{\"format\": \"quenmoor-catalogue\", \"version\": 3, \"modules\": []}\n"));
    CPipedChild client;
    ASSERT_TRUE(StartClient(&client, Arguments({L"--catalogue-retry", L"1", plugins.path})));
    // Once the plug-in is loading, the client has read the catalogue.
    ASSERT_TRUE(WaitInFolder(
        plugins.path, [&]() { return Count(ReadTrace(slow), "attach") > 0; }, std::chrono::seconds(60)))
        << "the client never loaded the plug-in";
    HANDLE held = CreateFileW(catalogue.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    client.channel.CloseInput();
    std::string output = ReadAll(&client);
    std::optional<uint32_t> code = client.process.WaitExit(std::chrono::seconds(30));
    CloseHandle(held);
    EXPECT_EQ(code, std::optional<uint32_t>(3)) << output;
    EXPECT_NE(output.find("warning: the catalogue \"" + ToUtf8(catalogue) + "\" cannot be written"), std::string::npos)
        << output;
    EXPECT_NE(output.find("1 module, 1 plug-in"), std::string::npos) << output;
    EXPECT_NE(output.find("  ok "), std::string::npos) << output;
    EXPECT_NE(output.find("quenmoor-scan: the catalogue \"" + ToUtf8(catalogue) + "\" cannot be written"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("(tried again for 1 s)"), std::string::npos) << output;

    CRun again = RunClient(Arguments({plugins.path}));
    EXPECT_EQ(again.exitCode, std::optional<unsigned long>(0)) << again.output;
    EXPECT_NE(again.output.find("1 module found, 0 to scan"), std::string::npos) << again.output;
    EXPECT_EQ(ByName(ReadCatalogue(catalogue))["slow.dll"]["outcome"], "ok");
    EXPECT_EQ(Count(ReadTrace(slow), "entry VSTPluginMain currentId=00000000"), 1u);
}

TEST_F(ClientTest, AnUnreadableCatalogueIsMovedAsideAndANewOneBuilt)
{
    Stage(plugins, "fx_effect", L"plain", "name=Plain\n");
    // Truncated, not JSON, and nested so deep that its format cannot be shown.
    const std::string deep = "{\"format\": " + std::string(100000, '[') + std::string(100000, ']') +
                             ", \"version\": 3, \"modules\": []}";
    for (const std::string &bad :
         {std::string("{\"format\": \"quenmoor-catalogue\", \"version\": 1, \"modu"), std::string("garbage\x01\x02"), deep}) {
        SCOPED_TRACE(bad.substr(0, 40));
        ASSERT_TRUE(FixtureFiles::WriteFileBytes(catalogue, bad));
        CRun run = RunClient(Arguments({plugins.path}));
        EXPECT_EQ(run.exitCode, std::optional<unsigned long>(0)) << run.output;
        EXPECT_NE(run.output.find("warning: "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("could not be read ("), std::string::npos) << run.output;
        if (bad == deep) {
            EXPECT_NE(run.output.find("(not a catalogue: lists and objects are nested more than 64 deep)"),
                      std::string::npos)
                << run.output;
        }
        EXPECT_EQ(ByName(ReadCatalogue(catalogue)).size(), 1u);
        // The old file is kept under a name the warning gives.
        size_t at = run.output.find(ToUtf8(catalogue) + ".");
        ASSERT_NE(at, std::string::npos) << run.output;
        std::string aside = run.output.substr(at, run.output.find_first_of("\" \n)", at + catalogue.size()) - at);
        while (!aside.empty() && (aside.back() == '.' || aside.back() == ','))
            aside.pop_back();
        std::string kept;
        EXPECT_TRUE(FixtureFiles::ReadFileBytes(FromUtf8(aside), &kept)) << aside;
        EXPECT_EQ(kept, bad);
        DeleteFileW(FromUtf8(aside).c_str());
    }
}

BOOL WINAPI IgnoreConsoleControl(DWORD)
{
    return TRUE;
}

// Sends Ctrl-C to the client as its console does: the test joins the
// client's console for the moment (the client's servers have consoles of
// their own) and ignores the event itself from then on, through a handler
// of its own: ignoring it by SetConsoleCtrlHandler(nullptr, TRUE) would be
// inherited by the clients the test starts after. Ctrl-C, not Ctrl-Break:
// Wine carries only Ctrl-C between processes, and the client takes both
// alike.
bool SendCtrlC(DWORD processId)
{
    static const bool ignored = SetConsoleCtrlHandler(IgnoreConsoleControl, TRUE);
    FreeConsole();
    if (!ignored || !AttachConsole(processId))
        return false;
    bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
    return sent;
}

// The scan servers a process started that still run, opened to be waited for.
std::vector<CHandle> ServersOf(DWORD processId)
{
    std::vector<CHandle> servers;
    CHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (bool more = snapshot && Process32FirstW(snapshot.Get(), &entry); more;
         more = Process32NextW(snapshot.Get(), &entry)) {
        if (entry.th32ParentProcessID == processId && wcsncmp(entry.szExeFile, L"RavoZazora-", 11) == 0)
            servers.emplace_back(OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
    }
    return servers;
}

// quenmoor-scan --events as a host runs it: the events read line by line as
// they come from standard output, standard error in a file of its own.
class EventsTest : public ClientTest {
protected:
    bool Start(CPipedChild *client, const std::wstring &timeout, const std::vector<std::wstring> &more)
    {
        errors.Reset(CreateFileW((work / L"errors.txt").c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        EXPECT_TRUE(errors) << "cannot make the file for standard error";
        client->errorTo = errors.Get();
        std::vector<std::wstring> arguments{L"--events"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return StartClient(client, CClientTest::Arguments(timeout, arguments));
    }

    // Takes events until one that until holds for, which is taken too, or
    // the end of the output; false when none came.
    bool ReadEvents(CPipedChild *client, const std::function<bool(const Json &)> &until)
    {
        std::string line;
        while (client->channel.ReadLine(&line, std::chrono::minutes(2)) == ScanHost::ERead::Line) {
            events.push_back(Json::parse(line, nullptr, false));
            EXPECT_TRUE(events.back().is_object()) << line;
            if (until(events.back()))
                return true;
        }
        return false;
    }

    std::string Errors()
    {
        std::string text;
        FixtureFiles::ReadFileBytes(work / L"errors.txt", &text);
        return text;
    }

    // The events of one kind that name a module's file.
    size_t CountOf(const char *kind, const std::wstring &file) const
    {
        const std::string path = ToUtf8(file);
        return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Json &event) {
            return event.value("event", "") == kind &&
                   (event.value("path", "") == path || (event.contains("module") && event["module"]["path"] == path));
        }));
    }

    CHandle errors;
    std::vector<Json> events;
};

// Ctrl-C while a plug-in hangs: the server in flight is ended at once, not
// at the hang timeout; nothing starts after it; the catalogue keeps the
// module finished before; the done event says so; exit code 4.
TEST_F(EventsTest, CtrlCEndsTheServerInFlightAndKeepsWhatWasFinished)
{
    std::wstring good = Stage(plugins, "fx_effect", L"a-good", "name=Good\n");
    std::wstring hang = Stage(plugins, "fx_effect", L"b-hang", "hang=entry\n");
    std::wstring later = Stage(plugins, "fx_effect", L"c-later", "name=Later\n");
    CPipedChild client;
    // One server, in path order; the hang would take a minute to be noticed.
    ASSERT_TRUE(Start(&client, L"60", {L"--jobs", L"1", plugins.path}));
    ASSERT_TRUE(ReadEvents(&client, [&](const Json &event) {
        return event.value("event", "") == "started" && event.value("path", "") == ToUtf8(hang);
    })) << Errors();
    EXPECT_EQ(CountOf("finished", good), 1u);
    std::vector<CHandle> servers = ServersOf(client.process.ProcessId());
    ASSERT_EQ(servers.size(), 1u) << "the hanging module's server was not found";

    ASSERT_TRUE(SendCtrlC(client.process.ProcessId())) << GetLastError();
    ASSERT_TRUE(ReadEvents(&client, [](const Json &event) { return event.value("event", "") == "done"; }))
        << Errors();
    // Ended by the cancel, before the client that would end it by ending.
    EXPECT_EQ(WaitForSingleObject(servers[0].Get(), 0), WAIT_OBJECT_0);
    const Json done = events.back();
    ReadEvents(&client, [](const Json &) { return false; });
    EXPECT_EQ(events.back(), done) << "events after done";
    EXPECT_EQ(client.process.WaitExit(std::chrono::seconds(30)), std::optional<uint32_t>(4)) << Errors();

    EXPECT_EQ(done.value("cancelled", false), true) << done.dump();
    EXPECT_EQ(done.value("exitCode", -1), 4) << done.dump();
    EXPECT_EQ(done.value("catalogue", ""), ToUtf8(catalogue));
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json &e) { return e.value("event", "") == "done"; }),
              1);
    EXPECT_EQ(CountOf("finished", hang), 0u);
    EXPECT_EQ(CountOf("started", later), 0u);
    std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
    EXPECT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules["a-good.dll"].value("outcome", ""), "ok");
    std::string text = Errors();
    EXPECT_NE(text.find("Catalogue: " + ToUtf8(catalogue)), std::string::npos) << text;
    EXPECT_NE(text.find("Cancelled: the catalogue holds the 1 module finished\n"), std::string::npos) << text;
}

// Presses a key in the client's console as a user at its keyboard does: the
// key goes into the console's input buffer, down and up. The test joins the
// client's console for the moment, as SendCtrlC does.
bool PressKey(DWORD processId, wchar_t key)
{
    FreeConsole();
    if (!AttachConsole(processId))
        return false;
    CHandle input(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    INPUT_RECORD records[2] = {};
    for (int i = 0; i < 2; ++i) {
        records[i].EventType = KEY_EVENT;
        records[i].Event.KeyEvent.bKeyDown = i == 0;
        records[i].Event.KeyEvent.wRepeatCount = 1;
        records[i].Event.KeyEvent.wVirtualKeyCode = static_cast<WORD>(towupper(key));
        records[i].Event.KeyEvent.uChar.UnicodeChar = key;
    }
    DWORD written = 0;
    bool pressed = input && WriteConsoleInputW(input.Get(), records, 2, &written) && written == 2;
    input.Reset();
    FreeConsole();
    return pressed;
}

// The skip key while a plug-in hangs, and again in the next run, which scans
// the module once more: it is skipped at once, its server ended, with no
// failure; the module after it is scanned; the catalogue keeps the others and
// never holds the skipped one.
TEST_F(EventsTest, TheSkipKeySkipsTheModuleInFlightAndTheRunGoesOn)
{
    std::wstring good = Stage(plugins, "fx_effect", L"a-good", "name=Good\n");
    std::wstring hang = Stage(plugins, "fx_effect", L"b-hang", "hang=entry\n");
    std::wstring later = Stage(plugins, "fx_effect", L"c-later", "name=Later\n");
    for (size_t round = 0; round < 2; ++round) {
        SCOPED_TRACE("run " + std::to_string(round + 1));
        events.clear();
        CPipedChild client;
        // One server, in path order; the hang would take a minute to be noticed.
        ASSERT_TRUE(Start(&client, L"60", {L"--jobs", L"1", plugins.path}));
        ASSERT_TRUE(ReadEvents(&client, [&](const Json &event) {
            return event.value("event", "") == "started" && event.value("path", "") == ToUtf8(hang);
        })) << Errors();
        // The key once the plug-in hangs in its server.
        ASSERT_TRUE(WaitInFolder(
            plugins.path, [&] { return Count(ReadTrace(hang), "hang entry") > round; }, std::chrono::minutes(1)));
        std::vector<CHandle> servers = ServersOf(client.process.ProcessId());
        ASSERT_EQ(servers.size(), 1u) << "the hanging module's server was not found";
        ASSERT_TRUE(PressKey(client.process.ProcessId(), L's')) << GetLastError();
        ASSERT_TRUE(ReadEvents(&client, [&](const Json &event) {
            return event.value("event", "") == "finished" && event["module"].value("path", "") == ToUtf8(hang);
        })) << Errors();
        EXPECT_EQ(WaitForSingleObject(servers[0].Get(), 0), WAIT_OBJECT_0) << "the hung server still runs";
        const Json skipped = events.back()["module"];
        EXPECT_EQ(skipped.value("outcome", ""), "skipped") << skipped.dump();
        EXPECT_EQ(skipped.value("message", "").rfind("skipped after ", 0), 0u) << skipped.dump();
        ASSERT_TRUE(ReadEvents(&client, [](const Json &event) { return event.value("event", "") == "done"; }))
            << Errors();
        EXPECT_EQ(client.process.WaitExit(std::chrono::seconds(30)), std::optional<uint32_t>(0)) << Errors();
        const Json done = events.back();
        EXPECT_EQ(done["counts"].value("skipped", 0), 1) << done.dump();
        EXPECT_EQ(events.front().value("toScan", 0), round == 0 ? 3 : 1) << events.front().dump();
        if (round == 0) {
            EXPECT_EQ(CountOf("finished", later), 1u);
        }
        std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
        EXPECT_EQ(modules.size(), 2u);
        EXPECT_EQ(modules["a-good.dll"].value("outcome", ""), "ok");
        EXPECT_EQ(modules["c-later.dll"].value("outcome", ""), "ok");
        std::string text = Errors();
        EXPECT_NE(text.find("b-hang.dll: skipped after "), std::string::npos) << text;
        EXPECT_NE(text.find("Skipped (the catalogue keeps what it had for them):\n  " + ToUtf8(hang) + "\n"), std::string::npos)
            << text;
    }
}

struct CUsageCase {
    const char *label;
    std::vector<std::wstring> arguments;  // {plugins} and {work} stand for the folders
    unsigned long exitCode;
    const char *says;
};

void PrintTo(const CUsageCase &c, std::ostream *out)
{
    *out << c.label;
}

class ClientUsageTest : public ClientTest, public testing::WithParamInterface<CUsageCase> {};

TEST_P(ClientUsageTest, GetsItsMessageAndExitCode)
{
    const CUsageCase &c = GetParam();
    Stage(plugins, "fx_effect", L"plain", "name=Plain\n");
    std::vector<std::wstring> arguments;
    for (std::wstring argument : c.arguments) {
        if (argument == L"{plugins}")
            argument = plugins.path;
        else if (argument == L"{work}")
            argument = work.path;
        else if (argument == L"{catalogue}")
            argument = catalogue;
        else if (argument.compare(0, 6, L"{work}") == 0)
            argument = work.path + argument.substr(6);
        arguments.push_back(argument);
    }
    // A file where the catalogue's folder would be: nothing can be written.
    FixtureFiles::WriteFileBytes(work / L"not-a-folder", "x");
    CRun run = RunClient(arguments);
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(c.exitCode)) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Usage, ClientUsageTest,
    testing::Values(
        CUsageCase{"NoPath", {L"--catalogue", L"{catalogue}"}, 2, "name at least one"},
        CUsageCase{"UnknownOption", {L"--frobnicate", L"{plugins}"}, 2, "--frobnicate"},
        CUsageCase{"NoJobs", {L"--jobs", L"0", L"{plugins}"}, 2, "--jobs"},
        CUsageCase{"NegativeTimeout", {L"--timeout", L"-1", L"{plugins}"}, 2, "--timeout"},
        CUsageCase{"NoRequestLimit", {L"--request-limit", L"0", L"{plugins}"}, 2, "--request-limit"},
        CUsageCase{"NegativeCatalogueRetry", {L"--catalogue-retry", L"-1", L"{plugins}"}, 2, "--catalogue-retry"},
        CUsageCase{"PathThatDoesNotExist", {L"--catalogue", L"{catalogue}", L"{work}\\no-such-folder"}, 2,
                   "no such file or folder"},
        CUsageCase{"MissingServer",
                   {L"--catalogue", L"{catalogue}", L"--server-" TEST_PLATFORM_WIDE, L"{work}\\none.exe", L"{plugins}"},
                   3, "1 " TEST_PLATFORM " module: the " TEST_PLATFORM " scan server is missing: "},
        CUsageCase{"CatalogueCannotBeWritten",
                   {L"--catalogue", L"{work}\\not-a-folder\\catalogue.json", L"{plugins}"}, 3, "catalogue"},
        CUsageCase{"FolderWithoutModules", {L"--catalogue", L"{catalogue}", L"{work}"}, 0, "0 modules"},
        CUsageCase{"Help", {L"--help"}, 0, "--modules-per-server"},
        CUsageCase{"EventsWithJson", {L"--events", L"--json", L"--catalogue", L"{catalogue}", L"{plugins}"}, 2,
                   "--events and --json both want standard output"},
        CUsageCase{"EventsEndARefusedRunWithDone", {L"--events", L"--jobs", L"0", L"{plugins}"}, 2,
                   "{\"event\":\"done\",\"exitCode\":2,\"cancelled\":false,"},
        CUsageCase{"HelpOnTheRequestLimit", {L"--help"}, 0, "--request-limit SECONDS"}),
    [](const testing::TestParamInfo<CUsageCase> &info) { return info.param.label; });

// Names and window texts carry escape sequences: the closing table shows
// them written out, and the catalogue keeps them as the plug-in gave them.
TEST_F(ClientTest, PluginTextsReachTheTerminalWithTheirControlCharactersWrittenOut)
{
    const std::string evil = "Evil\x1b]0;owned\x07Name";
    Stage(plugins, "fx_effect", L"bundle",
          "category=10\nshell=0000000A Clean\nshell=0000000B Evil\\x1B]0;owned\\x07Name\ncrash=entry\nonly=0000000B\n");
    Stage(plugins, "fx_effect", L"nag", "messageBox=Pay \\x1B[5mnow\nmessageBoxTitle=Nag\\x1B[2J\n");
    CRun run = RunClient(Arguments({L"--dismiss-dialogs", plugins.path}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(1)) << run.output;
    EXPECT_EQ(run.output.find_first_of("\x1b\x07"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("bundle.dll>0000000B (Evil\\x1B]0;owned\\x07Name): crashed"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("nag.dll: \"Nag\\x1B[2J\""), std::string::npos) << run.output;

    std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
    ASSERT_EQ(modules["bundle.dll"]["plugins"].size(), 2u) << modules["bundle.dll"].dump();
    EXPECT_EQ(modules["bundle.dll"]["plugins"][1]["name"], evil);
    ASSERT_EQ(modules["nag.dll"]["dialogs"].size(), 1u) << modules["nag.dll"].dump();
    EXPECT_EQ(modules["nag.dll"]["dialogs"][0]["title"], "Nag\x1b[2J");
    EXPECT_EQ(modules["nag.dll"]["dialogs"][0]["text"], "Pay \x1b[5mnow");
}

// Modules whose files alone decide their outcome need no server: a run with
// no server at all scans them, and the closing line counts them apart from
// the modules a server loaded.
TEST_F(ClientTest, ModulesDecidedFromTheirFilesNeedNoServerAndAreCountedApart)
{
    FixtureFiles::WriteFileBytes(plugins / L"readme.dll", "not a module");
    std::wstring arm = Stage(plugins, "fx_effect", L"arm", "");
    ASSERT_TRUE(ModuleImage::SetMachine(arm, 0xAA64));
    CRun run = RunClient(Arguments({L"--server-x86", work / L"none-x86.exe", L"--server-x64", work / L"none-x64.exe",
                                    plugins.path}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(0)) << run.output;
    EXPECT_NE(run.output.find("(0 scanned by a server and 2 decided from their files in "), std::string::npos)
        << run.output;
    std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
    EXPECT_EQ(modules["readme.dll"]["outcome"], "not-a-plugin");
    EXPECT_EQ(modules["arm.dll"]["outcome"], "unsupported-machine");

    Stage(plugins, "fx_effect", L"good", "name=Good\n");
    run = RunClient(Arguments({L"--rescan", plugins.path}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(0)) << run.output;
    EXPECT_NE(run.output.find("3 modules, 1 plug-in: 1 " TEST_PLATFORM
                              " (1 scanned by a server and 2 decided from their files in "),
              std::string::npos)
        << run.output;
}

TEST_F(ClientTest, NamesBeyondAsciiAndTheCatalogueOnStandardOutput)
{
    std::wstring folder = plugins / L"Bibliothèque Ünicode";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    std::wstring dll = folder + L"\\Réverbération 日本.dll";
    ASSERT_TRUE(CopyFileW(FixtureFiles::FixtureDll("fx_effect").c_str(), dll.c_str(), FALSE));
    // Another letter case of the extension is a module too.
    ASSERT_TRUE(CopyFileW(FixtureFiles::FixtureDll("fx_effect").c_str(), (folder + L"\\Upper.DLL").c_str(), FALSE));
    CRun run = RunClient(Arguments({L"--json", plugins.path}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(0)) << run.output;
    size_t begin = run.output.find("\n{");
    ASSERT_NE(begin, std::string::npos) << run.output;
    Json printed = Json::parse(run.output.substr(begin + 1), nullptr, false);
    ASSERT_TRUE(printed.is_object()) << run.output;
    EXPECT_EQ(printed, ReadCatalogue(catalogue));
    std::map<std::string, Json> modules = ByName(printed);
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules["Réverbération 日本.dll"]["path"], ToUtf8(dll));
    EXPECT_EQ(modules["Réverbération 日本.dll"]["outcome"], "ok");
    EXPECT_EQ(modules["Upper.DLL"]["outcome"], "ok");
}


// The closing table's failure line of a crash up to its module.
const std::string kCrashColumn = "  crash" + std::string(sizeof "unsupported-machine" - sizeof "crash" + 1, ' ');

// What the client printed after a label up to the end of that line: the path
// of "Catalogue: ", say; empty when it printed no such line.
std::string PrintedAfter(const std::string &output, const std::string &label)
{
    size_t begin = output.find(label);
    if (begin == std::string::npos)
        return std::string();
    begin += label.size();
    return output.substr(begin, output.find_first_of("\r\n", begin) - begin);
}

// Whether a Unix path names the file at a Windows path: the same bytes
// through Wine's drive Z:, which maps the Unix root.
bool SameFileThroughZ(const std::string &unixPath, const std::wstring &windowsPath)
{
    std::string throughZ = "Z:" + unixPath;
    std::replace(throughZ.begin(), throughZ.end(), '/', '\\');
    std::string mapped, original;
    return !unixPath.empty() && unixPath[0] == '/' && FixtureFiles::ReadFileBytes(FromUtf8(throughZ), &mapped) &&
           FixtureFiles::ReadFileBytes(windowsPath, &original) && mapped == original;
}

// With --unix-paths under Wine every path the client prints is the Unix path
// the prefix's drives map it to: plug-ins in a folder named by its Unix path
// (as Z:\...) are shown by that Unix path in their lines and the failures,
// and the catalogue, the crash's dump and the page, on drive C:, as the files
// they are in the prefix. Without the option, or on Windows, the Windows
// paths are shown. A control character in a file name is written out either
// way, and the catalogue keeps Windows paths.
TEST_F(ClientTest, UnixPathsAreShownWhereWineMapsThem)
{
    const bool underWine = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name") != nullptr;
    // A folder the test knows by its Unix path too: inside the build's own.
    const std::string binFolder = TEST_BIN_DIR;
    CTempFolder folder(FixtureFiles::WindowsPath(binFolder));
    ASSERT_FALSE(folder.path.empty());
    const std::string unixFolder = binFolder + "/" + ToUtf8(folder.path.substr(folder.path.rfind(L'\\') + 1));
    const std::wstring good = Stage(folder, "fx_effect", L"good", "name=Good\n");
    const std::wstring crash = Stage(folder, "fx_effect", L"crash\u009Bcsi", "crash=entry\n");
    const std::wstring page = work / L"page.html";

    CRun run = RunClient(Arguments({L"--unix-paths", L"--report", page, folder.path}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(1)) << run.output;
    EXPECT_EQ(run.output.find("\xC2\x9B"), std::string::npos) << run.output;
    const std::string goodShown = underWine ? unixFolder + "/good.dll" : ToUtf8(good);
    const std::string crashShown = underWine ? unixFolder + "/crash\\u009Bcsi.dll" : ToUtf8(folder.path) + "\\crash\\u009Bcsi.dll";
    EXPECT_NE(run.output.find("] ok " + goodShown + ": 1 plug-in"), std::string::npos) << run.output;
    const std::string failure = PrintedAfter(run.output, kCrashColumn + crashShown + ": crashed");
    EXPECT_FALSE(failure.empty()) << run.output;
    const std::string dump = failure.substr(std::min(failure.find("; dump "), failure.size()));
    ASSERT_FALSE(dump.empty()) << run.output;
    const std::string catalogueShown = PrintedAfter(run.output, "Catalogue: ");
    const std::string pageShown = PrintedAfter(run.output, "Report: ");
    if (underWine) {
        EXPECT_EQ(run.output.find(ToUtf8(folder.path)), std::string::npos) << run.output;
        EXPECT_TRUE(SameFileThroughZ(catalogueShown, catalogue)) << run.output;
        EXPECT_TRUE(SameFileThroughZ(pageShown, page)) << run.output;
        const std::wstring dumpFile = FromUtf8(ByName(ReadCatalogue(catalogue))["crash\u009Bcsi.dll"].value("dump", ""));
        EXPECT_TRUE(SameFileThroughZ(dump.substr(sizeof "; dump " - 1), dumpFile)) << run.output;
    } else {
        EXPECT_EQ(catalogueShown, ToUtf8(catalogue));
        EXPECT_EQ(pageShown, ToUtf8(page));
    }
    std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
    EXPECT_EQ(modules["good.dll"].value("path", ""), ToUtf8(good));
    EXPECT_EQ(modules["crash\u009Bcsi.dll"].value("path", ""), ToUtf8(crash));

    run = RunClient(Arguments({L"--rescan", folder.path}));
    EXPECT_NE(run.output.find("] ok " + ToUtf8(good) + ": 1 plug-in"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(kCrashColumn + ToUtf8(folder.path) + "\\crash\\u009Bcsi.dll: crashed"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(PrintedAfter(run.output, "Catalogue: "), ToUtf8(catalogue));
    if (underWine) {
        EXPECT_EQ(run.output.find(unixFolder), std::string::npos) << run.output;
    }
}


// The places the standard folders are read from, pointed into a prefix-like
// tree of the test's own: the environment's Program Files, Common Files,
// LOCALAPPDATA and CLAP_PATH, and VSTPluginsPath in both views of the
// registry of the test's prefix; all put back as they were at the end.
class StandardFoldersTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_FALSE(tree.path.empty());
    }

    void TearDown() override
    {
        for (auto it = m_variables.rbegin(); it != m_variables.rend(); ++it)
            SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
        for (auto value = m_registry.rbegin(); value != m_registry.rend(); ++value) {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VST", 0, KEY_SET_VALUE | value->view, &key) !=
                ERROR_SUCCESS)
                continue;
            if (value->before)
                RegSetValueExW(key, L"VSTPluginsPath", 0, value->type,
                               reinterpret_cast<const BYTE *>(value->before->c_str()),
                               static_cast<DWORD>((value->before->size() + 1) * sizeof(wchar_t)));
            else
                RegDeleteValueW(key, L"VSTPluginsPath");
            RegCloseKey(key);
        }
    }

    void SetVariable(const std::wstring &name, const std::wstring &value)
    {
        wchar_t before[2048];
        DWORD length = GetEnvironmentVariableW(name.c_str(), before, std::size(before));
        m_variables.emplace_back(name, length && length < std::size(before)
                                           ? std::optional<std::wstring>(std::wstring(before, length))
                                           : std::nullopt);
        ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), value.c_str()));
    }

    // VSTPluginsPath in one view of the registry (KEY_WOW64_64KEY or
    // KEY_WOW64_32KEY), of the type given.
    void SetRegistryFolder(REGSAM view, DWORD type, const std::wstring &folder)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VST", 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE | view, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        CRegistryValue value{view, REG_SZ, std::nullopt};
        wchar_t before[2048];
        DWORD bytes = sizeof before;
        if (RegQueryValueExW(key, L"VSTPluginsPath", nullptr, &value.type, reinterpret_cast<BYTE *>(before),
                             &bytes) == ERROR_SUCCESS)
            value.before = std::wstring(before, wcsnlen(before, bytes / sizeof(wchar_t)));
        m_registry.push_back(value);
        LSTATUS set = RegSetValueExW(key, L"VSTPluginsPath", 0, type, reinterpret_cast<const BYTE *>(folder.c_str()),
                                     static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        ASSERT_EQ(set, ERROR_SUCCESS);
    }

    // A folder of the tree, made with its parents.
    std::wstring Folder(const std::wstring &path)
    {
        std::wstring folder = tree / path;
        EXPECT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS) << ToUtf8(folder);
        return folder;
    }

    // A plug-in module in a folder of the tree.
    void Module(const std::wstring &folder, const std::wstring &name)
    {
        EXPECT_TRUE(CopyFileW(FixtureFiles::FixtureDll("fx_effect").c_str(), (folder + L"\\" + name).c_str(), FALSE))
            << ToUtf8(folder);
    }

    CTempFolder tree;

private:
    struct CRegistryValue {
        REGSAM view;
        DWORD type;
        std::optional<std::wstring> before;
    };
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> m_variables;
    std::vector<CRegistryValue> m_registry;
};

// --standard-folders scans the standard folders that exist beside the paths
// given, the 64-bit ones from a 32-bit client too: the registry's folder of
// either view (one written with a variable in it), the usual VST 2 folders of
// both Program Files, VST 3's and CLAP's, the per-user CLAP folder and
// CLAP_PATH's; folders that do not exist are left out quietly, a folder
// named twice is scanned once, and the closing table's heading lists what was
// scanned.
TEST_F(StandardFoldersTest, AreScannedWhereTheyExistAndListedInTheTable)
{
    const std::wstring programFiles = Folder(L"Program Files");
    const std::wstring programFiles86 = Folder(L"Program Files (x86)");
    const std::wstring common = Folder(L"Program Files\\Common Files");
    const std::wstring common86 = Folder(L"Program Files (x86)\\Common Files");
    SetVariable(L"ProgramW6432", programFiles);
    SetVariable(L"ProgramFiles", BuildPlatform() == "x64" ? programFiles : programFiles86);
    SetVariable(L"ProgramFiles(x86)", programFiles86);
    SetVariable(L"CommonProgramW6432", common);
    SetVariable(L"CommonProgramFiles", BuildPlatform() == "x64" ? common : common86);
    SetVariable(L"CommonProgramFiles(x86)", common86);
    SetVariable(L"LOCALAPPDATA", Folder(L"Local"));
    SetVariable(L"QMT_TREE", tree.path);
    const std::wstring clapA = Folder(L"ClapA");
    SetVariable(L"CLAP_PATH", clapA + L";" + (tree / L"ClapMissing") + L";;" + clapA + L"\\");
    const std::wstring registry64 = Folder(L"Registry64"), registry32 = Folder(L"Registry32");
    SetRegistryFolder(KEY_WOW64_64KEY, REG_SZ, registry64);
    SetRegistryFolder(KEY_WOW64_32KEY, REG_EXPAND_SZ, L"%QMT_TREE%\\Registry32");

    const std::wstring vstPlugins = Folder(L"Program Files\\VSTPlugins");
    const std::wstring vst2 = Folder(L"Program Files\\Common Files\\VST2");
    const std::wstring vstPlugins86 = Folder(L"Program Files (x86)\\VSTPlugins");
    const std::wstring steinberg86 = Folder(L"Program Files (x86)\\Common Files\\Steinberg\\VST2");
    const std::wstring vst3 = Folder(L"Program Files\\Common Files\\VST3");
    const std::wstring clap86 = Folder(L"Program Files (x86)\\Common Files\\CLAP");
    const std::wstring userClap = Folder(L"Local\\Programs\\Common\\CLAP");
    Module(registry64, L"registry64.dll");
    Module(registry32, L"registry32.dll");
    Module(vstPlugins, L"vstplugins.dll");
    Module(vst2, L"vst2.dll");
    Module(vstPlugins86, L"vstplugins86.dll");
    Module(steinberg86, L"steinberg86.dll");
    Stage(plugins, "fx_effect", L"given", "name=Given\n");

    CRun run = RunClient(Arguments({L"--standard-folders", plugins.path}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(0)) << run.output;
    std::string listed;
    for (const std::wstring &folder :
         {registry64, registry32, vstPlugins, vst2, vstPlugins86, steinberg86, vst3, clap86, userClap, clapA})
        listed += "  " + ToUtf8(folder) + "\n";
    EXPECT_NE(run.output.find("\nStandard folders scanned:\n" + listed + "7 modules, 7 plug-ins"), std::string::npos)
        << run.output;
    std::map<std::string, Json> modules = ByName(ReadCatalogue(catalogue));
    EXPECT_EQ(modules.size(), 7u);
    for (const char *name : {"registry64.dll", "registry32.dll", "vstplugins.dll", "vst2.dll", "vstplugins86.dll",
                             "steinberg86.dll", "given.dll"})
        EXPECT_EQ(modules[name].value("outcome", ""), "ok") << name;

    // With none of them there, the run scans what it was given and says so.
    for (const wchar_t *name : {L"ProgramW6432", L"ProgramFiles", L"ProgramFiles(x86)", L"CommonProgramW6432",
                                     L"CommonProgramFiles", L"CommonProgramFiles(x86)", L"LOCALAPPDATA", L"CLAP_PATH"})
        SetVariable(name, tree / L"Nowhere");
    SetRegistryFolder(KEY_WOW64_64KEY, REG_SZ, tree / L"Nowhere");
    SetRegistryFolder(KEY_WOW64_32KEY, REG_SZ, tree / L"Nowhere");
    ASSERT_TRUE(DeleteFileW(catalogue.c_str()));
    run = RunClient(Arguments({L"--standard-folders"}));
    EXPECT_EQ(run.exitCode, std::optional<unsigned long>(0)) << run.output;
    EXPECT_NE(run.output.find("\nStandard folders: none of them exists here\n0 modules"), std::string::npos)
        << run.output;
}

}  // namespace
