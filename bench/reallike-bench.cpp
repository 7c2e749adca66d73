// A folder of plug-ins that behave like real ones, scanned three ways in one
// run: the floor (the same loads, entry points, queries, closes and frees done
// in one process of the plug-ins' platform, shells' plug-ins included), the
// whole client with one server (quenmoor-scan --jobs 1 --rescan) and with
// two. The plug-ins are copies of fx_reallike (a few MB of data, thread-local
// storage, a static run time) under names of their own, each with a config
// that has it make a dozen host calls, some hundred parameters and a few
// milliseconds of computation in its entry point; a few are of the larger
// build, two are shells of several plug-ins. Prints the medians over the runs
// of the times and of each process's processor time; it checks nothing.
//
//   reallike-bench [RUNS] [MODULES]
//   reallike-bench --floor FOLDER RUNS   the floor alone, as "floor <seconds>"
//                                        lines, for the other platform's run
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
};

CWay Summarise(const std::vector<CClientRun> &runs)
{
    CWay way;
    std::vector<double> seconds, client, servers, wineServer;
    for (const CClientRun &run : runs) {
        if (run.seconds < 0)
            return CWay();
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
    return way;
}

struct CPlatformFigures {
    std::string platform;
    std::string problem;
    CFolder folder;
    CWay floor, one, two;  // the floor's own process in place of the client
    CWay single;           // one server, a folder of one plain module
};

CPlatformFigures MeasurePlatform(const std::string &platform, size_t modules, int runs, double roundsPerMs)
{
    CPlatformFigures figures;
    figures.platform = platform;
    FixtureFiles::CTempFolder work, folder;
    if (!StageFolder(folder, platform, modules, roundsPerMs, &figures.folder)) {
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
    std::vector<CClientRun> one, two, single;
    for (int i = 0; i < runs; ++i) {
        single.push_back(RunClient(alone.path, work / L"alone.json", 1));
        one.push_back(RunClient(folder.path, catalogue, 1));
        two.push_back(RunClient(folder.path, catalogue, 2));
        fprintf(stderr, "reallike-bench: %s: run %d: %.2f s, %.2f s\n", platform.c_str(), i + 1, one.back().seconds,
                two.back().seconds);
    }
    figures.one = Summarise(one);
    figures.two = Summarise(two);
    figures.single = Summarise(single);
    if (figures.one.seconds < 0 || figures.two.seconds < 0 || figures.single.seconds < 0)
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
    int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    size_t modules = argc > 2 ? std::max(10, atoi(argv[2])) : 100;
    double roundsPerMs = WorkRoundsPerMs();

    std::vector<CPlatformFigures> platforms;
    for (const char *platform : {Protocol::kPlatformX64, Protocol::kPlatformX86}) {
        if (platform != FixtureFiles::BuildPlatform() && !FixtureFiles::HasPeerBuild())
            continue;
        platforms.push_back(MeasurePlatform(platform, modules, runs, roundsPerMs));
    }

    const CFolder &folder = platforms.front().folder;
    printf("Real-like plug-ins: %zu modules of %.0f MB (%zu of the larger build, %zu shells of %d plug-ins: %zu\n"
           "requests), 2-5 ms of start-up work each; medians of %d runs; times in s.\n\n",
           folder.modules, folder.megabytes, folder.large, folder.shells, kShellPlugins, folder.requests, runs);
    printf("%-8s %8s %16s %16s %9s %18s %12s\n", "platform", "floor", "one server", "two servers", "one/two",
           "ms added a module", "past start");
    for (const CPlatformFigures &f : platforms) {
        if (!f.problem.empty()) {
            printf("%-8s not measured: %s\n", f.platform.c_str(), f.problem.c_str());
            continue;
        }
        char one[32], two[32];
        double floor = f.floor.seconds;
        snprintf(one, sizeof one, "%.2f (%.2fx)", f.one.seconds, f.one.seconds / floor);
        snprintf(two, sizeof two, "%.2f (%.2fx)", f.two.seconds, f.two.seconds / floor);
        // Past start: what the folder takes beyond the run of one module (the
        // client's and the server's start, and that module), against the
        // floor's share for the other modules.
        double others = static_cast<double>(f.folder.modules - 1);
        double pastStart = ((f.one.seconds - f.single.seconds) - floor * others / f.folder.modules) * 1000 / others;
        printf("%-8s %8.2f %16s %16s %8.2fx %18.2f %12.2f\n", f.platform.c_str(), floor, one, two,
               f.one.seconds / f.two.seconds, (f.one.seconds - floor) * 1000 / f.folder.modules, pastStart);
    }
    bool wine = ProcessCpu::UnderWine();
    printf("\nProcessor time, s (share of the wall time):\n");
    printf("%-8s %-12s %14s %14s %14s\n", "platform", "", "client", "servers", "wineserver");
    for (const CPlatformFigures &f : platforms) {
        if (!f.problem.empty())
            continue;
        for (const CWay *way : {&f.floor, &f.one, &f.two}) {
            printf("%-8s %-12s %14s %14s %14s\n", f.platform.c_str(),
                   way == &f.floor ? "floor" : way == &f.one ? "one server" : "two servers",
                   CpuText(way->client, way->seconds).c_str(), CpuText(way->servers, way->seconds).c_str(),
                   wine ? CpuText(way->wineServer, way->seconds).c_str() : "n/a");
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
    printf(wine ? "Processor time from Linux's /proc, read every 10 ms (a process's last 10 ms are not counted).\n"
                : "wineserver: does not apply (not under Wine).\n");
    return 0;
}
