// quenmoor-scan: scans the plug-in modules in the files and folders given
// into a catalogue, whatever the plug-ins do, and says why each failure
// failed. A thin command line over the host library (host/scan.h): options,
// progress, the closing table and the exit code.
#include <windows.h>

#include <shlobj.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/cli/raw.h"
#include "host/scan.h"
#include "host/text/printable.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"

using namespace ScanHost;

namespace {

// Where the client writes: standard output, or standard error for all but
// the catalogue when the catalogue itself goes to standard output.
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

// The folder a file of the user's is in: "." for a bare file name.
std::wstring FolderOfFile(const std::wstring &path)
{
    std::wstring folder = FolderOf(path);
    return folder.empty() ? std::wstring(L".") : folder;
}

// The catalogue of the user's own: %LOCALAPPDATA%\Quenmoor\catalogue.json.
std::wstring DefaultCatalogue()
{
    wchar_t *folder = nullptr;
    HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
    CCoTaskMemory owned(folder);
    std::wstring path;
    if (SUCCEEDED(found) && folder)
        path = std::wstring(folder) + L"\\Quenmoor\\catalogue.json";
    return path.empty() ? L"quenmoor-catalogue.json" : path;
}

bool PathExists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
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
// dialogs that were closed. Returns whether anything failed.
bool PrintSummary(COutput &out, const CCatalogueScanResult &result, double seconds)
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
    return !failures.empty();
}

std::vector<std::string> Utf8Arguments(int argc, wchar_t **argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(ToUtf8(argv[i]));
    return arguments;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    SetConsoleOutputCP(CP_UTF8);
    CLI::App app{"Scans the VST 2 plug-in modules in the given files and folders into a catalogue, whatever the "
                 "plug-ins do, and says why each failure failed.",
                 "quenmoor-scan"};
    std::vector<std::string> paths;
    std::string catalogue, dumpFolder, serverX86, serverX64;
    double timeout = 30;
    double requestLimit = 300;
    double catalogueRetry = 60;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    unsigned modulesPerServer = 200;
    bool rescan = false, retryFailed = false, json = false, raw = false, dismissDialogs = false;
    app.add_option("PATH", paths, "plug-in files and folders (folders are searched with their subfolders)");
    app.add_option("--catalogue", catalogue, "the catalogue file (default: %LOCALAPPDATA%\\Quenmoor\\catalogue.json)");
    app.add_option("--timeout", timeout, "seconds of silence from a server that count as a hang")
        ->check(CLI::Range(0.1, 86400.0))
        ->capture_default_str();
    app.add_option("--request-limit", requestLimit,
                   "seconds one plug-in may keep a server busy, however much it writes, before it counts as a hang")
        ->check(CLI::Range(0.1, 86400.0))
        ->capture_default_str();
    app.add_option("--catalogue-retry", catalogueRetry,
                   "seconds a catalogue that cannot be written is tried again before the run fails")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    app.add_option("--dump-folder", dumpFolder, "folder for crash dumps (default: \"dumps\" beside the catalogue)");
    app.add_option("--server-x86,--server", serverX86,
                   "the scan server for 32-bit modules (default: RavoZazora-x86.exe beside this program)");
    app.add_option("--server-x64", serverX64,
                   "the scan server for 64-bit modules (default: RavoZazora-x64.exe beside this program)");
    app.add_option("--jobs", jobs, "servers scanning side by side (default: one per processor)")
        ->check(CLI::Range(1u, 64u));
    app.add_option("--modules-per-server", modulesPerServer, "modules one server scans before a fresh one takes over")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    app.add_flag("--rescan", rescan, "scan every module, changed or not");
    app.add_flag("--retry-failed", retryFailed, "scan unchanged modules again when they failed");
    app.add_flag("--dismiss-dialogs", dismissDialogs,
                 "close the windows plug-ins show while they are scanned (Cancel, No or the close button) and "
                 "go on");
    app.add_flag("--json", json, "print the catalogue on standard output");
    app.add_flag("--raw", raw, "relay one server's lines for the requests given (PATH... are requests)");

    std::vector<std::string> arguments = Utf8Arguments(argc, argv);
    std::reverse(arguments.begin(), arguments.end());
    COutput out(STD_OUTPUT_HANDLE);
    COutput err(STD_ERROR_HANDLE);
    try {
        app.parse(arguments);
    } catch (const CLI::CallForHelp &) {
        out.Print(app.help());
        return kExitAllScanned;
    } catch (const CLI::ParseError &e) {
        err.Print("quenmoor-scan: " + std::string(e.what()) + "\nRun with --help for the options.\n");
        return kExitUsage;
    }

    auto serverOf = [](EPlatform platform, const std::string &named) {
        return named.empty() ? ProgramFolder() + L"\\" + FromUtf8(Protocol::kServerName) + L"-" +
                                   FromUtf8(PlatformName(platform)) + L".exe"
                             : FromUtf8(named);
    };
    CServerPaths servers{serverOf(EPlatform::X86, serverX86), serverOf(EPlatform::X64, serverX64)};
    if (raw) {
        if (paths.empty()) {
            err.Print("quenmoor-scan: --raw needs at least one request\n");
            return kExitUsage;
        }
        if (!serverX86.empty() && !serverX64.empty()) {
            err.Print("quenmoor-scan: --raw relays one server: name --server-x86 or --server-x64, not both\n");
            return kExitUsage;
        }
        // This program's own platform's server, unless the other one is named.
        EPlatform platform = !serverX86.empty() ? EPlatform::X86 : !serverX64.empty() ? EPlatform::X64 : kBuildPlatform;
        return RelayRequests(servers.For(platform), FromUtf8(dumpFolder), paths);
    }
    if (paths.empty()) {
        err.Print("quenmoor-scan: name at least one plug-in file or folder\nRun with --help for the options.\n");
        return kExitUsage;
    }
    for (const std::string &path : paths) {
        if (!PathExists(FromUtf8(path))) {
            err.Print("quenmoor-scan: no such file or folder: " + PrintableText(path) + "\n");
            return kExitUsage;
        }
    }
    CCatalogueScanOptions options;
    for (const std::string &path : paths)
        options.paths.push_back(FromUtf8(path));
    options.cataloguePath = FullPath(catalogue.empty() ? DefaultCatalogue() : FromUtf8(catalogue));
    options.catalogueRetry = std::chrono::milliseconds(static_cast<long long>(catalogueRetry * 1000));
    options.scan.servers = servers;
    options.scan.dumpFolder = dumpFolder.empty() ? FolderOfFile(options.cataloguePath) + L"\\dumps"
                                                 : FullPath(FromUtf8(dumpFolder));
    options.scan.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    options.scan.requestLimit = std::chrono::milliseconds(static_cast<long long>(requestLimit * 1000));
    options.scan.jobs = jobs;
    options.scan.modulesPerServer = modulesPerServer;
    options.scan.dismissDialogs = dismissDialogs;
    options.plan.rescan = rescan;
    options.plan.retryFailed = retryFailed;

    // With --json the catalogue has standard output to itself.
    COutput &talk = json ? err : out;
    auto warning = [&](const std::string &text) {
        talk.ClearProgress();
        talk.Print("warning: " + PrintableText(text) + "\n");
    };
    auto planned = [&](size_t found, size_t toScan) {
        talk.Print(Count(found, "module") + " found, " + std::to_string(toScan) + " to scan\n");
    };
    // The progress line names the module in flight longest, the one a slow
    // plug-in holds up, and how many more are in flight beside it.
    std::vector<std::string> inFlight;
    auto showProgress = [&](size_t done, size_t total) {
        std::string line = "[" + std::to_string(done) + "/" + std::to_string(total) + "]";
        if (!inFlight.empty())
            line += " " + PrintableText(inFlight.front());
        if (inFlight.size() > 1)
            line += " (+" + std::to_string(inFlight.size() - 1) + ")";
        talk.Progress(line);
    };
    size_t done = 0;
    auto started = [&](size_t total, const std::string &path) {
        inFlight.push_back(path);
        if (talk.Terminal())
            showProgress(done, total);
    };
    auto finished = [&](size_t total, const CModuleEntry &entry) {
        ++done;
        auto flying = std::find(inFlight.begin(), inFlight.end(), entry.path);
        if (flying != inFlight.end())
            inFlight.erase(flying);
        std::string line = "[" + std::to_string(done) + "/" + std::to_string(total) + "] " +
                           OutcomeName(entry.outcome) + " " + Named(entry) + ": " + PrintableText(entry.message);
        if (talk.Terminal()) {
            talk.ClearProgress();
            if (IsFailure(entry.outcome))
                talk.Print(line + "\n");
            showProgress(done, total);
        } else {
            talk.Print(line + "\n");
        }
    };

    auto onEvent = [&](const CScanEvent &event) {
        switch (event.kind) {
        case EScanEvent::Warning:
            warning(event.text);
            break;
        case EScanEvent::Planned:
            planned(event.found, event.toScan);
            break;
        case EScanEvent::Started:
            started(event.toScan, event.path);
            break;
        case EScanEvent::Finished:
            finished(event.toScan, event.module);
            break;
        case EScanEvent::Done:
            break;
        }
    };

    auto begin = std::chrono::steady_clock::now();
    CCatalogueScanResult result;
    std::string error;
    EScanFailure failure = ScanIntoCatalogue(options, onEvent, &result, &error);
    talk.ClearProgress();
    if (failure == EScanFailure::Catalogue && !result.finished) {
        err.Print("quenmoor-scan: " + PrintableText(error) + "\n");
        return kExitCannotRun;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    bool failed = PrintSummary(talk, result, seconds);
    talk.Print("Catalogue: " + PrintableText(ToUtf8(options.cataloguePath)) + "\n");
    if (json)
        out.Print(result.catalogueText);
    // Every module's result is above; the catalogue could not take it all.
    if (failure == EScanFailure::Catalogue) {
        err.Print("quenmoor-scan: " + PrintableText(error) + "\n");
        return kExitCannotRun;
    }
    // Modules left unscanned make the catalogue incomplete, whatever the rest did.
    if (failure == EScanFailure::Server)
        return kExitCannotRun;
    return failed ? kExitSomeFailed : kExitAllScanned;
}
