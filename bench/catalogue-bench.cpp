// Catalogue benchmark: the time to scan folders of fixture modules into a
// catalogue at several sizes (500, 2,000 and 10,000 modules by default), by
// each platform's server with the same fixture built for its machine. At
// every size: the first scan with two servers, with the bytes the process
// wrote to disk against the final catalogue's size, and the second run with
// nothing changed (the library call alone, and the whole client process). At
// the smallest size only, since each costs minutes at the large ones and
// scales like the two-server scan: the first scan with one server, and again
// with a new server for every module, as scanners that start one process per
// plug-in work. The modules are staged once, in one folder per step between
// sizes, and each size scans the folders up to its own. Prints one table with
// a column per size; it checks nothing.
//
//   catalogue-bench [MODULES ...]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "bench/disk_writes.h"
#include "host/process/childprocess.h"
#include "host/scan.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"
#include "tests/fixtures/fixture_files.h"

using namespace ScanHost;

namespace {

const char kConfig[] = "trace=0\nname=Bench Effect\nvendor=Bench\ninputs=2\noutputs=2\ncalls=1\n";

struct CTiming {
    bool measured = false;
    bool ok = false;
    double seconds = 0;
    size_t scanned = 0;
    uint64_t written = 0;         // bytes the process wrote meanwhile
    uint64_t catalogueBytes = 0;  // the catalogue file's size afterwards
};

uint64_t FileSize(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

CTiming ScanOnce(const std::vector<std::wstring> &folders, const std::wstring &catalogue, unsigned jobs,
                 unsigned perServer)
{
    CCatalogueScanOptions options;
    options.paths = folders;
    options.cataloguePath = catalogue;
    options.scan.servers.x86 = FixtureFiles::ServerExe(Protocol::kPlatformX86);
    options.scan.servers.x64 = FixtureFiles::ServerExe(Protocol::kPlatformX64);
    options.scan.jobs = jobs;
    options.scan.modulesPerServer = perServer;
    CCatalogueScanResult result;
    std::string error;
    CTiming timing;
    timing.measured = true;
    uint64_t written = DiskWrites::WrittenBytes();
    double begin = Now();
    CCatalogueScan scan;
    EScanFailure failure = EScanFailure::Failed;
    if (scan.Start(options, nullptr, &error)) {
        scan.Wait();
        failure = scan.Failure();
        result = scan.Result();
        error = scan.Error();
    }
    timing.seconds = Now() - begin;
    timing.written = DiskWrites::WrittenBytes() - written;
    timing.catalogueBytes = FileSize(catalogue);
    timing.scanned = result.scanned;
    timing.ok = failure == EScanFailure::None;
    if (!timing.ok)
        fprintf(stderr, "scan failed: %s\n", error.c_str());
    return timing;
}

// The whole client process for a run with nothing to scan; below zero when
// it cannot be started.
double ClientRun(const std::vector<std::wstring> &folders, const std::wstring &catalogue)
{
    std::wstring command = QuoteArgument(FixtureFiles::WindowsPath(CLIENT_EXE)) + L" --catalogue " +
                           QuoteArgument(catalogue);
    for (const std::wstring &folder : folders)
        command += L" " + QuoteArgument(folder);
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

// The figures of one platform at one size.
struct CRuns {
    size_t modules = 0;
    CTiming one, two, unchanged, perModule;
    double client = -1;
};

// The figures of one platform at every size.
struct CPlatformRuns {
    std::string platform;
    std::string problem;  // why it was not measured
    std::vector<CRuns> sizes;
};

CPlatformRuns MeasurePlatform(const std::string &platform, const std::vector<size_t> &sizes)
{
    CPlatformRuns runs;
    runs.platform = platform;
    FixtureFiles::CTempFolder work;
    std::vector<std::unique_ptr<FixtureFiles::CTempFolder>> folders;
    std::vector<std::wstring> paths;
    size_t staged = 0;
    for (size_t size : sizes) {
        folders.push_back(std::make_unique<FixtureFiles::CTempFolder>());
        paths.push_back(folders.back()->path);
        for (; staged < size; ++staged) {
            if (FixtureFiles::Stage(*folders.back(), platform, "fx_effect", L"Bench " + std::to_wstring(100000 + staged),
                                    kConfig)
                    .empty()) {
                runs.problem = "cannot stage the " + platform + " fixtures";
                return runs;
            }
        }
        CRuns sizeRuns;
        sizeRuns.modules = size;
        const std::wstring name = std::to_wstring(size);
        if (size == sizes.front()) {
            sizeRuns.one = ScanOnce(paths, work / (L"one-" + name + L".json"), 1, 200);
            if (!sizeRuns.one.ok) {
                runs.problem = "its server cannot scan here";
                return runs;
            }
        }
        const std::wstring two = work / (L"two-" + name + L".json");
        sizeRuns.two = ScanOnce(paths, two, 2, 200);
        sizeRuns.unchanged = ScanOnce(paths, two, 2, 200);
        sizeRuns.client = ClientRun(paths, two);
        if (size == sizes.front())
            sizeRuns.perModule = ScanOnce(paths, work / (L"per-module-" + name + L".json"), 1, 1);
        runs.sizes.push_back(sizeRuns);
        fprintf(stderr, "catalogue-bench: %s, %zu modules measured\n", platform.c_str(), size);
    }
    return runs;
}

}  // namespace

int main(int argc, char **argv)
{
    DiskWrites::StartCountingDiskWrites();
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(strtoul(argv[i], nullptr, 10));
    if (sizes.empty())
        sizes = {500, 2000, 10000};
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    if (sizes.front() == 0) {
        fprintf(stderr, "catalogue-bench: a size must be a number of modules above 0\n");
        return 2;
    }
    std::vector<CPlatformRuns> platforms;
    for (const char *platform : {Protocol::kPlatformX86, Protocol::kPlatformX64})
        platforms.push_back(MeasurePlatform(platform, sizes));

    printf("Scanning fixture modules into a catalogue, by each platform's server, by the modules scanned:\n\n");
    printf("| %-54s |", "modules");
    for (size_t size : sizes)
        printf(" %9zu |", size);
    printf("\n|%s|", std::string(56, '-').c_str());
    for (size_t i = 0; i < sizes.size(); ++i)
        printf("----------:|");
    printf("\n");
    bool ok = true;
    for (const CPlatformRuns &runs : platforms) {
        if (!runs.problem.empty())
            continue;
        auto row = [&](const std::string &label, auto value) {
            printf("| %-54s |", (runs.platform + ": " + label).c_str());
            for (const CRuns &size : runs.sizes) {
                double figure = value(size);
                if (figure < 0)
                    printf(" %9s |", "-");
                else
                    printf(" %9.2f |", figure);
            }
            printf("\n");
        };
        auto perModule = [&](CTiming CRuns::*timing) {
            return [&, timing](const CRuns &size) {
                const CTiming &t = size.*timing;
                if (!t.measured)
                    return -1.0;
                ok = ok && t.ok;
                return t.scanned ? t.seconds * 1000 / size.modules : -1.0;
            };
        };
        row("first scan, one server, ms a module", perModule(&CRuns::one));
        row("first scan, two servers, ms a module", perModule(&CRuns::two));
        row("first scan, a new server per module, ms a module", perModule(&CRuns::perModule));
        row("first scan, two servers, MB written", [](const CRuns &s) { return s.two.written / 1e6; });
        row("first scan, two servers, kB written a module",
            [](const CRuns &s) { return s.two.written / 1e3 / s.modules; });
        row("the catalogue at the end, MB", [](const CRuns &s) { return s.two.catalogueBytes / 1e6; });
        row("bytes written over the catalogue's size", [](const CRuns &s) {
            return s.two.catalogueBytes ? double(s.two.written) / s.two.catalogueBytes : -1.0;
        });
        row("second run, nothing changed (library), s", [](const CRuns &s) { return s.unchanged.seconds; });
        row("second run, nothing changed (the client), s", [](const CRuns &s) { return s.client; });
    }
    printf("\nBytes written: %s.\n", DiskWrites::How()[0] ? DiskWrites::How() : "not counted here");
    for (const CPlatformRuns &runs : platforms) {
        if (!runs.problem.empty()) {
            printf("%s: not measured: %s\n", runs.platform.c_str(), runs.problem.c_str());
            continue;
        }
        const CRuns &small = runs.sizes.front();
        const CRuns &large = runs.sizes.back();
        printf("%s: at %zu modules two servers %.2f times as fast as one (target 1.7), one server %.2f times as fast "
               "as a server per module (target 5); a module of the two-server scan costs %.2f times at %zu what it "
               "costs at %zu (target 1.1); the unchanged second run over %zu takes %.2f s in all (target under "
               "1.5 s)\n",
               runs.platform.c_str(), small.modules, small.one.seconds / small.two.seconds,
               small.perModule.seconds / small.one.seconds,
               (large.two.seconds / large.modules) / (small.two.seconds / small.modules), large.modules,
               small.modules, large.modules, large.client);
    }
    return ok ? 0 : 1;
}
