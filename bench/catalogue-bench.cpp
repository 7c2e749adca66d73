// Catalogue benchmark: the time to scan a folder of fixture modules into a
// catalogue with one server and with two, the second run with nothing
// changed (the whole client process, and the library call alone), and the
// first scan again with a new server for every module, as scanners that start
// one process per plug-in work. Each platform's server scans the same fixture
// built for its machine, side by side in one table.
//
//   catalogue-bench [MODULES]   (500 by default)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "host/process/childprocess.h"
#include "host/scan.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"
#include "tests/fixtures/fixture_files.h"

using namespace ScanHost;

namespace {

const char kConfig[] = "trace=0\nname=Bench Effect\nvendor=Bench\ninputs=2\noutputs=2\ncalls=1\n";

struct CTiming {
    double seconds = 0;
    size_t scanned = 0;
    bool ok = false;
};

CTiming ScanOnce(const std::wstring &folder, const std::wstring &catalogue, unsigned jobs, unsigned perServer)
{
    CCatalogueScanOptions options;
    options.paths = {folder};
    options.cataloguePath = catalogue;
    options.scan.servers.x86 = FixtureFiles::ServerExe(Protocol::kPlatformX86);
    options.scan.servers.x64 = FixtureFiles::ServerExe(Protocol::kPlatformX64);
    options.scan.jobs = jobs;
    options.scan.modulesPerServer = perServer;
    CCatalogueScanResult result;
    std::string error;
    CTiming timing;
    double begin = Now();
    EScanFailure failure = ScanIntoCatalogue(options, {}, &result, &error);
    timing.seconds = Now() - begin;
    timing.scanned = result.scanned;
    timing.ok = failure == EScanFailure::None;
    if (!timing.ok)
        fprintf(stderr, "scan failed: %s\n", error.c_str());
    return timing;
}

// The whole client process for a run with nothing to scan.
double ClientRun(const std::wstring &folder, const std::wstring &catalogue)
{
    std::wstring command = QuoteArgument(FixtureFiles::WindowsPath(CLIENT_EXE)) + L" --catalogue " +
                           QuoteArgument(catalogue) + L" " + QuoteArgument(folder);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process = {};
    double begin = Now();
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    double seconds = Now() - begin;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return seconds;
}

// The figures of one platform.
struct CPlatformRuns {
    std::string platform;
    std::string problem;  // why it was not measured
    CTiming one, two, unchanged, perModule;
    double client = 0;
};

CPlatformRuns MeasurePlatform(const std::string &platform, size_t modules)
{
    CPlatformRuns runs;
    runs.platform = platform;
    FixtureFiles::CTempFolder folder, work;
    for (size_t i = 0; i < modules; ++i) {
        if (FixtureFiles::Stage(folder, platform, "fx_effect", L"Bench " + std::to_wstring(1000 + i), kConfig)
                .empty()) {
            runs.problem = "cannot stage the " + platform + " fixtures";
            return runs;
        }
    }
    runs.one = ScanOnce(folder.path, work / L"one.json", 1, 200);
    if (!runs.one.ok) {
        runs.problem = "its server cannot scan here";
        return runs;
    }
    runs.two = ScanOnce(folder.path, work / L"two.json", 2, 200);
    runs.unchanged = ScanOnce(folder.path, work / L"two.json", 2, 200);
    runs.client = ClientRun(folder.path, work / L"two.json");
    runs.perModule = ScanOnce(folder.path, work / L"per-module.json", 1, 1);
    return runs;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t modules = argc > 1 ? strtoul(argv[1], nullptr, 10) : 500;
    std::vector<CPlatformRuns> platforms;
    for (const char *platform : {Protocol::kPlatformX86, Protocol::kPlatformX64})
        platforms.push_back(MeasurePlatform(platform, modules));

    printf("Scanning %zu fixture modules into a catalogue, by each platform's server (s, and ms a module):\n\n",
           modules);
    printf("| %-40s |", "run");
    for (const CPlatformRuns &runs : platforms)
        printf(" %5s s | ms/mod |", runs.platform.c_str());
    printf("\n|%s|", std::string(42, '-').c_str());
    for (size_t i = 0; i < platforms.size(); ++i)
        printf("--------:|-------:|");
    printf("\n");
    struct {
        const char *label;
        CTiming CPlatformRuns::*timing;
    } const rows[] = {
        {"first scan, one server", &CPlatformRuns::one},
        {"first scan, two servers", &CPlatformRuns::two},
        {"second run, nothing changed (library)", &CPlatformRuns::unchanged},
        {"first scan, a new server per module", &CPlatformRuns::perModule},
    };
    bool ok = true;
    for (const auto &row : rows) {
        printf("| %-40s |", row.label);
        for (const CPlatformRuns &runs : platforms) {
            const CTiming &timing = runs.*row.timing;
            ok = ok && (timing.ok || !runs.problem.empty());
            if (!runs.problem.empty())
                printf(" %7s | %6s |", "-", "-");
            else
                printf(" %7.2f | %6.1f |", timing.seconds, timing.scanned ? timing.seconds * 1000 / modules : 0.0);
        }
        printf("\n");
    }
    printf("| %-40s |", "second run, nothing changed (the client)");
    for (const CPlatformRuns &runs : platforms) {
        if (runs.problem.empty())
            printf(" %7.2f | %6s |", runs.client, "");
        else
            printf(" %7s | %6s |", "-", "");
    }
    printf("\n\n");
    for (const CPlatformRuns &runs : platforms) {
        if (!runs.problem.empty()) {
            printf("%s: not measured: %s\n", runs.platform.c_str(), runs.problem.c_str());
            continue;
        }
        printf("%s: two servers %.2f times as fast as one (target 1.7); one server %.2f times as fast as a server "
               "per module (target 5); the unchanged second run %.2f s in all (target under 1 s)\n",
               runs.platform.c_str(), runs.one.seconds / runs.two.seconds, runs.perModule.seconds / runs.one.seconds,
               runs.client);
    }
    return ok ? 0 : 1;
}
