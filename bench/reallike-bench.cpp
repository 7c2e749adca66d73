// A folder of plug-ins that behave like real ones, scanned four ways in one
// run: the floor (the same loads, entry points, queries, closes and frees done
// in one process of the plug-ins' platform, shells' plug-ins included), and
// the whole client (quenmoor-scan --rescan) with one, two and four servers.
// The plug-ins are copies of fx_reallike (a few MB of data, thread-local
// storage, a static run time) under names of their own, each with a config
// that has it make a dozen host calls, some hundred parameters and a few
// milliseconds of computation in its entry point; a few are of the larger
// build, two are shells of several plug-ins. With --small the folder is of
// small fixture effects with about a millisecond of work each, which shows
// what a scan costs besides its plug-ins. Prints the medians over the runs
// of the times, of each process's processor time and of the client's threads'
// by name; it checks nothing.
//
//   reallike-bench [--small] [RUNS] [MODULES]
//   reallike-bench --floor FOLDER RUNS   the floor alone, as "floor <seconds>"
//                                        lines, for the other platform's run
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "bench/floor.h"
#include "bench/process_cpu.h"
#include "host/process/childprocess.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"
#include "tests/fixtures/fixture_config.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/piped_child.h"

using namespace ScanHost;

namespace {

// A dozen host calls, some of which the server does not handle, as plug-ins
// make them.
const char kCalls[] = "1,1,16,17,23,34,14,16,17,7,13,42";
const int kShells = 2;
const int kShellPlugins = 8;
// The servers side by side of each client run.
const unsigned kServerCounts[] = {1, 2, 4};
const size_t kWays = sizeof kServerCounts / sizeof kServerCounts[0];

double Median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Rounds of FixtureConfig::StartupWork per millisecond in this process.
double WorkRoundsPerMs()
{
    FixtureConfig::StartupWork(200);
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        double start = Now();
        FixtureConfig::StartupWork(2000);
        best = std::min(best, Now() - start);
    }
    return 2000 / (best * 1000);
}

// The folder's makeup, for the heading.
struct CFolder {
    size_t modules = 0, large = 0, shells = 0, requests = 0;
    double megabytes = 0;
};

double FileMegabytes(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return ((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow) / 1e6;
}

std::string Config(const std::string &name, int index, int params, int workRounds, int tableKb, bool shell)
{
    char text[512];
    snprintf(text, sizeof text,
             "trace=0\nid=0x%08X\nname=%s\nvendor=Fixture Audio\nproduct=%s\ninputs=2\noutputs=2\n"
             "category=%d\nvendorVersion=%d\ncalls=%s\nparams=%d\nstartupWork=%d\ntouchTable=%d\n"
             "canDo.receiveVstMidiEvent=-1\ncanDo.receiveVstEvents=-1\n"
             "canDo.sendVstMidiEvent=-1\ncanDo.sendVstEvents=-1\n",
             0x52450000 + index, name.c_str(), name.c_str(), shell ? kPlugCategShell : kPlugCategEffect,
             1000 + index, kCalls, params, workRounds, tableKb);
    std::string config = text;
    for (int i = 1; shell && i <= kShellPlugins; ++i) {
        snprintf(text, sizeof text, "shell=%08X %s %d\n", 0x53000000 + index * 16 + i, name.c_str(), i);
        config += text;
    }
    return config;
}

// Stages modules copies of the real-like fixtures of platform in folder;
// false when a file could not be written.
bool StageFolder(const FixtureFiles::CTempFolder &folder, const std::string &platform, size_t modules,
                 double roundsPerMs, CFolder *made)
{
    *made = CFolder();
    for (size_t i = 0; i < modules; ++i) {
        char name[64];
        snprintf(name, sizeof name, "Reallike %03u", static_cast<unsigned>(i));
        bool shell = i % (modules / kShells + 1) == 7 && made->shells < kShells;
        bool large = !shell && i % 12 == 5;
        // Start-up work of 2 to 5 ms and 100 to 500 parameters.
        int workRounds = static_cast<int>(roundsPerMs * (2 + i % 4));
        int params = 100 + 100 * static_cast<int>(i % 5);
        std::string variant = large ? "fx_reallike_large" : "fx_reallike";
        std::wstring path = FixtureFiles::Stage(folder, platform, variant, FromUtf8(name),
                                                Config(name, static_cast<int>(i), params, workRounds, 1 << 20, shell));
        if (path.empty())
            return false;
        ++made->modules;
        made->megabytes += FileMegabytes(path);
        made->large += large;
        made->shells += shell;
        made->requests += shell ? 1 + kShellPlugins : 1;
    }
    return true;
}

// Stages modules small fixture effects of platform in folder, each with
// about a millisecond of work in its entry point; false when a file could not
// be written.
bool StageSmallFolder(const FixtureFiles::CTempFolder &folder, const std::string &platform, size_t modules,
                      double roundsPerMs, CFolder *made)
{
    *made = CFolder();
    for (size_t i = 0; i < modules; ++i) {
        char name[64];
        snprintf(name, sizeof name, "Small %04u", static_cast<unsigned>(i));
        std::wstring path = FixtureFiles::Stage(folder, platform, "fx_effect", FromUtf8(name),
                                                Config(name, static_cast<int>(i), 10,
                                                       static_cast<int>(roundsPerMs), 0, false));
        if (path.empty())
            return false;
        ++made->modules;
        made->megabytes += FileMegabytes(path);
        ++made->requests;
    }
    return true;
}

std::vector<std::wstring> Modules(const std::wstring &folder)
{
    std::vector<std::wstring> modules;
    for (const std::wstring &name : FixtureFiles::ListFiles(folder))
        if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".dll") == 0)
            modules.push_back(folder + L"\\" + name);
    std::sort(modules.begin(), modules.end());
    return modules;
}

// One floor pass: its time and the processor time of this process and of
// Wine's server meanwhile.
struct CFloorPass {
    double seconds = -1, cpu = -1, wineServer = -1;
};

// One floor pass over the folder in this process; seconds below zero when a
// module did not scan.
CFloorPass FloorPass(const std::vector<std::wstring> &modules)
{
    CFloorPass pass;
    double cpu = ProcessCpu::ProcessSeconds(GetCurrentProcess());
    double wineServer = ProcessCpu::WineServerSeconds();
    double start = Now();
    for (const std::wstring &module : modules)
        if (!Floor::ScanModule(module))
            return pass;
    pass.seconds = Now() - start;
    pass.cpu = ProcessCpu::ProcessSeconds(GetCurrentProcess()) - cpu;
    if (wineServer >= 0)
        pass.wineServer = ProcessCpu::WineServerSeconds() - wineServer;
    return pass;
}

// The floor of runs passes (after one to warm up), in this process; empty
// when a module did not scan.
std::vector<CFloorPass> FloorPasses(const std::wstring &folder, int runs)
{
    std::vector<std::wstring> modules = Modules(folder);
    std::vector<CFloorPass> passes;
    if (FloorPass(modules).seconds < 0)
        return passes;
    for (int i = 0; i < runs; ++i) {
        passes.push_back(FloorPass(modules));
        if (passes.back().seconds < 0)
            return {};
    }
    return passes;
}

// The floor from the other platform's build of this program; empty with the
// reason when it cannot be had.
std::vector<CFloorPass> PeerFloorPasses(const std::wstring &folder, int runs, std::string *error)
{
    std::vector<CFloorPass> passes;
    std::wstring server = FixtureFiles::ServerExe(FixtureFiles::PeerPlatform());
    std::wstring program = server.substr(0, server.find_last_of(L"\\/") + 1) + L"reallike-bench.exe";
    CPipedChild child;
    if (!child.Start(program, L"--floor " + QuoteArgument(folder) + L" " + std::to_wstring(runs), true, error))
        return passes;
    child.channel.CloseInput();
    std::string line;
    while (child.channel.ReadLine(&line, std::chrono::minutes(10)) == ERead::Line) {
        CFloorPass pass;
        if (sscanf(line.c_str(), "floor %lf %lf %lf", &pass.seconds, &pass.cpu, &pass.wineServer) == 3 &&
            pass.seconds >= 0)
            passes.push_back(pass);
        else
            *error += line;
    }
    if (passes.empty() && error->empty())
        *error = "it printed nothing";
    return passes;
}

// One run of the whole client over the folder.
struct CClientRun {
    double seconds = -1;
    ProcessCpu::CRunCpu cpu;
};

CClientRun RunClient(const std::wstring &folder, const std::wstring &catalogue, unsigned jobs)
{
    CClientRun run;
    std::wstring command = QuoteArgument(FixtureFiles::WindowsPath(CLIENT_EXE)) + L" --jobs " +
                           std::to_wstring(jobs) + L" --rescan --catalogue " + QuoteArgument(catalogue) + L" " +
                           QuoteArgument(folder);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    SetHandleInformation(nul, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION process = {};
    ProcessCpu::CWatch watch("quenmoor-scan.exe", "RavoZazora-");
    watch.Prepare();
    double begin = Now();
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
        CloseHandle(nul);
        return run;
    }
    watch.Start(process.hProcess, process.dwProcessId);
    WaitForSingleObject(process.hProcess, INFINITE);
    double seconds = Now() - begin;
    run.cpu = watch.Finish();
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(nul);
    if (code != 0)
        fprintf(stderr, "reallike-bench: the client ended with %lu\n", static_cast<unsigned long>(code));
    else
        run.seconds = seconds;
    return run;
}

// The medians of one way of scanning.
struct CWay {
    double seconds = -1;
    double client = -1, servers = -1, wineServer = -1;
    size_t serverCount = 0;
    std::map<std::string, double> clientThreads;  // processor time by thread name
};

CWay Summarise(const std::vector<CClientRun> &runs)
{
    CWay way;
    std::vector<double> seconds, client, servers, wineServer;
    std::map<std::string, std::vector<double>> threads;
    for (const CClientRun &run : runs) {
        if (run.seconds < 0)
            return CWay();
        for (const auto &thread : run.cpu.clientThreads)
            threads[thread.first].push_back(thread.second);
        seconds.push_back(run.seconds);
        client.push_back(run.cpu.client);
        servers.push_back(run.cpu.servers);
        wineServer.push_back(run.cpu.wineServer);
        way.serverCount = std::max(way.serverCount, run.cpu.serverCount);
    }
    way.seconds = Median(seconds);
    way.client = Median(client);
    way.servers = Median(servers);
    way.wineServer = Median(wineServer);
    for (auto &thread : threads) {
        // A thread that did not run in every run counts as none there.
        thread.second.resize(runs.size(), 0);
        way.clientThreads[thread.first] = Median(thread.second);
    }
    return way;
}

struct CPlatformFigures {
    std::string platform;
    std::string problem;
    CFolder folder;
    CWay floor;             // the floor's own process in place of the client
    CWay ways[kWays];       // by kServerCounts
    CWay single;            // one server, a folder of one plain module
};

CPlatformFigures MeasurePlatform(const std::string &platform, size_t modules, int runs, double roundsPerMs,
                                 bool small)
{
    CPlatformFigures figures;
    figures.platform = platform;
    FixtureFiles::CTempFolder work, folder;
    if (!(small ? StageSmallFolder : StageFolder)(folder, platform, modules, roundsPerMs, &figures.folder)) {
        figures.problem = "cannot stage the " + platform + " fixtures";
        return figures;
    }
    fprintf(stderr, "reallike-bench: %s: %zu modules staged\n", platform.c_str(), figures.folder.modules);
    std::vector<CFloorPass> floor;
    if (platform == FixtureFiles::BuildPlatform()) {
        floor = FloorPasses(folder.path, runs);
    } else {
        std::string error;
        floor = PeerFloorPasses(folder.path, runs, &error);
        if (floor.empty()) {
            figures.problem = "no floor: " + error;
            return figures;
        }
    }
    if (floor.empty()) {
        figures.problem = "a module did not scan in this process";
        return figures;
    }
    std::vector<double> seconds, cpu, wineServer;
    for (const CFloorPass &pass : floor) {
        seconds.push_back(pass.seconds);
        cpu.push_back(pass.cpu);
        wineServer.push_back(pass.wineServer);
    }
    figures.floor.seconds = Median(seconds);
    figures.floor.client = Median(cpu);
    figures.floor.wineServer = Median(wineServer);
    // One run to warm up, then the runs of both ways in turn.
    std::wstring catalogue = work / L"catalogue.json";
    RunClient(folder.path, catalogue, 2);
    // What a scan costs besides its modules: the client's and a server's
    // start and end, with one module.
    FixtureFiles::CTempFolder alone;
    if (FixtureFiles::Stage(alone, platform, "fx_reallike", L"Reallike alone",
                            Config("Reallike alone", 0, 100, static_cast<int>(roundsPerMs * 2), 1 << 20, false))
            .empty()) {
        figures.problem = "cannot stage the " + platform + " fixtures";
        return figures;
    }
    std::vector<CClientRun> ways[kWays], single;
    for (int i = 0; i < runs; ++i) {
        single.push_back(RunClient(alone.path, work / L"alone.json", 1));
        fprintf(stderr, "reallike-bench: %s: run %d:", platform.c_str(), i + 1);
        for (size_t way = 0; way < kWays; ++way) {
            ways[way].push_back(RunClient(folder.path, catalogue, kServerCounts[way]));
            fprintf(stderr, " %.2f s", ways[way].back().seconds);
        }
        fprintf(stderr, "\n");
    }
    figures.single = Summarise(single);
    bool failed = figures.single.seconds < 0;
    for (size_t way = 0; way < kWays; ++way) {
        figures.ways[way] = Summarise(ways[way]);
        failed = failed || figures.ways[way].seconds < 0;
    }
    if (failed)
        figures.problem = "the client failed";
    return figures;
}

std::string CpuText(double seconds, double wall)
{
    if (seconds < 0)
        return "-";
    char text[64];
    snprintf(text, sizeof text, "%.2f (%.0f%%)", seconds, wall > 0 ? 100 * seconds / wall : 0.0);
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--floor") == 0) {
        for (const CFloorPass &pass : FloorPasses(FromUtf8(argv[2]), std::max(1, atoi(argv[3]))))
            printf("floor %.6f %.6f %.6f\n", pass.seconds, pass.cpu, pass.wineServer);
        return 0;
    }
    bool small = argc > 1 && strcmp(argv[1], "--small") == 0;
    if (small) {
        --argc;
        ++argv;
    }
    int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    size_t modules = argc > 2 ? std::max(10, atoi(argv[2])) : small ? 1000 : 100;
    double roundsPerMs = WorkRoundsPerMs();

    std::vector<CPlatformFigures> platforms;
    for (const char *platform : {Protocol::kPlatformX64, Protocol::kPlatformX86}) {
        if (platform != FixtureFiles::BuildPlatform() && !FixtureFiles::HasPeerBuild())
            continue;
        platforms.push_back(MeasurePlatform(platform, modules, runs, roundsPerMs, small));
    }

    const CFolder &folder = platforms.front().folder;
    if (small)
        printf("Small fixture effects: %zu modules of %.0f MB, about 1 ms of start-up work each; medians of %d runs;\n"
               "times in s.\n\n",
               folder.modules, folder.megabytes, runs);
    else
        printf("Real-like plug-ins: %zu modules of %.0f MB (%zu of the larger build, %zu shells of %d plug-ins: %zu\n"
               "requests), 2-5 ms of start-up work each; medians of %d runs; times in s.\n\n",
               folder.modules, folder.megabytes, folder.large, folder.shells, kShellPlugins, folder.requests, runs);
    printf("%-8s %8s %16s %16s %16s %9s %9s %18s %12s\n", "platform", "floor", "one server", "two servers",
           "four servers", "one/two", "two/four", "ms added a module", "past start");
    for (const CPlatformFigures &f : platforms) {
        if (!f.problem.empty()) {
            printf("%-8s not measured: %s\n", f.platform.c_str(), f.problem.c_str());
            continue;
        }
        const double floor = f.floor.seconds;
        const CWay &one = f.ways[0], &two = f.ways[1], &four = f.ways[2];
        char text[kWays][32];
        for (size_t way = 0; way < kWays; ++way)
            snprintf(text[way], sizeof text[way], "%.2f (%.2fx)", f.ways[way].seconds, f.ways[way].seconds / floor);
        // Past start: what the folder takes beyond the run of one module (the
        // client's and the server's start, and that module), against the
        // floor's share for the other modules.
        double others = static_cast<double>(f.folder.modules - 1);
        double pastStart = ((one.seconds - f.single.seconds) - floor * others / f.folder.modules) * 1000 / others;
        printf("%-8s %8.2f %16s %16s %16s %8.2fx %8.2fx %18.2f %12.2f\n", f.platform.c_str(), floor, text[0],
               text[1], text[2], one.seconds / two.seconds, two.seconds / four.seconds,
               (one.seconds - floor) * 1000 / f.folder.modules, pastStart);
    }
    bool wine = ProcessCpu::UnderWine();
    printf("\nProcessor time, s (share of the wall time):\n");
    printf("%-8s %-13s %14s %14s %14s\n", "platform", "", "client", "servers", "wineserver");
    const char *wayNames[kWays] = {"one server", "two servers", "four servers"};
    for (const CPlatformFigures &f : platforms) {
        if (!f.problem.empty())
            continue;
        printf("%-8s %-13s %14s %14s %14s\n", f.platform.c_str(), "floor", CpuText(f.floor.client, f.floor.seconds).c_str(),
               "", wine ? CpuText(f.floor.wineServer, f.floor.seconds).c_str() : "n/a");
        for (size_t way = 0; way < kWays; ++way) {
            const CWay &w = f.ways[way];
            printf("%-8s %-13s %14s %14s %14s\n", f.platform.c_str(), wayNames[way],
                   CpuText(w.client, w.seconds).c_str(), CpuText(w.servers, w.seconds).c_str(),
                   wine ? CpuText(w.wineServer, w.seconds).c_str() : "n/a");
        }
    }
    if (wine) {
        // The client's threads by name, ms a module; the names are the
        // library's own ("qm ..."), the main thread's is the program's.
        printf("\nThe client's threads, processor time in ms a module:\n");
        for (const CPlatformFigures &f : platforms) {
            if (!f.problem.empty())
                continue;
            std::map<std::string, bool> names;
            for (const CWay &w : f.ways)
                for (const auto &thread : w.clientThreads)
                    names[thread.first] = true;
            printf("%-8s %-16s", f.platform.c_str(), "thread");
            for (const char *name : wayNames)
                printf(" %13s", name);
            printf("\n");
            for (const auto &name : names) {
                printf("%-8s %-16s", f.platform.c_str(), name.first.c_str());
                for (const CWay &w : f.ways) {
                    auto found = w.clientThreads.find(name.first);
                    double seconds = found == w.clientThreads.end() ? 0 : found->second;
                    printf(" %13.3f", seconds * 1000 / f.folder.modules);
                }
                printf("\n");
            }
        }
    }
    printf("\nfloor: the same work in one process of the platform (its processor time under client); ms added a\n"
           "module: one server over the floor; past start: the same without the run of a folder of one module\n"
           "(the client's and the server's start). The client with one server scanning one module takes");
    const char *separator = " ";
    for (const CPlatformFigures &f : platforms) {
        if (f.problem.empty()) {
            printf("%s%.2f s (%s)", separator, f.single.seconds, f.platform.c_str());
            separator = ", ";
        }
    }
    printf(".\n");
    printf(wine ? "Processor time from Linux's /proc, read every 10 ms (a process's last 10 ms are not counted;\n"
                  "the client's threads are looked for every 100 ms).\n"
                : "wineserver: does not apply (not under Wine).\n");
    return 0;
}
