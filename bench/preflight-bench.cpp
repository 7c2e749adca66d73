// A folder of 200 modules that are no 32-bit plug-ins (100 DLLs without an
// entry point, 100 64-bit modules) classified by the scanner from their
// files alone, against the same modules sent to one scan server one request
// at a time. The scanner's server path names no file, so a scan that started
// any server would fail. Prints both times; checks only that the scanner
// gave every module its outcome. Then modules crafted to cost the header
// reader the most (8 MiB: the most section headers and a million export
// names, or as many names behind 96 sections), each looked at before loading
// as the scanner does.
//
//   preflight-bench [ROUNDS]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "host/preflight/preflight.h"
#include "host/scanner/scanner.h"
#include "host/server/scanserver.h"
#include "host/text/utf8.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/crafted_image.h"
#include "tests/support/module_image.h"

using namespace ScanHost;

namespace {

const int kEach = 100;
const std::chrono::milliseconds kSilence{30000};

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    FixtureFiles::CTempFolder folder;
    std::vector<std::wstring> paths;
    for (int i = 0; i < kEach; ++i) {
        paths.push_back(FixtureFiles::Stage(folder, "fx_noentry", L"Helper " + std::to_wstring(i), "trace=0\n"));
        paths.push_back(FixtureFiles::Stage(folder, "fx_effect", L"Arm " + std::to_wstring(i), "trace=0\n"));
        if (paths[paths.size() - 1].empty() || paths[paths.size() - 2].empty() ||
            !ModuleImage::SetMachine(paths.back(), IMAGE_FILE_MACHINE_ARM64)) {
            fprintf(stderr, "preflight-bench: cannot stage the modules\n");
            return 1;
        }
    }

    std::vector<double> scanner, server;
    for (int round = 0; round < rounds; ++round) {
        std::vector<CModuleEntry> modules(paths.size());
        for (size_t i = 0; i < paths.size(); ++i)
            modules[i].path = ToUtf8(paths[i]);
        CScanOptions options;
        options.servers = {folder / L"no-such-server.exe", folder / L"no-such-server.exe"};
        options.jobs = 1;
        CScanner scan(options);
        double start = Now();
        bool scanned = scan.Scan(&modules, {}).empty();
        scanner.push_back(Now() - start);
        std::map<std::string, int> counts;
        for (const CModuleEntry &module : modules)
            ++counts[OutcomeName(module.outcome)];
        if (!scanned || counts["not-a-plugin"] != kEach || counts["unsupported-machine"] != kEach) {
            fprintf(stderr, "preflight-bench: the scanner needed a server or misjudged a module\n");
            return 1;
        }
        CError error;

        CScanServer one;
        CServerOptions serverOptions;
        serverOptions.serverPath = FixtureFiles::WindowsPath(SERVER_EXE);
        start = Now();
        if (!one.Start(serverOptions, kSilence, &error)) {
            fprintf(stderr, "preflight-bench: %s\n", error.Text().c_str());
            return 1;
        }
        for (const std::wstring &path : paths)
            if (one.Request(ToUtf8(path), kSilence).end != EExchangeEnd::Ready) {
                fprintf(stderr, "preflight-bench: the server did not answer\n");
                return 1;
            }
        server.push_back(Now() - start);
        one.Stop();
    }
    std::sort(scanner.begin(), scanner.end());
    std::sort(server.begin(), server.end());
    printf("preflight-bench: %zu modules, %d rounds (median, minimum)\n", paths.size(), rounds);
    printf("  from the files, no server: %8.1f ms  %8.1f ms\n", scanner[rounds / 2] * 1000, scanner[0] * 1000);
    printf("  one server, a request each: %8.1f ms  %8.1f ms (server start included)\n", server[rounds / 2] * 1000,
           server[0] * 1000);

    const struct {
        const char *what;
        uint16_t sections;
        uint32_t names;
    } crafted[] = {
        {"65,535 sections, a million export names", 65535, 1000000},
        {"96 sections, a million export names", 96, 1000000},
    };
    for (const auto &c : crafted) {
        const std::wstring path = folder / L"crafted.dll";
        if (!FixtureFiles::WriteFileBytes(path, CraftedImage::Build(c.sections, c.names, 8 << 20))) {
            fprintf(stderr, "preflight-bench: cannot write the crafted module\n");
            return 1;
        }
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round) {
            double start = Now();
            CPreflight verdict = ExamineModule(path);
            times.push_back(Now() - start);
            if (verdict.outcome && verdict.outcome != EOutcome::NotAPlugin) {
                fprintf(stderr, "preflight-bench: the crafted module was misjudged\n");
                return 1;
            }
        }
        std::sort(times.begin(), times.end());
        printf("  crafted 8 MiB module, %s: %8.1f ms  %8.1f ms\n", c.what, times[rounds / 2] * 1000,
               times[0] * 1000);
    }
    return 0;
}
