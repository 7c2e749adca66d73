// End-to-end scans through the scanner: real servers, fixture plug-ins that
// behave well or crash, hang, show a dialog or end the process, each module
// given exactly one outcome with its stage and message while the others are
// still catalogued.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "host/text/utf8.h"
#include "host/scanner/scanner.h"
#include "protocol/protocol.h"
#include "tests/fixtures/fixture_files.h"

namespace ScanHost {

bool operator==(const CDialog &a, const CDialog &b)
{
    return a.title == b.title && a.text == b.text;
}

void PrintTo(const CDialog &dialog, std::ostream *out)
{
    *out << "{\"" << dialog.title << "\", \"" << dialog.text << "\"}";
}

}  // namespace ScanHost

using FixtureFiles::CTempFolder;
using FixtureFiles::ReadTrace;
using FixtureFiles::Stage;
using namespace ScanHost;

namespace {

// Whether every module's server could be started.
testing::AssertionResult ScannedAll(const std::vector<CUnscanned> &unscanned)
{
    if (unscanned.empty())
        return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure();
    for (const CUnscanned &platform : unscanned)
        failure << platform.modules.size() << " " << PlatformName(platform.platform)
                << " modules left unscanned: " << platform.reason << "\n";
    return failure;
}

// A hang is any silence this long; short, so the hanging cases stay quick.
const std::chrono::milliseconds kHangTimeout{10000};

CScanOptions Options(const std::wstring &dumpFolder, unsigned jobs)
{
    CScanOptions options;
    options.servers.x86 = FixtureFiles::ServerExe(Protocol::kPlatformX86);
    options.servers.x64 = FixtureFiles::ServerExe(Protocol::kPlatformX64);
    options.dumpFolder = dumpFolder;
    options.timeout = kHangTimeout;
    options.startLimit = std::chrono::milliseconds(60000);
    options.jobs = jobs;
    return options;
}

CModuleEntry Module(const std::wstring &path)
{
    CModuleEntry entry;
    entry.path = ToUtf8(path);
    return entry;
}

struct CCase {
    const char *name;     // the module's file name, without ".dll"
    const char *variant;  // the fixture DLL it is a copy of
    const char *config;
    EOutcome outcome;
    const char *stage;
    const char *message;  // a part the message must hold
    bool dump;            // a dump was found for it
};

const CCase kCases[] = {
    {"good", "fx_effect", "name=Good Reverb\nid=0x476F6F64\n", EOutcome::Ok, "", "1 plug-in", false},
    {"no-entry", "fx_noentry", "", EOutcome::NotAPlugin, "", "Entry point not found, not a VST plugin", false},
    {"jbridge", "fx_jbridge", "", EOutcome::NotAPlugin, "", "Module is a jBridge bootstrap, ignoring", false},
    {"null-effect", "fx_effect", "returnNull=1\n", EOutcome::NotAPlugin, "", "Entry point returned NULL", false},
    {"bad-magic", "fx_effect", "magic=1\n", EOutcome::NotAPlugin, "", "Bad magic", false},
    {"needs-dependency", "fx_needsdependency", "", EOutcome::MissingDependency, "",
     "needs fx_dependency.dll (not found), wanted by needs-dependency.dll", false},
    {"crash-entry", "fx_effect", "crash=entry\n", EOutcome::Crash, "entry point", "crashed in the entry point or a query (exit code 9)",
     true},
    {"crash-query", "fx_effect", "crash=query\n", EOutcome::Crash, "entry point", "crashed in the entry point", true},
    {"crash-close", "fx_effect", "crash=close\nname=Survivor\n", EOutcome::Ok, "", "1 plug-in", false},
    {"hang-entry", "fx_effect", "hang=entry\n", EOutcome::Hang, "entry point", "no answer for 10 s in the entry point or a query",
     false},
    {"hang-query", "fx_effect", "hang=query\n", EOutcome::Hang, "entry point", "no answer for 10 s", false},
    {"nag", "fx_effect", "messageBox=Please register this copy.\nmessageBoxTitle=Trial version\n", EOutcome::Dialog,
     "entry point", "showed a window in the entry point or a query: \"Trial version\": Please register this copy.", false},
    // A window whose text answers claim far more than the buffer holds.
    {"liar", "fx_effect", "window=Activation\nwindowText=Enter your serial\nwindowLies=1\n", EOutcome::Dialog,
     "entry point", "\"Activation\": Enter your serial", false},
    {"exit-process", "fx_effect", "end=exitprocess\nexitCode=5\n", EOutcome::Exit, "entry point",
     "ended the server process in the entry point or a query (exit code 5)", false},
    {"exit-zero", "fx_effect", "end=exit\nexitCode=0\n", EOutcome::Exit, "entry point", "(exit code 0)", false},
};

TEST(ScannerTest, EveryModuleGetsItsOutcomeAndTheGoodOnesAreAllCatalogued)
{
    CTempFolder plugins, dumps;
    std::vector<CModuleEntry> modules;
    for (const CCase &c : kCases) {
        std::wstring dll = Stage(plugins, c.variant, FromUtf8(c.name), c.config);
        ASSERT_FALSE(dll.empty()) << c.name;
        modules.push_back(Module(dll));
    }

    CScanner scanner(Options(dumps.path, 2));
    std::vector<size_t> finished;
    CScanCallbacks callbacks;
    callbacks.finished = [&](size_t index, const CModuleEntry &, EDecidedBy) { finished.push_back(index); };
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, callbacks)));
    EXPECT_EQ(finished.size(), modules.size());

    // The entries come back in the order the modules were given.
    std::vector<std::string> dumpsClaimed;
    for (size_t i = 0; i < modules.size(); ++i) {
        const CModuleEntry &module = modules[i];
        const CCase *c = &kCases[i];
        SCOPED_TRACE(c->name);
        EXPECT_NE(module.path.find(std::string("\\") + c->name + ".dll"), std::string::npos) << module.path;
        EXPECT_EQ(OutcomeName(module.outcome), std::string(OutcomeName(c->outcome))) << module.message;
        EXPECT_EQ(module.failure.stage, c->stage);
        EXPECT_NE(module.message.find(c->message), std::string::npos) << module.message;
        EXPECT_FALSE(module.scanned.empty());
        EXPECT_EQ(!module.failure.dump.empty(), c->dump) << module.failure.dump;
        if (!module.failure.dump.empty())
            dumpsClaimed.push_back(module.failure.dump);
        if (module.outcome == EOutcome::Crash) {
            EXPECT_EQ(module.failure.exitCode, std::optional<uint32_t>(9));
        }
        if (module.outcome == EOutcome::Ok) {
            ASSERT_EQ(module.plugins.size(), 1u);
            EXPECT_FALSE(module.plugins[0].shellId);
        } else {
            EXPECT_TRUE(module.plugins.empty());
        }
    }
    // Each crash has a dump of its own.
    std::sort(dumpsClaimed.begin(), dumpsClaimed.end());
    EXPECT_EQ(std::unique(dumpsClaimed.begin(), dumpsClaimed.end()), dumpsClaimed.end());

    const CModuleEntry &good = modules[0];
    ASSERT_EQ(good.plugins.size(), 1u);
    EXPECT_EQ(good.plugins[0].name, "Good Reverb");
    EXPECT_EQ(good.plugins[0].id, "476F6F64");
    // effClose faulted and was survived: the plug-in's fields are all there.
    const CModuleEntry &survivor = modules[std::find_if(std::begin(kCases), std::end(kCases),
                                                        [](const CCase &c) { return strcmp(c.name, "crash-close") == 0; }) -
                                           std::begin(kCases)];
    ASSERT_EQ(survivor.plugins.size(), 1u);
    EXPECT_EQ(survivor.plugins[0].name, "Survivor");

    // A module that is no plug-in keeps its file's version whichever of the
    // server's verdicts said so; the jBridge fixture has no version block.
    const std::map<std::string, std::string> versions = {
        {"no-entry", "2.1.0.5"}, {"jbridge", ""}, {"null-effect", "2.1.0.5"}, {"bad-magic", "2.1.0.5"}};
    for (size_t i = 0; i < modules.size(); ++i) {
        if (kCases[i].outcome != EOutcome::NotAPlugin)
            continue;
        SCOPED_TRACE(kCases[i].name);
        EXPECT_EQ(modules[i].version, versions.at(kCases[i].name));
    }
}

// What the server warns of while a module is scanned stays with the module,
// or with the shell's plug-in, that made it happen: each text once.
TEST(ScannerTest, TheServersWarningsStayWithWhatCausedThem)
{
    CTempFolder plugins, dumps;
    std::vector<CModuleEntry> modules{
        Module(Stage(plugins, "fx_effect", L"quiet", "name=Quiet\n")),
        Module(Stage(plugins, "fx_effect", L"unmasks", "fpu=unmask\n")),
        Module(Stage(plugins, "fx_effect", L"asks", "calls=99,99,98\n")),
        Module(Stage(plugins, "fx_effect", L"bundle",
                     "category=10\nshell=11111111 First\nshell=22222222 Second\nfpu=unmask\n")),
    };
    CScanner scanner(Options(dumps.path, 1));
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));
    for (const CModuleEntry &module : modules)
        ASSERT_EQ(module.outcome, EOutcome::Ok) << module.path << ": " << module.message;

    auto changesMxcsr = [](const std::vector<std::string> &warnings) {
        return std::any_of(warnings.begin(), warnings.end(), [](const std::string &warning) {
            return warning.rfind("Plug-in changed MXCSR from ", 0) == 0 &&
                   warning.find("; restored") == warning.size() - 10;
        });
    };
    EXPECT_TRUE(modules[0].warnings.empty());
    EXPECT_TRUE(modules[0].plugins[0].warnings.empty());
    EXPECT_TRUE(changesMxcsr(modules[1].warnings));
    EXPECT_EQ(modules[2].warnings,
              (std::vector<std::string>{"Unhandled audioMaster opCode - 99", "Unhandled audioMaster opCode - 98"}));
    // The shell's enumeration is the module's, each plug-in's scan its own.
    const CModuleEntry &bundle = modules[3];
    EXPECT_TRUE(changesMxcsr(bundle.warnings));
    ASSERT_EQ(bundle.plugins.size(), 2u);
    for (const CPluginEntry &plugin : bundle.plugins)
        EXPECT_TRUE(changesMxcsr(plugin.warnings)) << plugin.name;
}

// A shell of three whose second plug-in crashes: that one gets the crash as
// its own entry, a fresh server takes the third, and the module is catalogued
// with all three.
TEST(ScannerTest, AShellKeepsItsOtherPluginsWhenOneCrashes)
{
    CTempFolder plugins, dumps;
    std::wstring dll = Stage(plugins, "fx_effect", L"bundle",
                             "category=10\nshell=11111111 First\nshell=22222222 Second\nshell=33333333 Third\n"
                             "crash=entry\nonly=22222222\n");
    std::vector<CModuleEntry> modules{Module(dll)};
    CScanner scanner(Options(dumps.path, 1));
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));

    const CModuleEntry &module = modules[0];
    EXPECT_EQ(module.outcome, EOutcome::Ok) << module.message;
    EXPECT_EQ(module.message, "shell of 3 plug-ins, 1 failed");
    ASSERT_EQ(module.plugins.size(), 3u);
    const char *ids[] = {"11111111", "22222222", "33333333"};
    const char *names[] = {"First", "Second", "Third"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(module.plugins[i].id, ids[i]);
        EXPECT_EQ(module.plugins[i].shellId, std::optional<std::string>(ids[i]));
        EXPECT_EQ(module.plugins[i].name, names[i]);
    }
    EXPECT_FALSE(module.plugins[0].outcome);
    EXPECT_FALSE(module.plugins[2].outcome);
    ASSERT_TRUE(module.plugins[1].outcome);
    EXPECT_EQ(*module.plugins[1].outcome, EOutcome::Crash);
    EXPECT_EQ(module.plugins[1].failure.stage, "entry point");
    EXPECT_FALSE(module.plugins[1].failure.dump.empty());

    // The crashing plug-in was tried once more in a fresh server (which loads
    // the module again for it), and the third went to a fresh server too.
    int crashes = 0;
    for (const std::string &line : ReadTrace(dll))
        crashes += line == "fault entry";
    EXPECT_EQ(crashes, 2);
}

// A crashed server is a crash however long its dump takes, decided once the
// server is gone: a dump that takes many times the silence allowed (the
// plug-in's thread has a stack of many megabytes, which its overflow fills
// and the dump holds), and a crash whose output a process the plug-in
// started keeps open (the silence allowed is far longer than the test may
// run, so only seeing the server gone ends the request).
TEST(ScannerTest, ACrashedServerIsACrashHoweverLongItsDumpTakes)
{
    const std::string helper =
        "\"" + FixtureFiles::ConfigText(FixtureFiles::WindowsPath(TEST_BIN_DIR "/process-child.exe")) + "\" sleep";
    const struct {
        const char *name;
        std::string config;
        std::chrono::milliseconds timeout;
        const char *exception;  // how the exception's name begins
        const char *traced;     // what the plug-in traced before its crash
    } cases[] = {
        {"slow-dump", "crash=thread\nfault=stack\nthreadStackMb=32\n", std::chrono::milliseconds(1000),
         "stack overflow", "fault thread"},
        {"held-output", "startChild=" + helper + "\ncrash=entry\n", std::chrono::minutes(10),
         "access violation writing 0x", "child started"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CTempFolder plugins, dumps;
        std::wstring dll = Stage(plugins, "fx_effect", FromUtf8(c.name), c.config);
        ASSERT_FALSE(dll.empty());
        std::vector<CModuleEntry> modules{Module(dll)};
        CScanOptions options = Options(dumps.path, 1);
        options.timeout = c.timeout;
        CScanner scanner(options);
        ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));

        const CModuleEntry &module = modules[0];
        EXPECT_EQ(module.outcome, EOutcome::Crash) << module.message;
        EXPECT_EQ(module.failure.exitCode, std::optional<uint32_t>(9));
        EXPECT_EQ(module.failure.stage, "entry point");
        EXPECT_FALSE(module.failure.dump.empty());
        EXPECT_EQ(module.failure.exception.rfind(c.exception, 0), 0u) << module.failure.exception;
        EXPECT_EQ(module.message.rfind(std::string("crashed in the entry point or a query (exit code 9): ") +
                                           c.exception, 0),
                  0u)
            << module.message;
        std::vector<std::string> trace = ReadTrace(dll);
        EXPECT_NE(std::find(trace.begin(), trace.end(), c.traced), trace.end());
    }
}

// A runaway recursion in small frames leaves next to no stack when the
// overflow is raised. Where that is too little to handle it (64-bit Wine)
// only the server's thread ends: no crash handling runs, no dump is written
// and the process runs on, silent. Either way the module is a crash, in the
// stage it was in, and never a hang.
TEST(ScannerTest, AStackOverflowThatEndsOnlyItsThreadIsACrash)
{
    CTempFolder plugins, dumps;
    std::wstring dll = Stage(plugins, "fx_effect", L"runaway", "crash=entry\nfault=recursion\n");
    ASSERT_FALSE(dll.empty());
    std::vector<CModuleEntry> modules{Module(dll)};
    CScanner scanner(Options(dumps.path, 1));
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));

    const CModuleEntry &module = modules[0];
    EXPECT_EQ(module.outcome, EOutcome::Crash) << module.message;
    EXPECT_EQ(module.failure.stage, "entry point");
    EXPECT_EQ(module.message.rfind("crashed in the entry point or a query", 0), 0u) << module.message;
    std::vector<std::string> trace = ReadTrace(dll);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "fault entry"), trace.end());
}

// Plug-ins that keep their server writing, so that it is never silent: each
// is ended at its request's time limit or at a cap on what the server writes
// for one request, and gets a hang that says which and where. The line cap
// is lowered so that its case is quick (at the default a server under Wine
// takes over a minute to write that much); the byte cap and the channel's
// longest line are their defaults.
TEST(ScannerBusyTest, APluginThatKeepsTheServerWritingIsEndedAtALimit)
{
    struct {
        const char *name;
        const char *config;
        const char *stage;
        const char *message;
        const char *traced;  // traced once: no second server was tried
    } cases[] = {
        {"chatter-entry", "chatter=entry\nchatterEveryMs=10\n", "entry point",
         "kept the server busy for the whole limit of 4 s in the entry point or a query", "chatter entry"},
        {"chatter-thread", "chatter=thread\nchatterEveryMs=10\nname=Ticker\n", "close",
         "kept the server busy for the whole limit of 4 s in effClose", "close waits for the chatter"},
        {"flood-lines", "chatter=entry\n", "entry point", "wrote more than 2000 lines in the entry point or a query",
         "chatter entry"},
        {"flood-bytes", "chatter=entry\nchatterCanDo=65536\n", "entry point",
         "wrote more than 16 MiB in the entry point or a query", "chatter entry"},
        {"flood-long-line", "chatter=entry\nchatterCanDo=2000000\n", "entry point",
         "wrote a line longer than 1 MiB in the entry point or a query", "chatter entry"},
    };
    CTempFolder plugins, dumps;
    std::vector<CModuleEntry> modules;
    std::vector<std::wstring> dlls;
    for (const auto &c : cases) {
        dlls.push_back(Stage(plugins, "fx_effect", FromUtf8(c.name), c.config));
        ASSERT_FALSE(dlls.back().empty()) << c.name;
        modules.push_back(Module(dlls.back()));
    }
    // Three requests of 1.5 s each: the module takes longer than the limit,
    // but each of its plug-ins has a limit of its own.
    std::wstring shell = Stage(plugins, "fx_effect", L"slow-shell",
                               "category=10\nshell=11111111 First\nshell=22222222 Second\ndelayMs=1500\n");
    modules.push_back(Module(shell));

    // One job, each failure ending its server: every case starts in a fresh
    // server and is not tried twice.
    CScanOptions options = Options(dumps.path, 1);
    options.requestLimit = std::chrono::seconds(4);
    options.mostLinesPerRequest = 2000;
    CScanner scanner(options);
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const CModuleEntry &module = modules[i];
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(OutcomeName(module.outcome), std::string("hang")) << module.message;
        EXPECT_EQ(module.failure.stage, cases[i].stage);
        EXPECT_EQ(module.message, cases[i].message);
        EXPECT_TRUE(module.plugins.empty());
        std::vector<std::string> trace = ReadTrace(dlls[i]);
        EXPECT_EQ(std::count(trace.begin(), trace.end(), cases[i].traced), 1);
    }
    const CModuleEntry &slow = modules.back();
    EXPECT_EQ(slow.outcome, EOutcome::Ok) << slow.message;
    EXPECT_EQ(slow.message, "shell of 2 plug-ins");
    ASSERT_EQ(slow.plugins.size(), 2u);
    EXPECT_FALSE(slow.plugins[0].outcome);
    EXPECT_FALSE(slow.plugins[1].outcome);
}

// Damage a plug-in leaves in its server is not blamed on the next module: a
// failure in a server that served others first is tried again in a fresh one.
TEST(ScannerTest, AModuleKilledByWhatTheLastOneLeftIsScannedAgainInAFreshServer)
{
    CTempFolder plugins, dumps;
    std::wstring poisoner = Stage(plugins, "fx_effect", L"a-poisoner", "poison=1\nname=Poisoner\n");
    std::wstring victim = Stage(plugins, "fx_effect", L"b-victim", "name=Victim\n");
    std::vector<CModuleEntry> modules{Module(poisoner), Module(victim)};
    CScanner scanner(Options(dumps.path, 1));
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));

    EXPECT_EQ(modules[0].outcome, EOutcome::Ok) << modules[0].message;
    EXPECT_EQ(modules[1].outcome, EOutcome::Ok) << modules[1].message;
    ASSERT_EQ(modules[1].plugins.size(), 1u);
    EXPECT_EQ(modules[1].plugins[0].name, "Victim");
    // It did fault in the poisoned server first.
    std::vector<std::string> trace = ReadTrace(victim);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "fault poisoned"), trace.end());
}

TEST(ScannerTest, AServerIsReplacedAfterItsShareOfModules)
{
    CTempFolder plugins, dumps;
    std::vector<CModuleEntry> modules;
    for (int i = 0; i < 5; ++i)
        modules.push_back(Module(Stage(plugins, "fx_effect", L"m" + std::to_wstring(i), "name=M\ntracePid=1\n")));
    CScanOptions options = Options(dumps.path, 1);
    options.modulesPerServer = 2;
    CScanner scanner(options);
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));
    for (const CModuleEntry &module : modules)
        EXPECT_EQ(module.outcome, EOutcome::Ok);
    // Each fixture traces the process it was loaded in; three servers for five
    // modules, two each.
    std::vector<std::string> processes;
    for (const CModuleEntry &module : modules)
        for (const std::string &line : ReadTrace(FromUtf8(module.path)))
            if (line.compare(0, 4, "pid ") == 0)
                processes.push_back(line);
    ASSERT_EQ(processes.size(), 5u);
    EXPECT_EQ(processes[0], processes[1]);
    EXPECT_NE(processes[1], processes[2]);
    EXPECT_EQ(processes[2], processes[3]);
    EXPECT_NE(processes[3], processes[4]);
}

// A folder of one machine gets every server: two jobs, two servers side by
// side, each module slow enough that neither takes them all.
TEST(ScannerTest, AFolderOfOneMachineGetsEveryJob)
{
    CTempFolder plugins;
    std::vector<CModuleEntry> modules;
    for (int i = 0; i < 4; ++i)
        modules.push_back(
            Module(Stage(plugins, "fx_effect", L"slow" + std::to_wstring(i), "delayMs=1500\ntracePid=1\n")));
    CScanner scanner(Options(std::wstring(), 2));
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));
    std::vector<std::string> processes;
    for (const CModuleEntry &module : modules) {
        EXPECT_EQ(module.outcome, EOutcome::Ok) << module.message;
        for (const std::string &line : ReadTrace(FromUtf8(module.path)))
            if (line.compare(0, 4, "pid ") == 0)
                processes.push_back(line);
    }
    ASSERT_EQ(processes.size(), 4u);
    std::sort(processes.begin(), processes.end());
    EXPECT_EQ(std::unique(processes.begin(), processes.end()) - processes.begin(), 2);
}

// Modules whose files alone say what they are: never loaded, so no server
// is needed for them (this scanner's servers do not exist), and a DLL's
// start-up code never runs.
TEST(ScannerTest, WhatTheFileAloneTellsNeedsNoServer)
{
    CTempFolder plugins;
    std::string effect;
    ASSERT_TRUE(FixtureFiles::ReadFileBytes(FixtureFiles::FixtureDll("fx_effect"), &effect));
    IMAGE_DOS_HEADER dos;
    memcpy(&dos, effect.data(), sizeof dos);
    const size_t fileHeader = dos.e_lfanew + 4;
    IMAGE_FILE_HEADER file;
    memcpy(&file, effect.data() + fileHeader, sizeof file);
    const size_t sectionTable = fileHeader + sizeof file + file.SizeOfOptionalHeader;
    IMAGE_OPTIONAL_HEADER optional;
    memcpy(&optional, effect.data() + fileHeader + sizeof file, sizeof optional);
    // The import directory's file offset, from the section that holds it.
    const DWORD importRva = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    size_t importDirectory = 0;
    for (WORD i = 0; i < file.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER section;
        memcpy(&section, effect.data() + sectionTable + i * sizeof section, sizeof section);
        if (importRva >= section.VirtualAddress && importRva < section.VirtualAddress + section.SizeOfRawData)
            importDirectory = section.PointerToRawData + (importRva - section.VirtualAddress);
    }
    ASSERT_GT(importDirectory, sectionTable);
    std::string bogusImports = effect;
    DWORD outside = 0x7FFF0000;
    // The same module, claiming to be for ARM64.
    std::string arm = effect;
    const WORD arm64 = 0xAA64;
    memcpy(&arm[fileHeader + offsetof(IMAGE_FILE_HEADER, Machine)], &arm64, sizeof arm64);
    memcpy(&bogusImports[fileHeader + sizeof file + offsetof(IMAGE_OPTIONAL_HEADER, DataDirectory) +
                         IMAGE_DIRECTORY_ENTRY_IMPORT * sizeof(IMAGE_DATA_DIRECTORY)],
           &outside, sizeof outside);

    struct {
        const wchar_t *name;
        std::string bytes;
        const char *variant;  // or a fixture copied whole
        EOutcome outcome;
        const char *message;
    } const cases[] = {
        {L"readme", "This folder holds the plug-ins.\r\n", nullptr, EOutcome::NotAPlugin, "not a Windows module"},
        {L"cut-dos", effect.substr(0, 40), nullptr, EOutcome::NotAPlugin, "not a Windows module"},
        {L"cut-pe", effect.substr(0, fileHeader + 8), nullptr, EOutcome::NotAPlugin, "not a Windows module"},
        {L"cut-sections", effect.substr(0, sectionTable + 20), nullptr, EOutcome::NotAPlugin, "not a Windows module"},
        {L"cut-imports", effect.substr(0, importDirectory + 10), nullptr, EOutcome::NotAPlugin, "not a Windows module"},
        {L"bogus-imports", bogusImports, nullptr, EOutcome::NotAPlugin, "not a Windows module"},
        {L"arm", arm, nullptr, EOutcome::UnsupportedMachine, "a module for ARM64, which no scan server loads"},
        {L"helper", "", "fx_noentry", EOutcome::NotAPlugin, "Entry point not found, not a VST plugin"},
    };
    std::vector<CModuleEntry> modules;
    for (const auto &c : cases) {
        std::wstring path = plugins / (std::wstring(c.name) + L".dll");
        if (c.variant)
            path = Stage(plugins, c.variant, c.name, "");
        else
            ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, c.bytes));
        modules.push_back(Module(path));
    }
    CScanOptions options = Options(std::wstring(), 1);
    options.servers = {plugins / L"no-such-server.exe", plugins / L"no-such-server.exe"};
    CScanner scanner(options);
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));
    for (size_t i = 0; i < modules.size(); ++i) {
        SCOPED_TRACE(ToUtf8(cases[i].name));
        EXPECT_EQ(OutcomeName(modules[i].outcome), std::string(OutcomeName(cases[i].outcome)));
        EXPECT_EQ(modules[i].message, cases[i].message);
        EXPECT_FALSE(modules[i].scanned.empty());
    }
    // The helper DLL's start-up code writes a trace whenever it is loaded:
    // the scan left none, and its entry has the version the server would have
    // read from its file.
    EXPECT_TRUE(ReadTrace(FromUtf8(modules.back().path)).empty());
    EXPECT_EQ(modules.back().version, "2.1.0.5");
    HMODULE loaded = LoadLibraryW(FromUtf8(modules.back().path).c_str());
    ASSERT_NE(loaded, nullptr);
    FreeLibrary(loaded);
    EXPECT_FALSE(ReadTrace(FromUtf8(modules.back().path)).empty());
}

// Only the DLLs that are nowhere the loader looks are named: behind a helper
// DLL beside the plug-in, the one the helper needs; beside the Visual C++
// 2008 run time (kept in the side-by-side store on Windows), the other one.
TEST(ScannerTest, OnlyTheDependenciesTheLoaderCannotFindAreNamed)
{
    struct {
        const char *variant;
        const wchar_t *name;
        const char *helper;  // a DLL of the plug-in's own staged beside it, or nullptr
        std::vector<CMissingDependency> missing;
        const char *message;
    } const cases[] = {
        {"fx_needsbridge", L"Bridged Synth", "fx_bridge", {{"fx_absent.dll", "fx_bridge.dll"}},
         "needs fx_absent.dll (not found), wanted by fx_bridge.dll"},
        {"fx_needsruntime", L"Vintage Synth", nullptr, {{"fx_dependency.dll", "Vintage Synth.dll"}},
         "needs fx_dependency.dll (not found), wanted by Vintage Synth.dll"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variant);
        CTempFolder plugins, dumps;
        if (c.helper) {
            ASSERT_FALSE(Stage(plugins, c.helper, FromUtf8(c.helper), "").empty());
        }
        std::vector<CModuleEntry> modules{Module(Stage(plugins, c.variant, c.name, ""))};
        CScanner scanner(Options(dumps.path, 1));
        ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));
        EXPECT_EQ(modules[0].outcome, EOutcome::MissingDependency) << modules[0].message;
        EXPECT_EQ(modules[0].message, c.message);
        ASSERT_EQ(modules[0].missing.size(), c.missing.size());
        for (size_t i = 0; i < c.missing.size(); ++i) {
            EXPECT_EQ(modules[0].missing[i].name, c.missing[i].name);
            EXPECT_EQ(modules[0].missing[i].wantedBy, c.missing[i].wantedBy);
        }
    }
}

struct CDialogCase {
    const char *name;
    const char *config;
    EOutcome outcome;
    const char *message;  // a part the message must hold
    std::vector<CDialog> dialogs;
    const char *traced;  // a line the fixture traced after the dialog, or nullptr
};

const CDialogCase kDialogCases[] = {
    {"good", "name=Quiet\n", EOutcome::Ok, "1 plug-in", {}, nullptr},
    // Cancel is pressed: the plug-in hears IDCANCEL.
    {"nag", "messageBox=Please register this copy.\nmessageBoxTitle=Trial version\nname=Nagger\n", EOutcome::Ok,
     "1 plug-in", {{"Trial version", "Please register this copy."}}, "message box answer 2"},
    // A Yes/No question is declined with No.
    {"question", "messageBox=Check for updates?\nmessageBoxTitle=Updates\nmessageBoxType=yesno\n", EOutcome::Ok,
     "1 plug-in", {{"Updates", "Check for updates?"}}, "message box answer 7"},
    {"notice", "messageBox=Thank you for trying.\nmessageBoxTitle=Welcome\nmessageBoxType=ok\n", EOutcome::Ok,
     "1 plug-in", {{"Welcome", "Thank you for trying."}}, "message box closed"},
    {"twice", "messageBox=Demo mode\nmessageBoxTitle=Demo\nmessageBoxCount=2\n", EOutcome::Ok, "1 plug-in",
     {{"Demo", "Demo mode"}, {"Demo", "Demo mode"}}, "message box answer 2"},
    // A window of the plug-in's own goes through its close button.
    {"own-window", "window=Activation\nwindowText=Enter your serial\n", EOutcome::Ok, "1 plug-in",
     {{"Activation", "Enter your serial"}}, "window closed"},
    // Silent before the box and after it, each time for less than the
    // timeout but longer than it in all: the time counts from the closing.
    {"slow-nag", "messageBox=Trial\nmessageBoxTitle=Slow\ndelayMs=6000\ndelayAfterMs=6000\n", EOutcome::Ok,
     "1 plug-in", {{"Slow", "Trial"}}, "message box answer 2"},
    // A window that ignores its close button is left, and the timeout
    // makes the outcome.
    {"stubborn", "window=Licence\nwindowText=Enter your key\nwindowRefuses=1\n", EOutcome::Dialog,
     "showed a window in the entry point or a query: \"Licence\": Enter your key", {}, nullptr},
};

// With dialogs dismissed, each window a plug-in shows in its entry point is
// recorded and closed, and the scan goes on to its answer.
TEST(ScannerDialogTest, WindowsAreClosedAndTheScanGoesOn)
{
    CTempFolder plugins, dumps;
    std::vector<CModuleEntry> modules;
    std::vector<std::wstring> dlls;
    for (const CDialogCase &c : kDialogCases) {
        dlls.push_back(Stage(plugins, "fx_effect", FromUtf8(c.name), c.config));
        ASSERT_FALSE(dlls.back().empty()) << c.name;
        modules.push_back(Module(dlls.back()));
    }
    CScanOptions options = Options(dumps.path, 2);
    options.dismissDialogs = true;
    CScanner scanner(options);
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));

    for (size_t i = 0; i < modules.size(); ++i) {
        const CDialogCase &c = kDialogCases[i];
        const CModuleEntry &module = modules[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OutcomeName(module.outcome), std::string(OutcomeName(c.outcome))) << module.message;
        EXPECT_NE(module.message.find(c.message), std::string::npos) << module.message;
        ASSERT_EQ(module.dialogs.size(), c.dialogs.size());
        for (size_t d = 0; d < c.dialogs.size(); ++d) {
            EXPECT_EQ(module.dialogs[d].title, c.dialogs[d].title);
            EXPECT_EQ(module.dialogs[d].text, c.dialogs[d].text);
        }
        if (c.traced) {
            std::vector<std::string> trace = ReadTrace(dlls[i]);
            EXPECT_NE(std::find(trace.begin(), trace.end(), c.traced), trace.end());
        }
        if (module.outcome == EOutcome::Ok) {
            EXPECT_EQ(module.plugins.size(), 1u);
        }
    }
    EXPECT_EQ(modules[1].plugins[0].name, "Nagger");
}

// Without the option the same message box is a dialog, as before.
TEST(ScannerDialogTest, WithoutDismissingAMessageBoxIsADialog)
{
    CTempFolder plugins, dumps;
    std::wstring dll =
        Stage(plugins, "fx_effect", L"nag", "messageBox=Please register this copy.\nmessageBoxTitle=Trial version\n");
    std::vector<CModuleEntry> modules{Module(dll)};
    CScanner scanner(Options(dumps.path, 1));
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));
    EXPECT_EQ(modules[0].outcome, EOutcome::Dialog) << modules[0].message;
    EXPECT_NE(modules[0].message.find("\"Trial version\": Please register this copy."), std::string::npos);
    EXPECT_TRUE(modules[0].dialogs.empty());
    std::vector<std::string> trace = ReadTrace(dll);
    EXPECT_EQ(std::find(trace.begin(), trace.end(), "message box closed"), trace.end());
}

// A shell whose second plug-in nags: the dialog is that plug-in's, the
// module's own list stays empty, and every plug-in is catalogued.
TEST(ScannerDialogTest, AShellPluginsNagLandsInItsOwnEntry)
{
    CTempFolder plugins, dumps;
    std::wstring dll = Stage(plugins, "fx_effect", L"bundle",
                             "category=10\nshell=11111111 First\nshell=22222222 Second\nshell=33333333 Third\n"
                             "messageBox=Second is a demo\nmessageBoxTitle=Demo\nonly=22222222\n");
    std::vector<CModuleEntry> modules{Module(dll)};
    CScanOptions options = Options(dumps.path, 1);
    options.dismissDialogs = true;
    CScanner scanner(options);
    ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));

    const CModuleEntry &module = modules[0];
    EXPECT_EQ(module.outcome, EOutcome::Ok) << module.message;
    EXPECT_EQ(module.message, "shell of 3 plug-ins");
    EXPECT_TRUE(module.dialogs.empty());
    ASSERT_EQ(module.plugins.size(), 3u);
    for (const CPluginEntry &plugin : module.plugins)
        EXPECT_FALSE(plugin.outcome) << plugin.id << ": " << plugin.message;
    EXPECT_TRUE(module.plugins[0].dialogs.empty());
    ASSERT_EQ(module.plugins[1].dialogs.size(), 1u);
    EXPECT_EQ(module.plugins[1].dialogs[0].title, "Demo");
    EXPECT_EQ(module.plugins[1].dialogs[0].text, "Second is a demo");
    EXPECT_TRUE(module.plugins[2].dialogs.empty());
}

// Plug-ins that leave a window up after their answer, each followed by an
// innocent one, all in one server's turn: the window is charged to the
// plug-in that made it (listed when windows are dismissed, never otherwise),
// and the next module, or the shell's next plug-in, starts in a server that
// shows nothing. A module that hangs after such a window is a hang at its
// first attempt, never a dialog scanned again.
TEST(ScannerDialogTest, AWindowLeftUpIsChargedToThePluginThatMadeIt)
{
    const CDialog registration{"Registration", "Register within 30 days"};
    const CDialog splash{"Splash", "Second is loading"};
    const CDialog welcome{"Welcome", "Thanks for installing"};
    for (bool dismiss : {false, true}) {
        SCOPED_TRACE(dismiss ? "dismissing dialogs" : "not dismissing dialogs");
        CTempFolder plugins, dumps;
        const std::wstring leaver = Stage(plugins, "fx_effect", L"leaver",
                                          "leaveWindow=Registration\nwindowText=Register within 30 days\nname=Leaver\n");
        const std::wstring hanger = Stage(plugins, "fx_effect", L"hanger", "hang=entry\n");
        const std::vector<std::wstring> dlls{
            leaver,
            Stage(plugins, "fx_effect", L"innocent", "name=Innocent\n"),
            Stage(plugins, "fx_effect", L"bundle",
                  "category=10\nshell=11111111 First\nshell=22222222 Second\nshell=33333333 Third\n"
                  "leaveWindow=Splash\nwindowText=Second is loading\nonly=22222222\n"),
            Stage(plugins, "fx_effect", L"welcomer", "leaveWindow=Welcome\nwindowText=Thanks for installing\n"),
            hanger,
        };
        std::vector<CModuleEntry> modules;
        for (const std::wstring &dll : dlls) {
            ASSERT_FALSE(dll.empty());
            modules.push_back(Module(dll));
        }
        CScanOptions options = Options(dumps.path, 1);
        options.dismissDialogs = dismiss;
        CScanner scanner(options);
        ASSERT_TRUE(ScannedAll(scanner.Scan(&modules, {})));

        auto listed = [&](const CDialog &dialog) { return dismiss ? std::vector<CDialog>{dialog} : std::vector<CDialog>{}; };
        std::vector<std::string> trace = ReadTrace(leaver);
        EXPECT_NE(std::find(trace.begin(), trace.end(), "window left up"), trace.end());
        for (size_t i : {0, 1, 3}) {
            SCOPED_TRACE(modules[i].path);
            EXPECT_EQ(OutcomeName(modules[i].outcome), std::string(OutcomeName(EOutcome::Ok))) << modules[i].message;
        }
        EXPECT_EQ(modules[0].dialogs, listed(registration));
        EXPECT_TRUE(modules[1].dialogs.empty());
        EXPECT_EQ(modules[3].dialogs, listed(welcome));

        const CModuleEntry &bundle = modules[2];
        EXPECT_EQ(bundle.outcome, EOutcome::Ok) << bundle.message;
        EXPECT_EQ(bundle.message, "shell of 3 plug-ins");
        EXPECT_TRUE(bundle.dialogs.empty());
        ASSERT_EQ(bundle.plugins.size(), 3u);
        for (const CPluginEntry &plugin : bundle.plugins)
            EXPECT_FALSE(plugin.outcome) << plugin.id << ": " << plugin.message;
        EXPECT_TRUE(bundle.plugins[0].dialogs.empty());
        EXPECT_EQ(bundle.plugins[1].dialogs, listed(splash));
        EXPECT_TRUE(bundle.plugins[2].dialogs.empty());

        const CModuleEntry &hung = modules[4];
        EXPECT_EQ(OutcomeName(hung.outcome), std::string(OutcomeName(EOutcome::Hang))) << hung.message;
        EXPECT_EQ(hung.message.find("Welcome"), std::string::npos) << hung.message;
        EXPECT_TRUE(hung.dialogs.empty());
        trace = ReadTrace(hanger);
        EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                                [](const std::string &line) { return line.rfind("entry ", 0) == 0; }),
                  1);
    }
}

// A server that cannot be started leaves its platform's modules unscanned,
// with the reason; the modules the files decide are done all the same.
TEST(ScannerTest, AServerThatCannotStartLeavesItsModulesUnscanned)
{
    CTempFolder plugins;
    std::vector<CModuleEntry> modules{Module(Stage(plugins, "fx_effect", L"a", "")),
                                      Module(Stage(plugins, "fx_noentry", L"b", "")),
                                      Module(Stage(plugins, "fx_effect", L"c", ""))};
    const std::wstring missing = plugins / L"no-such-server.exe";
    struct {
        const char *what;
        std::wstring server;
        std::string reason;
    } const cases[] = {
        {"missing", missing, std::string("the ") + Protocol::kBuildPlatformName + " scan server is missing: " + ToUtf8(missing)},
        {"not given", std::wstring(), std::string("the ") + Protocol::kBuildPlatformName + " scan server was not given"},
        // A file that is no program: the system refuses to start it.
        {"no program", Stage(plugins, "fx_effect", L"not-a-program", ""),
         std::string("the ") + Protocol::kBuildPlatformName + " scan server cannot be started ("},
        // The other platform's server, which loads none of these modules. (In
        // the 32-bit build, so that the case needs no 32-bit program beyond
        // the build's own.)
        {"the other platform's", FixtureFiles::ServerExe(FixtureFiles::PeerPlatform()),
         std::string("the ") + Protocol::kBuildPlatformName + " scan server " +
             ToUtf8(FixtureFiles::ServerExe(FixtureFiles::PeerPlatform())) +
             " is not one: its banner is \"Quenmoor Plugin Scan Server (" + FixtureFiles::PeerPlatform() + ")\""},
    };
    for (const auto &c : cases) {
        if (std::string(c.what) == "the other platform's" &&
            (kBuildPlatform != EPlatform::X86 || !FixtureFiles::HasPeerBuild()))
            continue;
        SCOPED_TRACE(c.what);
        std::vector<CModuleEntry> scanned = modules;
        CScanOptions options = Options(std::wstring(), 2);
        (kBuildPlatform == EPlatform::X64 ? options.servers.x64 : options.servers.x86) = c.server;
        CScanner scanner(options);
        std::vector<CUnscanned> unscanned = scanner.Scan(&scanned, {});
        ASSERT_EQ(unscanned.size(), 1u);
        EXPECT_EQ(unscanned[0].platform, kBuildPlatform);
        EXPECT_EQ(unscanned[0].reason.compare(0, c.reason.size(), c.reason), 0) << unscanned[0].reason;
        EXPECT_EQ(unscanned[0].modules, (std::vector<size_t>{0, 2}));
        EXPECT_TRUE(scanned[0].scanned.empty());
        EXPECT_TRUE(scanned[2].scanned.empty());
        EXPECT_EQ(scanned[1].outcome, EOutcome::NotAPlugin);
        EXPECT_FALSE(scanned[1].scanned.empty());
    }
}

}  // namespace
