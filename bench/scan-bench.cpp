// Measures one full scan request through the scan server (the request
// written, every line of its answer read up to the next "ready:") against
// the floor: the same load, entry call, queries, close and free done in this
// process by a bare loop, with a host callback that only answers. Four
// modules: the fixture effect, a fixture shell listing 100 sub-plug-ins, the
// VST 3 fixture in its bundle with two audio modules and a controller
// (requested as "vst3|<binary>", its floor the same calls in this process),
// and the CLAP fixture with two plug-ins (its request "clap|<path>", its
// floor clap_floor.h).
// The shell is requested from two copies in turn, so that every request
// frees one module and loads another, as the floor does. Prints median and
// minimum over the iterations; it checks nothing. The floor must run in a
// process of the plug-ins' own platform, so the other platform's figures come
// from its own build of this program, run as a child that prints only its
// rows.
//
//   scan-bench [ITERATIONS] [--rows]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/clap_floor.h"
#include "bench/clock.h"
#include "bench/floor.h"
#include "host/server/scanserver.h"
#include "host/text/utf8.h"
#include "probe/vst2.h"
#include "protocol/protocol.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/piped_child.h"

using namespace ScanHost;

namespace {

// Longest wait for the server's next line.
const std::chrono::milliseconds kSilence{30000};

struct CFigures {
    double median = 0;
    double min = 0;
};

CFigures Summarise(std::vector<double> times)
{
    CFigures figures;
    if (times.empty())
        return figures;
    std::sort(times.begin(), times.end());
    figures.median = times[times.size() / 2];
    figures.min = times.front();
    return figures;
}

// One module's in-process scan; false when it failed. *listed is what the
// module listed: a shell's sub-plug-ins, a VST 3 module's classes, a CLAP
// module's plug-ins.
typedef bool (*FloorScan)(const std::wstring &path, size_t *listed);

bool Vst2Floor(const std::wstring &path, size_t *listed)
{
    Floor::CResult result;
    bool ok = Floor::ScanInProcess(path, &result);
    *listed = result.shells.size();
    return ok;
}

bool Vst3FloorScan(const std::wstring &path, size_t *listed)
{
    *listed = Floor::ScanVst3InProcess(path);
    return *listed > 0;
}

bool ClapFloorScan(const std::wstring &path, size_t *listed)
{
    std::vector<ClapFloor::CPlugin> plugins;
    bool ok = ClapFloor::ScanInProcess(path, &plugins);
    *listed = plugins.size();
    return ok;
}

// Times iterations of the in-process scan of paths in turn, in milliseconds.
std::vector<double> MeasureFloor(FloorScan scan, const std::vector<std::wstring> &paths, int iterations,
                                 size_t *listed)
{
    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) {
        double start = Now();
        if (!scan(paths[i % paths.size()], listed))
            return {};
        times.push_back((Now() - start) * 1000);
    }
    return times;
}

// Times iterations of one request each through server, paths in turn, each
// request the path after prefix.
std::vector<double> MeasureServer(CScanServer &server, const std::string &prefix,
                                  const std::vector<std::wstring> &paths, int iterations, size_t *lines)
{
    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) {
        double start = Now();
        CExchange response = server.Request(prefix + ToUtf8(paths[i % paths.size()]), kSilence);
        if (response.end != EExchangeEnd::Ready)
            return {};
        times.push_back((Now() - start) * 1000);
        *lines = response.lines.size();
    }
    return times;
}

struct CRow {
    std::string label;
    size_t lines = 0, shells = 0;
    CFigures server, floor;
};

// This platform's rows, or false with the reason.
bool MeasureRows(int iterations, std::vector<CRow> *rows, std::string *error)
{
    FixtureFiles::CTempFolder folder;
    const char effectConfig[] = "trace=0\nid=0x45464654\nname=Bench Effect\nvendor=Fixture Works\nproduct=Bench\n"
                                "inputs=2\noutputs=2\ncategory=1\nvendorVersion=1200\ncalls=1\n"
                                "canDo.receiveVstMidiEvent=-1\ncanDo.receiveVstEvents=-1\n"
                                "canDo.sendVstMidiEvent=-1\ncanDo.sendVstEvents=-1\n";
    std::string shellConfig = "trace=0\nid=0x5348454C\nname=Bench Shell\ncategory=10\ninputs=2\noutputs=2\n";
    for (int i = 1; i <= 100; ++i) {
        char line[64];
        snprintf(line, sizeof line, "shell=%08X Bench Sub-Plug-in %d\n", 0x42530000 + i, i);
        shellConfig += line;
    }
    std::vector<std::wstring> effect = {FixtureFiles::Stage(folder, "fx_effect", L"Effect", effectConfig)};
    std::vector<std::wstring> shell = {FixtureFiles::Stage(folder, "fx_effect", L"ShellA", shellConfig),
                                       FixtureFiles::Stage(folder, "fx_effect", L"ShellB", shellConfig)};
    const char vst3Config[] = "trace=0\nfactory.vendor=Fixture Works\nfactory.flags=16\n"
                              "class=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8 Audio Module Class\nname=Bench Delay\n"
                              "subCategories=Fx|Delay\naudioIn=2\naudioOut=2\n"
                              "class=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4EA Audio Module Class\nname=Bench Keys\n"
                              "subCategories=Instrument\neventIn=1\naudioOut=2\n"
                              "class=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E9 Component Controller Class\nname=Bench Controller\n";
    std::vector<std::wstring> vst3 = {FixtureFiles::StageVst3Bundle(folder, L"Bench", vst3Config)};
    const char clapConfig[] = "trace=0\nplugin=com.quenmoor.bench.effect\nname=Bench Effect\nvendor=Fixture Works\n"
                              "version=1.2.0\nfeatures=audio-effect;stereo\naudioIn=2\naudioOut=2\n"
                              "plugin=com.quenmoor.bench.synth\nname=Bench Synth\nvendor=Fixture Works\n"
                              "version=1.2.0\nfeatures=instrument;synthesizer\naudioOut=2\nnoteIn=clap,midi\n";
    std::vector<std::wstring> clap = {FixtureFiles::StageClap(folder, "fx_clap", L"Clap", clapConfig)};
    if (effect[0].empty() || shell[0].empty() || shell[1].empty() || vst3[0].empty() || clap[0].empty()) {
        *error = "cannot stage the fixtures in a temporary folder";
        return false;
    }

    CServerOptions options;
    options.serverPath = FixtureFiles::ServerExe();
    CScanServer server;
    CError failure;
    if (!server.Start(options, kSilence, &failure)) {
        *error = "cannot start the server: " + failure.Text();
        return false;
    }
    const std::string vst3Prefix = std::string(Protocol::kFormatVst3) + Protocol::kFormatSeparator;
    const std::string clapPrefix = std::string(Protocol::kFormatClap) + Protocol::kFormatSeparator;
    struct {
        const char *label;
        std::vector<std::wstring> *paths;
        std::string prefix;
        FloorScan floor;
    } const plugins[] = {{"effect", &effect, "", Vst2Floor},
                         {"shell, 100 sub-plug-ins", &shell, "", Vst2Floor},
                         {"vst3, 3 classes", &vst3, vst3Prefix, Vst3FloorScan},
                         {"clap, 2 plug-ins", &clap, clapPrefix, ClapFloorScan}};
    for (const auto &plugin : plugins) {
        CRow row;
        row.label = plugin.label;
        // A few rounds first, so that files and code are warm for both.
        size_t ignored;
        MeasureServer(server, plugin.prefix, *plugin.paths, 4, &ignored);
        MeasureFloor(plugin.floor, *plugin.paths, 4, &ignored);
        std::vector<double> serverTimes = MeasureServer(server, plugin.prefix, *plugin.paths, iterations, &row.lines);
        std::vector<double> floorTimes = MeasureFloor(plugin.floor, *plugin.paths, iterations, &row.shells);
        if (serverTimes.empty() || floorTimes.empty()) {
            *error = row.label + ": the server or the in-process scan failed";
            return false;
        }
        row.server = Summarise(serverTimes);
        row.floor = Summarise(floorTimes);
        rows->push_back(row);
    }
    server.CloseRequests(kSilence);
    server.WaitExit(kSilence);
    return true;
}

// A row as the child prints it: label, lines, shells and the four times,
// separated by tabs.
std::string RowText(const CRow &row)
{
    char text[256];
    snprintf(text, sizeof text, "%s\t%u\t%u\t%.3f\t%.3f\t%.3f\t%.3f", row.label.c_str(),
             static_cast<unsigned>(row.lines), static_cast<unsigned>(row.shells), row.server.median, row.server.min,
             row.floor.median, row.floor.min);
    return text;
}

bool ParseRow(const std::string &text, CRow *row)
{
    size_t tab = text.find('\t');
    if (tab == std::string::npos)
        return false;
    row->label = text.substr(0, tab);
    unsigned lines = 0, shells = 0;
    if (sscanf(text.c_str() + tab + 1, "%u\t%u\t%lf\t%lf\t%lf\t%lf", &lines, &shells, &row->server.median,
               &row->server.min, &row->floor.median, &row->floor.min) != 6)
        return false;
    row->lines = lines;
    row->shells = shells;
    return true;
}

// The other platform's rows, from its own build of this program; false with
// the reason when it cannot be had.
bool PeerRows(int iterations, std::vector<CRow> *rows, std::string *error)
{
    if (!FixtureFiles::HasPeerBuild()) {
        *error = "this build was not given the other platform's tree";
        return false;
    }
    std::wstring server = FixtureFiles::ServerExe(FixtureFiles::PeerPlatform());
    std::wstring program = server.substr(0, server.find_last_of(L"\\/") + 1) + L"scan-bench.exe";
    CPipedChild child;
    if (!child.Start(program, std::to_wstring(iterations) + L" --rows", true, error))
        return false;
    child.channel.CloseInput();
    std::string line, problem;
    while (child.channel.ReadLine(&line, std::chrono::minutes(10)) == ERead::Line) {
        CRow row;
        if (ParseRow(line, &row))
            rows->push_back(row);
        else
            problem += line;
    }
    if (rows->empty())
        *error = problem.empty() ? "it printed nothing" : problem;
    return !rows->empty();
}

}  // namespace

int main(int argc, char **argv)
{
    int iterations = argc > 1 ? atoi(argv[1]) : 100;
    if (iterations < 1)
        iterations = 1;
    bool rowsOnly = argc > 2 && strcmp(argv[2], "--rows") == 0;

    std::vector<CRow> own;
    std::string error;
    if (!MeasureRows(iterations, &own, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (rowsOnly) {
        for (const CRow &row : own)
            printf("%s\n", RowText(row).c_str());
        return 0;
    }

    std::vector<std::pair<std::string, CRow>> rows;
    std::vector<CRow> peer;
    std::string peerError;
    bool peerMeasured = PeerRows(iterations, &peer, &peerError);
    // x86 first, whichever this program is.
    for (const char *name : {Protocol::kPlatformX86, Protocol::kPlatformX64})
        for (const CRow &row : name == FixtureFiles::BuildPlatform() ? own : peer)
            rows.emplace_back(name, row);

    printf("One full scan request through the server against the same load, entry call, queries,\n"
           "close and free done in-process (the floor), by the server and fixtures of each platform\n"
           "(for VST 3: InitDll, factory, classes, components and their buses, ExitDll; for CLAP:\n"
           "the entry, factory, descriptors, plug-ins and their ports);\n"
           "%d iterations each, times in ms.\n\n", iterations);
    printf("%-8s %-24s %7s %14s %14s %14s %14s %10s\n", "platform", "plug-in", "lines", "server median",
           "server min", "floor median", "floor min", "overhead");
    for (const auto &entry : rows) {
        const CRow &row = entry.second;
        printf("%-8s %-24s %7u %14.3f %14.3f %14.3f %14.3f %9.1fx\n", entry.first.c_str(), row.label.c_str(),
               static_cast<unsigned>(row.lines), row.server.median, row.server.min, row.floor.median, row.floor.min,
               row.floor.median > 0 ? row.server.median / row.floor.median : 0.0);
    }
    if (!peerMeasured)
        printf("%s: not measured: %s\n", FixtureFiles::PeerPlatform().c_str(), peerError.c_str());
    printf("\nlines: lines the server wrote for one request, the report included; the floor\n"
           "listed %u sub-plug-ins of the shell, read %u classes of the VST 3 module and listed %u\n"
           "plug-ins of the CLAP module.\n",
           static_cast<unsigned>(own[1].shells), static_cast<unsigned>(own[2].shells),
           static_cast<unsigned>(own[3].shells));
    return 0;
}
