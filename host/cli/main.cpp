// quenmoor-scan: scans the plug-in modules in the files and folders given
// into a catalogue, whatever the plug-ins do, and says why each failure
// failed. A thin command line over the host library's scan object
// (host/scan.h) and its options by name (host/options.h): the command line
// read, the run started and shown as it goes (host/cli/progress.h), the
// closing table (host/cli/summary.h), Ctrl-C, the skip key
// (host/cli/keys.h), and the exit code.
#include <windows.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/cli/keys.h"
#include "host/cli/output.h"
#include "host/cli/progress.h"
#include "host/cli/raw.h"
#include "host/cli/report.h"
#include "host/cli/shownpath.h"
#include "host/cli/summary.h"
#include "host/events.h"
#include "host/options.h"
#include "host/scan.h"
#include "host/text/printable.h"
#include "host/text/utf8.h"

using namespace ScanHost;
using namespace ScanHost::Cli;

namespace {

std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return FolderOf(std::wstring(path, length));
}

std::vector<std::string> Utf8Arguments(int argc, wchar_t **argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(ToUtf8(argv[i]));
    return arguments;
}

// What Ctrl-C, Ctrl-Break and the closing of the console reach: the scan
// under way, if any, which they cancel. The system runs the handler on a
// thread of its own.
std::mutex g_controlLock;
CCatalogueScan *g_controlled = nullptr;
// Set once the run's results are out, after a cancel too; the system ends
// the process as soon as the handler returns from a close, log-off or
// shut-down, so the handler waits for it first, a little less than the five
// seconds the system allows.
CHandle g_resultsOut;

BOOL WINAPI OnConsoleControl(DWORD event)
{
    {
        std::lock_guard<std::mutex> lock(g_controlLock);
        if (g_controlled)
            g_controlled->Cancel();
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(g_resultsOut.Get(), 4000);
    return TRUE;
}

// Puts the scan in reach of the console's control events for as long as it
// lives, and says the results are out when it ends.
class CControlledScan {
public:
    explicit CControlledScan(CCatalogueScan *scan)
    {
        g_resultsOut.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::lock_guard<std::mutex> lock(g_controlLock);
        g_controlled = scan;
        // A program started in a process group of its own begins with Ctrl-C
        // switched off; a host that starts it so sends it to the group.
        SetConsoleCtrlHandler(nullptr, FALSE);
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
    ~CControlledScan()
    {
        {
            std::lock_guard<std::mutex> lock(g_controlLock);
            g_controlled = nullptr;
        }
        SetEvent(g_resultsOut.Get());
    }
    CControlledScan(const CControlledScan &) = delete;
    CControlledScan &operator=(const CControlledScan &) = delete;
};

// The command line as given: the scan's options by the names every door
// takes, each handed to the library as given, which checks it; the paths;
// and the client's own flags.
class CCommandLine {
public:
    enum class EParse { Parsed, Help, Bad };

    CCommandLine()
        : m_app("Scans the VST 2 plug-in modules in the given files and folders into a catalogue, whatever the "
                "plug-ins do, and says why each failure failed.",
                "quenmoor-scan")
    {
        m_app.add_option("PATH", paths, "plug-in files and folders (folders are searched with their subfolders)");
        for (const COptionInfo &info : ScanOptionList()) {
            CGiven &given = m_scanOptions.emplace_back();
            given.name = info.name;
            given.kind = info.kind;
            std::string names = std::string("--") + info.name;
            if (names == "--server-x86")
                names += ",--server";
            if (info.kind == EOptionKind::Flag)
                given.option = m_app.add_flag(names, given.flag, info.help);
            else if (info.kind == EOptionKind::Pattern)
                given.option = m_app.add_option(names, given.values, info.help)
                                   ->type_name("PATTERN")
                                   ->allow_extra_args(false);
            else
                given.option = m_app.add_option(names, given.value, info.help)
                                   ->type_name(info.kind == EOptionKind::Seconds ? "SECONDS"
                                               : info.kind == EOptionKind::Count ? "N"
                                                                                 : "PATH");
        }
        m_app.add_option("--report", report,
                         "write a page of the catalogue for people to open in a browser to FILE.html")
            ->type_name("FILE");
        m_app.add_flag("--unix-paths", unixPaths,
                       "show paths in their Unix form where Wine maps them to one, as the run script does (the "
                       "catalogue and the events keep Windows paths; nothing changes on Windows)");
        m_app.add_flag("--json", json, "print the catalogue on standard output");
        m_app.add_flag("--raw", raw, "relay one server's lines for the requests given (PATH... are requests)");
        m_app.add_flag("--events", events,
                       "write the scan's events on standard output, one JSON object per line as each happens, and "
                       "everything for people on standard error");
    }

    // Reads arguments (last first, as the parser takes them); *error says
    // why when they are Bad.
    EParse Parse(std::vector<std::string> arguments, std::string *error)
    {
        try {
            m_app.parse(arguments);
        } catch (const CLI::CallForHelp &) {
            return EParse::Help;
        } catch (const CLI::ParseError &e) {
            *error = e.what();
            return EParse::Bad;
        }
        return EParse::Parsed;
    }

    std::string Help() const { return m_app.help(); }

    // Sets each scan option given into *settings; false with the reason in
    // *error for the first the library refuses.
    bool Apply(CScanSettings *settings, std::string *error) const
    {
        for (const CGiven &given : m_scanOptions) {
            if (!given.option->count())
                continue;
            std::string value = given.kind == EOptionKind::Flag ? (given.flag ? "1" : "0") : given.value;
            if (given.kind == EOptionKind::Pattern) {
                for (const std::string &pattern : given.values)
                    if (!SetScanOption(settings, given.name, pattern, error))
                        return false;
            } else if (!SetScanOption(settings, given.name, value, error)) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::string> paths;
    std::string report;  // --report's FILE, UTF-8; empty for no page
    bool json = false, raw = false, events = false, unixPaths = false;

private:
    struct CGiven {
        const char *name;
        EOptionKind kind;
        CLI::Option *option;
        std::string value;
        std::vector<std::string> values;  // a pattern's, one per time it is given
        bool flag = false;
    };

    CLI::App m_app;
    std::deque<CGiven> m_scanOptions;  // the parser keeps pointers into them
};

// A command line refused: the reason for people, with a hint unless told
// otherwise, and with --events the done event too, so that a host reads
// until it whatever happens. Returns the usage exit code.
int Usage(COutput &out, COutput &err, bool eventsAsked, const std::string &message, bool hint = true)
{
    err.Print("quenmoor-scan: " + PrintableText(message) + (hint ? "\nRun with --help for the options.\n" : "\n"));
    if (eventsAsked) {
        CScanEvent done;
        done.kind = EScanEvent::Done;
        done.exitCode = kExitUsage;
        done.text = message;
        out.Print(EventJson(done) + "\n");
    }
    return kExitUsage;
}

// --raw: one server, this program's own platform's unless the other one is
// named, relaying its lines for the requests; crash dumps only where
// --dump-folder says.
int RunRaw(const CScanSettings &settings, const std::vector<std::string> &requests, COutput &err)
{
    if (requests.empty()) {
        err.Print("quenmoor-scan: --raw needs at least one request\n");
        return kExitUsage;
    }
    if (!settings.serverX86.empty() && !settings.serverX64.empty()) {
        err.Print("quenmoor-scan: --raw relays one server: name --server-x86 or --server-x64, not both\n");
        return kExitUsage;
    }
    EPlatform platform = !settings.serverX86.empty()   ? EPlatform::X86
                         : !settings.serverX64.empty() ? EPlatform::X64
                                                       : kBuildPlatform;
    CCatalogueScanOptions resolved = ResolveScanSettings(settings, ProgramFolder());
    return RelayRequests(resolved.scan.servers.For(platform),
                         settings.dumpFolder.empty() ? std::wstring() : resolved.scan.dumpFolder, requests);
}

// Runs the scan, shows it as it goes and prints the closing table, headed by
// the standard folders scanned where they were asked for, and writes the page
// of the catalogue where --report says; with --json the catalogue has
// standard output to itself, with --events the events. Returns the run's
// exit code.
int ScanAndReport(const CCatalogueScanOptions &options, const std::vector<std::wstring> *standardFolders,
                  const CCommandLine &line, COutput &out, COutput &err)
{
    const bool json = line.json, events = line.events;
    COutput &talk = json || events ? err : out;
    const CPathForm paths(line.unixPaths);
    // Events come one at a time, on one thread of the library.
    CEventPrinter printer(out, talk, paths, events);
    auto begin = std::chrono::steady_clock::now();
    CCatalogueScan scan;
    // Until it goes out of scope, after everything is printed.
    CControlledScan controlled(&scan);
    // Until the run has ended: the skip key skips the module in flight
    // longest, the one the progress line shows.
    std::optional<CKeyWatch> keys;
    keys.emplace([&] {
        const std::string path = printer.LongestInFlight();
        if (!path.empty())
            scan.Skip(path);
    });
    if (keys->Watching() && talk.Terminal())
        printer.SayKeySkips();
    std::string error;
    if (!scan.Start(options, [&printer](const CScanEvent &event) { printer.Show(event); }, &error)) {
        err.Print("quenmoor-scan: " + PrintableText(error) + "\n");
        if (events) {
            CScanEvent done;
            done.kind = EScanEvent::Done;
            done.exitCode = kExitCannotRun;
            done.text = error;
            done.catalogue = ToUtf8(options.cataloguePath);
            out.Print(EventJson(done) + "\n");
        }
        return kExitCannotRun;
    }
    scan.Wait();
    keys.reset();
    const CCatalogueScanResult &result = scan.Result();
    EScanFailure failure = scan.Failure();
    if (failure == EScanFailure::Failed || (failure == EScanFailure::Catalogue && !result.finished)) {
        err.Print("quenmoor-scan: " + PrintableText(scan.Error()) + "\n");
        return scan.ExitCode();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    PrintSummary(talk, paths, result, seconds, standardFolders);
    talk.Print("Catalogue: " + paths.Shown(ToUtf8(options.cataloguePath)) + "\n");
    if (json)
        out.Print(result.catalogueText);
    if (!line.report.empty() && !WriteReport(line.report, result.modules, options.cataloguePath, &error)) {
        err.Print("quenmoor-scan: " + PrintableText(error) + "\n");
        return kExitCannotRun;
    }
    if (!line.report.empty())
        talk.Print("Report: " + paths.Shown(ToUtf8(FullPath(FromUtf8(line.report)))) + "\n");
    if (result.cancelled)
        talk.Print("Cancelled: the catalogue holds the " + Count(printer.Finished(), "module") + " finished\n");
    // Every module's result is above; the catalogue could not take it all.
    if (failure == EScanFailure::Catalogue)
        err.Print("quenmoor-scan: " + PrintableText(scan.Error()) + "\n");
    return scan.ExitCode();
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    SetConsoleOutputCP(CP_UTF8);
    CCommandLine line;
    std::vector<std::string> arguments = Utf8Arguments(argc, argv);
    std::reverse(arguments.begin(), arguments.end());
    COutput out(STD_OUTPUT_HANDLE);
    COutput err(STD_ERROR_HANDLE);
    // With --events every run ends with its done event, a run refused for
    // its usage too, so that a host reads until it.
    const bool eventsAsked = std::find(arguments.begin(), arguments.end(), "--events") != arguments.end();
    std::string error;
    switch (line.Parse(arguments, &error)) {
    case CCommandLine::EParse::Help:
        out.Print(line.Help());
        return kExitAllScanned;
    case CCommandLine::EParse::Bad:
        return Usage(out, err, eventsAsked, error);
    case CCommandLine::EParse::Parsed:
        break;
    }
    if (line.events && (line.json || line.raw))
        return Usage(out, err, eventsAsked,
                     std::string("--events and ") + (line.json ? "--json" : "--raw") +
                         " both want standard output: give one of them");
    if (!line.report.empty() && (line.raw || !ReportPathUsable(line.report, &error)))
        return Usage(out, err, eventsAsked,
                     line.raw ? "--report writes the page of a scan's catalogue: not with --raw" : error);

    CScanSettings settings = DefaultScanSettings();
    if (!line.Apply(&settings, &error))
        return Usage(out, err, eventsAsked, error);
    if (line.raw)
        return RunRaw(settings, line.paths, err);
    for (const std::string &path : line.paths)
        if (!AddScanPath(&settings, path, &error))
            return Usage(out, err, eventsAsked, error, false);
    if (!HasScanPaths(settings))
        return Usage(out, err, eventsAsked, "name at least one plug-in file or folder, or --standard-folders");
    std::vector<std::wstring> standardFolders;
    CCatalogueScanOptions options = ResolveScanSettings(settings, ProgramFolder(), &standardFolders);
    return ScanAndReport(options, settings.standardFolders ? &standardFolders : nullptr, line, out, err);
}
