// quenmoor-scan: scans the plug-in modules in the files and folders given
// into a catalogue, whatever the plug-ins do, and says why each failure
// failed. A thin command line over the host library's scan object
// (host/scan.h) and its options by name (host/options.h): progress, the
// closing table, the event stream of --events, Ctrl-C, and the exit code.
#include <windows.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/cli/raw.h"
#include "host/cli/report.h"
#include "host/events.h"
#include "host/options.h"
#include "host/scan.h"
#include "host/server/scanserver.h"
#include "host/text/printable.h"
#include "host/text/utf8.h"

using namespace ScanHost;

namespace {

// Where the client writes: standard output, or standard error for the text
// for people when standard output carries the catalogue or the events.
class COutput {
public:
    explicit COutput(DWORD which) : m_handle(GetStdHandle(which))
    {
        DWORD mode;
        m_terminal = GetFileType(m_handle) == FILE_TYPE_CHAR && GetConsoleMode(m_handle, &mode);
    }

    void Print(const std::string &text)
    {
        DWORD written;
        if (m_handle && m_handle != INVALID_HANDLE_VALUE)
            WriteFile(m_handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }

    // Replaces the progress line on a terminal.
    void Progress(const std::string &text)
    {
        std::string line = text;
        size_t width = Width();
        if (line.size() >= width)
            line = line.substr(0, width - 4) + "...";
        Print("\r" + line + std::string(m_shown > line.size() ? m_shown - line.size() : 0, ' ') + "\r" + line);
        m_shown = line.size();
    }

    // Clears the progress line before other text is printed.
    void ClearProgress()
    {
        if (m_shown) {
            Print("\r" + std::string(m_shown, ' ') + "\r");
            m_shown = 0;
        }
    }

    bool Terminal() const { return m_terminal; }

private:
    size_t Width() const
    {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (GetConsoleScreenBufferInfo(m_handle, &info) && info.dwSize.X > 20)
            return static_cast<size_t>(info.dwSize.X) - 1;
        return 79;
    }

    HANDLE m_handle;
    bool m_terminal = false;
    size_t m_shown = 0;
};

std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return FolderOf(std::wstring(path, length));
}

// "1 module", "2 modules".
std::string Count(size_t count, const std::string &noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string Pad(const std::string &text, size_t width)
{
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The closing table's column of outcome names: the longest and a space.
const size_t kOutcomeWidth = sizeof "unsupported-machine";

// A module or a shell's plug-in as the closing table names it, as it may be
// shown: "C:\\Plug-ins\\Shell.dll>4C4E4331 (Lead)".
std::string Named(const CModuleEntry &module, const CPluginEntry *plugin = nullptr)
{
    return PrintableText(plugin ? module.path + ">" + plugin->id + " (" + plugin->name + ")" : module.path);
}

// One line of the closing table for a failed module or plug-in.
std::string FailureLine(const std::string &outcome, const std::string &what, const std::string &message,
                        const CFailure &failure)
{
    std::string line = "  " + Pad(outcome, kOutcomeWidth) + what + ": " + PrintableText(message);
    if (!failure.dump.empty())
        line += "; dump " + PrintableText(failure.dump);
    return line + "\n";
}

// One line of the closing list of dialogs: the module or plug-in and the
// titles of the windows closed while it was scanned.
std::string DialogsLine(const std::string &what, const std::vector<CDialog> &dialogs)
{
    std::string line = "  " + what + ":";
    for (size_t i = 0; i < dialogs.size(); ++i)
        line += (i == 0 ? " \"" : ", \"") + PrintableText(dialogs[i].title) + "\"";
    return line + "\n";
}

// The closing table: what was found, every failure with its reason, and the
// dialogs that were closed.
void PrintSummary(COutput &out, const CCatalogueScanResult &result, double seconds)
{
    std::map<std::string, size_t> counts;
    std::map<std::string, size_t> platforms;  // plug-ins by the platform that scanned them
    size_t plugins = 0;
    std::string failures, dialogs;
    for (const CModuleEntry &module : result.modules) {
        ++counts[OutcomeName(module.outcome)];
        if (!module.dialogs.empty())
            dialogs += DialogsLine(Named(module), module.dialogs);
        if (IsFailure(module.outcome))
            failures += FailureLine(OutcomeName(module.outcome), Named(module), module.message, module.failure);
        for (const CPluginEntry &plugin : module.plugins) {
            if (!plugin.dialogs.empty())
                dialogs += DialogsLine(Named(module, &plugin), plugin.dialogs);
            if (!plugin.outcome) {
                ++plugins;
                ++platforms[plugin.platform];
                continue;
            }
            if (IsFailure(*plugin.outcome))
                failures += FailureLine(OutcomeName(*plugin.outcome), Named(module, &plugin), plugin.message,
                                        plugin.failure);
        }
    }
    char time[32];
    snprintf(time, sizeof time, "%.1f s", seconds);
    // "8 plug-ins: 5 x86, 3 x64"
    std::string byPlatform;
    for (const auto &platform : platforms)
        byPlatform += (byPlatform.empty() ? ": " : ", ") + std::to_string(platform.second) + " " + platform.first;
    // "(4 scanned by a server and 2 decided from their files in 3.1 s, 7 unchanged)"
    out.Print("\n" + Count(result.modules.size(), "module") + ", " + Count(plugins, "plug-in") + byPlatform + " (" +
              std::to_string(result.scanned - result.fromFiles) + " scanned by a server and " +
              std::to_string(result.fromFiles) + " decided from their files in " + time + ", " +
              std::to_string(result.kept) + " unchanged)\n");
    static const EOutcome kOrder[] = {EOutcome::Ok,        EOutcome::NotAPlugin, EOutcome::UnsupportedMachine,
                                      EOutcome::NotX86,    EOutcome::LoadError,  EOutcome::MissingDependency,
                                      EOutcome::Crash,     EOutcome::Hang,       EOutcome::Dialog,
                                      EOutcome::Exit};
    for (EOutcome outcome : kOrder) {
        auto count = counts.find(OutcomeName(outcome));
        if (count != counts.end())
            out.Print("  " + Pad(OutcomeName(outcome), kOutcomeWidth) + std::to_string(count->second) + "\n");
    }
    if (!failures.empty())
        out.Print("Failures:\n" + failures);
    if (!dialogs.empty())
        out.Print("Dialogs closed:\n" + dialogs);
    if (!result.unscanned.empty()) {
        out.Print("Not scanned (the catalogue keeps what it had for them):\n");
        for (const CUnscannedModules &platform : result.unscanned)
            out.Print("  " + Count(platform.paths.size(), std::string(PlatformName(platform.platform)) + " module") +
                      ": " + PrintableText(platform.reason) + "\n");
    }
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

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    SetConsoleOutputCP(CP_UTF8);
    CLI::App app{"Scans the VST 2 plug-in modules in the given files and folders into a catalogue, whatever the "
                 "plug-ins do, and says why each failure failed.",
                 "quenmoor-scan"};
    std::vector<std::string> paths;
    app.add_option("PATH", paths, "plug-in files and folders (folders are searched with their subfolders)");
    // The scan's options, by the names every door takes; each is handed to
    // the library as given, which checks it.
    struct CGiven {
        const char *name;
        EOptionKind kind;
        CLI::Option *option;
        std::string value;
        bool flag = false;
    };
    std::deque<CGiven> scanOptions;
    for (const COptionInfo &info : ScanOptionList()) {
        CGiven &given = scanOptions.emplace_back();
        given.name = info.name;
        given.kind = info.kind;
        std::string names = std::string("--") + info.name;
        if (names == "--server-x86")
            names += ",--server";
        if (info.kind == EOptionKind::Flag)
            given.option = app.add_flag(names, given.flag, info.help);
        else
            given.option = app.add_option(names, given.value, info.help)
                               ->type_name(info.kind == EOptionKind::Seconds ? "SECONDS"
                                           : info.kind == EOptionKind::Count ? "N"
                                                                             : "PATH");
    }
    bool json = false, raw = false, events = false;
    std::string report;
    app.add_option("--report", report, "write a page of the catalogue for people to open in a browser to FILE.html")
        ->type_name("FILE");
    app.add_flag("--json", json, "print the catalogue on standard output");
    app.add_flag("--raw", raw, "relay one server's lines for the requests given (PATH... are requests)");
    app.add_flag("--events", events,
                 "write the scan's events on standard output, one JSON object per line as each happens, and "
                 "everything for people on standard error");

    std::vector<std::string> arguments = Utf8Arguments(argc, argv);
    std::reverse(arguments.begin(), arguments.end());
    COutput out(STD_OUTPUT_HANDLE);
    COutput err(STD_ERROR_HANDLE);
    // With --events every run ends with its done event, a run refused for
    // its usage too, so that a host reads until it.
    bool eventsAsked = std::find(arguments.begin(), arguments.end(), "--events") != arguments.end();
    auto usage = [&](const std::string &message, bool hint = true) {
        err.Print("quenmoor-scan: " + PrintableText(message) + (hint ? "\nRun with --help for the options.\n" : "\n"));
        if (eventsAsked) {
            CScanEvent done;
            done.kind = EScanEvent::Done;
            done.exitCode = kExitUsage;
            done.text = message;
            out.Print(EventJson(done) + "\n");
        }
        return kExitUsage;
    };
    try {
        app.parse(arguments);
    } catch (const CLI::CallForHelp &) {
        out.Print(app.help());
        return kExitAllScanned;
    } catch (const CLI::ParseError &e) {
        return usage(e.what());
    }

    if (events && (json || raw))
        return usage(std::string("--events and ") + (json ? "--json" : "--raw") +
                     " both want standard output: give one of them");
    std::string reportError;
    if (!report.empty() && (raw || !ReportPathUsable(report, &reportError)))
        return usage(raw ? "--report writes the page of a scan's catalogue: not with --raw" : reportError);

    CScanSettings settings = DefaultScanSettings();
    for (const CGiven &given : scanOptions) {
        if (!given.option->count())
            continue;
        std::string error;
        std::string value = given.kind == EOptionKind::Flag ? (given.flag ? "1" : "0") : given.value;
        if (!SetScanOption(&settings, given.name, value, &error))
            return usage(error);
    }
    if (raw) {
        if (paths.empty()) {
            err.Print("quenmoor-scan: --raw needs at least one request\n");
            return kExitUsage;
        }
        if (!settings.serverX86.empty() && !settings.serverX64.empty()) {
            err.Print("quenmoor-scan: --raw relays one server: name --server-x86 or --server-x64, not both\n");
            return kExitUsage;
        }
        // This program's own platform's server, unless the other one is named;
        // crash dumps only where --dump-folder says.
        EPlatform platform = !settings.serverX86.empty()   ? EPlatform::X86
                             : !settings.serverX64.empty() ? EPlatform::X64
                                                           : kBuildPlatform;
        CCatalogueScanOptions resolved = ResolveScanSettings(settings, ProgramFolder());
        return RelayRequests(resolved.scan.servers.For(platform),
                             settings.dumpFolder.empty() ? std::wstring() : resolved.scan.dumpFolder, paths);
    }
    if (paths.empty())
        return usage("name at least one plug-in file or folder");
    for (const std::string &path : paths) {
        std::string error;
        if (!AddScanPath(&settings, path, &error))
            return usage(error, false);
    }
    CCatalogueScanOptions options = ResolveScanSettings(settings, ProgramFolder());

    // With --json the catalogue has standard output to itself, with --events
    // the events.
    COutput &talk = json || events ? err : out;
    // The progress line names the module in flight longest, the one a slow
    // plug-in holds up, and how many more are in flight beside it.
    std::map<size_t, std::string> inFlight;  // by index, which counts up as modules start
    size_t finished = 0, toScan = 0;
    auto showProgress = [&]() {
        std::string line = "[" + std::to_string(finished) + "/" + std::to_string(toScan) + "]";
        if (!inFlight.empty())
            line += " " + PrintableText(inFlight.begin()->second);
        if (inFlight.size() > 1)
            line += " (+" + std::to_string(inFlight.size() - 1) + ")";
        talk.Progress(line);
    };
    // Events come one at a time, on one thread of the library.
    auto onEvent = [&](const CScanEvent &event) {
        if (events)
            out.Print(EventJson(event) + "\n");
        switch (event.kind) {
        case EScanEvent::Planned:
            toScan = event.toScan;
            talk.Print(Count(event.found, "module") + " found, " + std::to_string(event.toScan) + " to scan\n");
            break;
        case EScanEvent::Started:
            inFlight[event.index] = event.path;
            if (talk.Terminal())
                showProgress();
            break;
        case EScanEvent::Finished: {
            inFlight.erase(event.index);
            finished = event.done;
            const CModuleEntry &entry = event.module;
            std::string line = "[" + std::to_string(event.done) + "/" + std::to_string(event.toScan) + "] " +
                               OutcomeName(entry.outcome) + " " + Named(entry) + ": " + PrintableText(entry.message);
            if (talk.Terminal()) {
                talk.ClearProgress();
                if (IsFailure(entry.outcome))
                    talk.Print(line + "\n");
                showProgress();
            } else {
                talk.Print(line + "\n");
            }
            break;
        }
        case EScanEvent::Warning:
            talk.ClearProgress();
            talk.Print("warning: " + PrintableText(event.text) + "\n");
            break;
        case EScanEvent::Done:
            talk.ClearProgress();
            break;
        }
    };

    auto begin = std::chrono::steady_clock::now();
    CCatalogueScan scan;
    // Until it goes out of scope, after everything is printed.
    CControlledScan controlled(&scan);
    std::string error;
    if (!scan.Start(options, onEvent, &error)) {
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
    const CCatalogueScanResult &result = scan.Result();
    EScanFailure failure = scan.Failure();
    if (failure == EScanFailure::Failed || (failure == EScanFailure::Catalogue && !result.finished)) {
        err.Print("quenmoor-scan: " + PrintableText(scan.Error()) + "\n");
        return scan.ExitCode();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    PrintSummary(talk, result, seconds);
    talk.Print("Catalogue: " + PrintableText(ToUtf8(options.cataloguePath)) + "\n");
    if (json)
        out.Print(result.catalogueText);
    if (!report.empty() && !WriteReport(report, result.modules, options.cataloguePath, &reportError)) {
        err.Print("quenmoor-scan: " + PrintableText(reportError) + "\n");
        return kExitCannotRun;
    }
    if (!report.empty())
        talk.Print("Report: " + PrintableText(ToUtf8(FullPath(FromUtf8(report)))) + "\n");
    if (result.cancelled)
        talk.Print("Cancelled: the catalogue holds the " + Count(finished, "module") + " finished\n");
    // Every module's result is above; the catalogue could not take it all.
    if (failure == EScanFailure::Catalogue)
        err.Print("quenmoor-scan: " + PrintableText(scan.Error()) + "\n");
    return scan.ExitCode();
}
