// Measures how long a server takes to write past each default cap on one
// request's output, through the real scanner: a fixture plug-in that calls
// audioMasterVersion without end from its entry point (a short line per
// call, up to the line cap), and one that asks audioMasterCanDo about a 64 KiB
// capability without end (up to the byte cap). The request limit is set far
// beyond both, so the caps end each scan. Prints the seconds, lines per
// second and the message for each server; it checks nothing.
//
//   flood-bench
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "host/scanner/scanner.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"
#include "tests/fixtures/fixture_files.h"

using namespace ScanHost;

int main()
{
    struct {
        const char *name;
        const char *config;
    } cases[] = {
        {"lines", "chatter=entry\ntrace=0\n"},
        {"bytes", "chatter=entry\nchatterCanDo=65536\ntrace=0\n"},
    };
    printf("%-4s %-6s %10s %14s  %s\n", "", "flood", "seconds", "lines/s", "message");
    for (const char *platform : {Protocol::kPlatformX86, Protocol::kPlatformX64}) {
        std::wstring server = FixtureFiles::ServerExe(platform);
        if (GetFileAttributesW(server.c_str()) == INVALID_FILE_ATTRIBUTES)
            continue;
        FixtureFiles::CTempFolder plugins;
        std::vector<CModuleEntry> modules;
        for (const auto &c : cases) {
            CModuleEntry module;
            module.path = ToUtf8(FixtureFiles::Stage(plugins, platform, "fx_effect", FromUtf8(c.name), c.config));
            modules.push_back(module);
        }
        CScanOptions options;
        options.servers.x86 = FixtureFiles::ServerExe(Protocol::kPlatformX86);
        options.servers.x64 = FixtureFiles::ServerExe(Protocol::kPlatformX64);
        options.requestLimit = std::chrono::minutes(30);
        options.jobs = 1;
        std::vector<double> begun(modules.size()), took(modules.size());
        CScanCallbacks callbacks;
        callbacks.started = [&](size_t index, const std::string &) { begun[index] = Now(); };
        callbacks.finished = [&](size_t index, const CModuleEntry &, EDecidedBy) { took[index] = Now() - begun[index]; };
        CScanner scanner(options);
        if (!scanner.Scan(&modules, callbacks).empty()) {
            printf("%-4s the server cannot be started\n", platform);
            continue;
        }
        for (size_t i = 0; i < modules.size(); ++i) {
            double lines = i == 0 ? static_cast<double>(kMostLinesPerRequest)
                                  : static_cast<double>(kMostBytesPerRequest) / (64 * 1024);
            printf("%-4s %-6s %10.1f %14.0f  %s\n", platform, cases[i].name, took[i], lines / took[i],
                   modules[i].message.c_str());
        }
    }
    return 0;
}
