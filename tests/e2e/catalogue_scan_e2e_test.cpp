// The scan object a host embeds, through the host library with real servers
// and fixture plug-ins: a cancel ends the servers in flight and keeps what was
// finished, the object runs again, a callback that throws ends the run and
// not the process, a slow callback holds up no server, and no thread of the
// library runs once Wait has returned.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/base/handle.h"
#include "host/catalogue/store.h"
#include "host/scan.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"
#include "tests/fixtures/fixture_files.h"

using FixtureFiles::CTempFolder;
using FixtureFiles::Stage;
using namespace ScanHost;

namespace {

// Long enough that only a cancel ends a hung plug-in within the test's waits.
const std::chrono::milliseconds kLongTimeout{120000};
// What the tests wait for a run that should end at once.
const std::chrono::milliseconds kEnds{20000};

// The scan servers this process started that still run.
std::vector<DWORD> RunningServers()
{
    std::vector<DWORD> servers;
    CHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    const std::wstring prefix = FromUtf8(Protocol::kServerName);
    for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry))
        if (entry.th32ParentProcessID == GetCurrentProcessId() &&
            std::wstring(entry.szExeFile).compare(0, prefix.size(), prefix) == 0)
            servers.push_back(entry.th32ProcessID);
    return servers;
}

size_t ThreadsOfThisProcess()
{
    size_t threads = 0;
    CHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot.Get(), &entry); more; more = Thread32Next(snapshot.Get(), &entry))
        threads += entry.th32OwnerProcessID == GetCurrentProcessId();
    return threads;
}

// The events of a run, as the callback saw them, and a Win32 event set when
// the module named "hang" starts.
struct CHeard {
    std::vector<CScanEvent> events;
    CHandle hangStarted{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    size_t Count(EScanEvent kind) const
    {
        size_t count = 0;
        for (const CScanEvent &event : events)
            count += event.kind == kind;
        return count;
    }
    bool IsHang(const CScanEvent &event) const
    {
        return event.kind == EScanEvent::Started && event.path.find("hang.dll") != std::string::npos;
    }
};

class CatalogueScan : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(plugins.path.empty());
        ASSERT_FALSE(work.path.empty());
        options.paths = {plugins.path};
        options.cataloguePath = work / L"catalogue.json";
        options.scan.servers.x86 = FixtureFiles::ServerExe(Protocol::kPlatformX86);
        options.scan.servers.x64 = FixtureFiles::ServerExe(Protocol::kPlatformX64);
        options.scan.dumpFolder = work / L"dumps";
        options.scan.timeout = kLongTimeout;
        options.scan.jobs = 1;
    }

    // The modules the catalogue holds, as a new client opens it.
    std::vector<std::string> Catalogued()
    {
        CCatalogue catalogue;
        std::string warning, error;
        EXPECT_TRUE(catalogue.Open(options.cataloguePath, &warning, &error)) << error;
        std::vector<std::string> paths;
        for (const CModuleEntry &module : catalogue.Modules())
            paths.push_back(module.path);
        return paths;
    }

    // "a.dll" (a plain effect) and "hang.dll", whose entry point never
    // returns; with one server, a.dll is finished before hang.dll starts.
    void StageWithHang()
    {
        ASSERT_FALSE(Stage(plugins, "fx_effect", L"a", "name=A\n").empty());
        hang = Stage(plugins, "fx_effect", L"hang", "hang=entry\n");
        ASSERT_FALSE(hang.empty());
    }

    // Starts scan with every event kept in heard, and atHang called from the
    // callback as hang.dll starts; returns once it has started.
    void StartToTheHang(CCatalogueScan &scan, CHeard &heard, const std::function<void(const CScanEvent &)> &atHang)
    {
        std::string error;
        ASSERT_TRUE(scan.Start(
            options,
            [&](const CScanEvent &event) {
                heard.events.push_back(event);
                if (heard.IsHang(event)) {
                    atHang(event);
                    SetEvent(heard.hangStarted.Get());
                }
            },
            &error))
            << error;
        ASSERT_EQ(WaitForSingleObject(heard.hangStarted.Get(), static_cast<DWORD>(kEnds.count())), WAIT_OBJECT_0);
    }

    CTempFolder plugins, work;
    CCatalogueScanOptions options;
    std::wstring hang;
};

// Waits until the fixture at dll traces that it hangs; false when it never does.
bool ReachesItsHang(const std::wstring &dll)
{
    auto giveUp = std::chrono::steady_clock::now() + kEnds;
    for (;;) {
        std::vector<std::string> trace = FixtureFiles::ReadTrace(dll);
        if (std::find(trace.begin(), trace.end(), "hang entry") != trace.end())
            return true;
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        Sleep(20);  // a pause between looks at the trace
    }
}

std::wstring Capitals(std::wstring text)
{
    CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

std::string FileName(const std::string &path)
{
    return path.substr(path.find_last_of('\\') + 1);
}

}  // namespace

// Cancelled from the event callback as the module starts, and from another
// thread of the host once its plug-in hangs: either way the server is ended, the module finished before is in the
// catalogue, and Done says cancelled.
TEST_F(CatalogueScan, ACancelEndsTheHungServerAndKeepsWhatWasFinished)
{
    StageWithHang();
    for (bool fromCallback : {true, false}) {
        SCOPED_TRACE(fromCallback ? "cancelled from the callback" : "cancelled from another thread");
        options.plan.rescan = true;
        CCatalogueScan scan;
        CHeard heard;
        ASSERT_NO_FATAL_FAILURE(StartToTheHang(scan, heard, [&](const CScanEvent &) {
            if (fromCallback)
                scan.Cancel();
        }));
        if (!fromCallback) {
            ASSERT_TRUE(ReachesItsHang(hang));
            scan.Cancel();
        }
        ASSERT_TRUE(scan.Wait(kEnds)) << "the cancelled run did not end";
        EXPECT_EQ(RunningServers(), std::vector<DWORD>{});
        EXPECT_EQ(scan.ExitCode(), kExitCancelled);
        EXPECT_TRUE(scan.Result().cancelled);
        ASSERT_FALSE(heard.events.empty());
        const CScanEvent &done = heard.events.back();
        EXPECT_EQ(done.kind, EScanEvent::Done);
        EXPECT_TRUE(done.cancelled);
        EXPECT_EQ(done.exitCode, kExitCancelled);
        EXPECT_EQ(heard.Count(EScanEvent::Done), 1u);
        // hang.dll started and never finished.
        EXPECT_EQ(heard.Count(EScanEvent::Finished), 1u);
        std::vector<std::string> catalogued = Catalogued();
        ASSERT_EQ(catalogued.size(), 1u);
        EXPECT_EQ(FileName(catalogued[0]), "a.dll");
    }
}

// Skipped from another thread of the host once its plug-in hangs, and in the
// next run from the event callback as it starts: the module that hangs
// finishes at once as skipped, its server ended, no failure; the module after
// it is scanned; the catalogue keeps the others and never holds the skipped
// one, which the next run scans again. A skip of a module not in flight does
// nothing and says so.
TEST_F(CatalogueScan, ASkipEndsTheHungModuleAndTheRunGoesOn)
{
    StageWithHang();
    ASSERT_FALSE(Stage(plugins, "fx_effect", L"z", "name=Z\n").empty());
    CCatalogueScan scan;
    EXPECT_FALSE(scan.Skip(ToUtf8(hang))) << "a skip before any run";
    for (bool fromCallback : {false, true}) {
        SCOPED_TRACE(fromCallback ? "skipped from the callback" : "skipped from another thread");
        CHeard heard;
        bool skippedInCallback = false, laterInCallback = true;
        ASSERT_NO_FATAL_FAILURE(StartToTheHang(scan, heard, [&](const CScanEvent &event) {
            if (fromCallback) {
                laterInCallback = scan.Skip(ToUtf8(plugins / L"z.dll"));
                skippedInCallback = scan.Skip(event.path);
            }
        }));
        if (!fromCallback) {
            ASSERT_TRUE(ReachesItsHang(hang));
            // Letter case is no part of a path.
            EXPECT_TRUE(scan.Skip(ToUtf8(Capitals(hang))));
        } else {
            EXPECT_TRUE(skippedInCallback);
            EXPECT_FALSE(laterInCallback) << "a skip of a module not started yet";
        }
        ASSERT_TRUE(scan.Wait(kEnds)) << "the run did not go on past the skip";
        EXPECT_FALSE(scan.Skip(ToUtf8(hang))) << "a skip after the run";
        EXPECT_EQ(RunningServers(), std::vector<DWORD>{});
        EXPECT_EQ(scan.ExitCode(), kExitAllScanned) << scan.Error();
        const CCatalogueScanResult &result = scan.Result();
        EXPECT_FALSE(result.cancelled);
        std::map<std::string, std::string> outcomes;
        for (const CModuleEntry &module : result.modules)
            outcomes[FileName(module.path)] = OutcomeName(module.outcome);
        EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"a.dll", "ok"}, {"hang.dll", "skipped"}, {"z.dll", "ok"}}));
        ASSERT_FALSE(heard.events.empty());
        EXPECT_EQ(heard.events.front().toScan, fromCallback ? 1u : 3u) << "the skipped module is scanned again";
        const CScanEvent &done = heard.events.back();
        EXPECT_EQ(done.kind, EScanEvent::Done);
        EXPECT_EQ(done.counts.at("skipped"), 1u);
        for (const CScanEvent &event : heard.events) {
            if (event.kind == EScanEvent::Finished && FileName(event.module.path) == "hang.dll") {
                EXPECT_EQ(event.module.message.rfind("skipped after ", 0), 0u) << event.module.message;
            }
        }
        std::vector<std::string> catalogued = Catalogued();
        ASSERT_EQ(catalogued.size(), 2u);
        EXPECT_EQ(FileName(catalogued[0]), "a.dll");
        EXPECT_EQ(FileName(catalogued[1]), "z.dll");
    }
}

// A shell's plug-in that hangs is ended by the cancel too; the shell is not
// scanned, and the same object runs again to the end once it is gone.
TEST_F(CatalogueScan, ACancelledObjectRunsAgain)
{
    ASSERT_FALSE(Stage(plugins, "fx_effect", L"a", "name=A\n").empty());
    std::wstring shell = Stage(plugins, "fx_effect", L"hang", "category=10\nshell=41414141 One\nshell=42424242 Two\n"
                                                               "hang=entry\nonly=42424242\n");
    ASSERT_FALSE(shell.empty());
    CCatalogueScan scan;
    CHeard heard;
    std::string error;
    ScanEventFn listen = [&](const CScanEvent &event) { heard.events.push_back(event); };
    ASSERT_TRUE(scan.Start(options, listen, &error)) << error;
    ASSERT_TRUE(ReachesItsHang(shell));
    scan.Cancel();
    ASSERT_TRUE(scan.Wait(kEnds));
    EXPECT_EQ(scan.ExitCode(), kExitCancelled);
    EXPECT_EQ(RunningServers(), std::vector<DWORD>{});
    EXPECT_EQ(Catalogued().size(), 1u);

    ASSERT_TRUE(DeleteFileW(shell.c_str()));
    heard.events.clear();
    ASSERT_TRUE(scan.Start(options, listen, &error)) << error;
    ASSERT_TRUE(scan.Wait(kEnds));
    EXPECT_EQ(scan.ExitCode(), kExitAllScanned) << scan.Error();
    EXPECT_FALSE(scan.Result().cancelled);
    ASSERT_FALSE(heard.events.empty());
    EXPECT_EQ(heard.events.front().kind, EScanEvent::Planned);
    EXPECT_EQ(heard.events.front().kept, 1u);
    EXPECT_EQ(heard.events.back().kind, EScanEvent::Done);
    EXPECT_FALSE(heard.events.back().cancelled);
}

// An exception from the host's callback ends the run as failed, with its
// text, and every server with it; the Done event still comes, once.
TEST_F(CatalogueScan, ACallbackThatThrowsFailsTheRunNotTheProcess)
{
    StageWithHang();
    CCatalogueScan scan;
    CHeard heard;
    std::string error;
    ASSERT_TRUE(scan.Start(
        options,
        [&](const CScanEvent &event) {
            heard.events.push_back(event);
            if (heard.IsHang(event))
                throw std::runtime_error("the host has had enough");
        },
        &error))
        << error;
    ASSERT_TRUE(scan.Wait(kEnds));
    EXPECT_EQ(scan.Failure(), EScanFailure::Failed);
    EXPECT_EQ(scan.ExitCode(), kExitCannotRun);
    EXPECT_EQ(scan.Error(), "the event callback threw: the host has had enough");
    EXPECT_EQ(RunningServers(), std::vector<DWORD>{});
    ASSERT_FALSE(heard.events.empty());
    EXPECT_EQ(heard.events.back().kind, EScanEvent::Done);
    EXPECT_EQ(heard.events.back().exitCode, kExitCannotRun);
    EXPECT_EQ(heard.events.back().text, scan.Error());
    EXPECT_EQ(heard.Count(EScanEvent::Done), 1u);
    EXPECT_EQ(Catalogued().size(), 1u);
}

// The callback is held up on the first event until the catalogue on disk
// holds every module: the servers went on without it, and once it lets go
// every event arrives in order, Done last.
TEST_F(CatalogueScan, ASlowCallbackHoldsUpNoServer)
{
    const size_t kModules = 4;
    for (size_t i = 0; i < kModules; ++i)
        ASSERT_FALSE(Stage(plugins, "fx_effect", L"m" + std::to_wstring(i), "name=M\n").empty());
    options.scan.jobs = 2;
    CCatalogueScan scan;
    CHeard heard;
    bool allWrittenMeanwhile = false;
    std::string error;
    ASSERT_TRUE(scan.Start(
        options,
        [&](const CScanEvent &event) {
            if (heard.events.empty()) {
                auto giveUp = std::chrono::steady_clock::now() + kEnds;
                while (!allWrittenMeanwhile && std::chrono::steady_clock::now() < giveUp) {
                    CCatalogue catalogue;
                    std::string warning, reason;
                    allWrittenMeanwhile = catalogue.Open(options.cataloguePath, &warning, &reason) &&
                                          catalogue.Modules().size() == kModules;
                    Sleep(20);  // a pause between looks at the disk, not a wait for the scan
                }
            }
            heard.events.push_back(event);
        },
        &error))
        << error;
    ASSERT_TRUE(scan.Wait(kEnds + kEnds));
    EXPECT_TRUE(allWrittenMeanwhile) << "the scan waited for its callback";
    EXPECT_EQ(scan.ExitCode(), kExitAllScanned) << scan.Error();
    EXPECT_EQ(heard.Count(EScanEvent::Finished), kModules);
    size_t done = 0;
    for (const CScanEvent &event : heard.events) {
        if (event.kind == EScanEvent::Finished) {
            EXPECT_EQ(event.done, ++done);
        }
    }
    EXPECT_EQ(heard.events.back().kind, EScanEvent::Done);
}

// Wait from the callback cannot wait for the run the callback is part of,
// and a second Start while a run is under way is refused.
TEST_F(CatalogueScan, WaitFromTheCallbackAndASecondStartAreRefused)
{
    StageWithHang();
    CCatalogueScan scan;
    CHeard heard;
    bool waitedInCallback = true;
    std::string error, second;
    ASSERT_TRUE(scan.Start(
        options,
        [&](const CScanEvent &event) {
            heard.events.push_back(event);
            if (heard.IsHang(event)) {
                waitedInCallback = scan.Wait(std::chrono::milliseconds(0));
                SetEvent(heard.hangStarted.Get());
            }
        },
        &error))
        << error;
    ASSERT_EQ(WaitForSingleObject(heard.hangStarted.Get(), static_cast<DWORD>(kEnds.count())), WAIT_OBJECT_0);
    EXPECT_FALSE(scan.Start(options, nullptr, &second));
    EXPECT_EQ(second, "a scan is under way: wait for it to end first");
    EXPECT_FALSE(scan.Wait(std::chrono::milliseconds(0)));
    scan.Cancel();
    ASSERT_TRUE(scan.Wait(kEnds));
    EXPECT_FALSE(waitedInCallback);
}

// Once Wait has returned, the threads of this process are those it had
// before the run: none of the library's is left (a host may unload us).
TEST_F(CatalogueScan, NoThreadOfTheLibraryOutlivesWait)
{
    StageWithHang();
    CCatalogueScan scan;
    std::string error;
    CHandle hangStarted(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto listen = [&](const CScanEvent &event) {
        if (event.kind == EScanEvent::Started && event.path.find("hang.dll") != std::string::npos)
            SetEvent(hangStarted.Get());
    };
    // A first run lets Wine start whatever threads of its own it keeps.
    ASSERT_TRUE(scan.Start(options, listen, &error)) << error;
    ASSERT_EQ(WaitForSingleObject(hangStarted.Get(), static_cast<DWORD>(kEnds.count())), WAIT_OBJECT_0);
    scan.Cancel();
    ASSERT_TRUE(scan.Wait(kEnds));
    ResetEvent(hangStarted.Get());

    const size_t before = ThreadsOfThisProcess();
    options.plan.rescan = true;
    ASSERT_TRUE(scan.Start(options, listen, &error)) << error;
    ASSERT_EQ(WaitForSingleObject(hangStarted.Get(), static_cast<DWORD>(kEnds.count())), WAIT_OBJECT_0);
    EXPECT_GT(ThreadsOfThisProcess(), before);
    scan.Cancel();
    ASSERT_TRUE(scan.Wait(kEnds));
    EXPECT_EQ(ThreadsOfThisProcess(), before);
}
