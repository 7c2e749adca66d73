// The options by name.
#include "host/options.h"

#include <windows.h>

#include <shlobj.h>

#include <charconv>
#include <cmath>
#include <thread>

#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/discovery/standardfolders.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"

namespace ScanHost {

namespace {

struct CRange {
    double least, most;
};

// The member a seconds option sets.
std::chrono::milliseconds &Milliseconds(CScanSettings &settings, const std::string &name)
{
    if (name == "timeout")
        return settings.options.scan.timeout;
    if (name == "request-limit")
        return settings.options.scan.requestLimit;
    return settings.options.catalogueRetry;
}

const COptionInfo kOptions[] = {
    {"catalogue", EOptionKind::Text, "the catalogue file (default: %LOCALAPPDATA%\\Quenmoor\\catalogue.json)"},
    {"timeout", EOptionKind::Seconds, "seconds of silence from a server that count as a hang (default: 30)"},
    {"request-limit", EOptionKind::Seconds,
     "seconds one plug-in may keep a server busy, however much it writes, before it counts as a hang (default: "
     "300)"},
    {"catalogue-retry", EOptionKind::Seconds,
     "seconds a catalogue that cannot be written is tried again before the run fails (default: 60)"},
    {"dump-folder", EOptionKind::Text, "folder for crash dumps (default: \"dumps\" beside the catalogue)"},
    {"server-x86", EOptionKind::Text,
     "the scan server for 32-bit modules (default: RavoZazora-x86.exe beside this program)"},
    {"server-x64", EOptionKind::Text,
     "the scan server for 64-bit modules (default: RavoZazora-x64.exe beside this program)"},
    {"jobs", EOptionKind::Count, "servers scanning side by side (default: one per processor)"},
    {"modules-per-server", EOptionKind::Count, "modules one server scans before a fresh one takes over (default: 200)"},
    {"rescan", EOptionKind::Flag, "scan every module, changed or not"},
    {"retry-failed", EOptionKind::Flag, "scan unchanged modules again when they failed"},
    {"dismiss-dialogs", EOptionKind::Flag,
     "close the windows plug-ins show while they are scanned (Cancel, No or the close button) and go on"},
    {"standard-folders", EOptionKind::Flag,
     "scan the folders where plug-ins are installed too, for both machines: VST 2's (the registry's "
     "VSTPluginsPath and the usual ones in Program Files and Common Files), VST 3's and CLAP's (with CLAP_PATH); "
     "those that do not exist are skipped"},
    {"exclude", EOptionKind::Pattern,
     "leave the files whose full path matches PATTERN (* any text, ? one character, letter case ignored) "
     "unscanned and out of the catalogue; may be given more than once"},
};

// The range of a number option.
CRange RangeOf(const std::string &name)
{
    if (name == "catalogue-retry")
        return {0, 86400};
    if (name == "jobs")
        return {1, 64};
    if (name == "modules-per-server")
        return {1, 1000000};
    return {0.1, 86400};
}

std::string Quoted(std::string_view value)
{
    return "\"" + std::string(value) + "\"";
}

// The folder a file is in: "." for a bare file name.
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

}  // namespace

const std::vector<COptionInfo> &ScanOptionList()
{
    static const std::vector<COptionInfo> list(std::begin(kOptions), std::end(kOptions));
    return list;
}

CScanSettings DefaultScanSettings()
{
    CScanSettings settings;
    settings.options.scan.jobs = std::max(1u, std::thread::hardware_concurrency());
    return settings;
}

bool SetScanOption(CScanSettings *settings, std::string_view name, std::string_view value, std::string *error)
{
    std::string option(name == "server" ? std::string_view("server-x86") : name);
    const COptionInfo *info = nullptr;
    for (const COptionInfo &known : kOptions)
        if (option == known.name)
            info = &known;
    if (!info) {
        *error = "there is no option " + Quoted(name);
        return false;
    }
    const std::string dashed = "--" + option;
    switch (info->kind) {
    case EOptionKind::Text: {
        if (value.empty()) {
            *error = dashed + " takes a path, not an empty text";
            return false;
        }
        std::string *text = option == "catalogue"     ? &settings->catalogue
                            : option == "dump-folder" ? &settings->dumpFolder
                            : option == "server-x86"  ? &settings->serverX86
                                                      : &settings->serverX64;
        *text = value;
        return true;
    }
    case EOptionKind::Pattern:
        if (value.empty()) {
            *error = dashed + " takes a pattern, not an empty text";
            return false;
        }
        settings->options.exclude.push_back(FromUtf8(std::string(value)));
        return true;
    case EOptionKind::Flag:
        if (value != "1" && value != "0") {
            *error = dashed + " takes 1 or 0, not " + Quoted(value);
            return false;
        }
        (option == "rescan"             ? settings->options.plan.rescan
         : option == "retry-failed"     ? settings->options.plan.retryFailed
         : option == "standard-folders" ? settings->standardFolders
                                        : settings->options.scan.dismissDialogs) = value == "1";
        return true;
    case EOptionKind::Seconds:
    case EOptionKind::Count: {
        const CRange range = RangeOf(option);
        const bool whole = info->kind == EOptionKind::Count;
        double number = 0;
        const char *end = value.data() + value.size();
        std::from_chars_result read{};
        if (whole) {
            unsigned long long count = 0;
            read = std::from_chars(value.data(), end, count);
            number = static_cast<double>(count);
        } else {
            read = std::from_chars(value.data(), end, number, std::chars_format::fixed);
        }
        char limits[64];
        snprintf(limits, sizeof limits, "%.10g to %.10g", range.least, range.most);
        if (value.empty() || read.ec != std::errc() || read.ptr != end || !std::isfinite(number) ||
            number < range.least || number > range.most) {
            *error = dashed + " takes " + (whole ? "a whole number" : "seconds") + " from " + limits + ", not " +
                     Quoted(value);
            return false;
        }
        if (whole) {
            (option == "jobs" ? settings->options.scan.jobs : settings->options.scan.modulesPerServer) =
                static_cast<unsigned>(number);
        } else {
            Milliseconds(*settings, option) = std::chrono::milliseconds(std::llround(number * 1000));
        }
        return true;
    }
    }
    return false;
}

bool AddScanPath(CScanSettings *settings, std::string_view path, std::string *error)
{
    const std::wstring wide = FromUtf8(std::string(path));
    if (path.empty() || GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
        *error = "no such file or folder: " + std::string(path);
        return false;
    }
    settings->options.paths.push_back(wide);
    return true;
}

bool HasScanPaths(const CScanSettings &settings)
{
    return settings.standardFolders || !settings.options.paths.empty();
}

CCatalogueScanOptions ResolveScanSettings(const CScanSettings &settings, const std::wstring &serverFolder,
                                          std::vector<std::wstring> *standardFolders)
{
    CCatalogueScanOptions options = settings.options;
    if (settings.standardFolders) {
        std::vector<std::wstring> folders = StandardPluginFolders();
        options.paths.insert(options.paths.end(), folders.begin(), folders.end());
        if (standardFolders)
            *standardFolders = std::move(folders);
    }
    auto serverOf = [&](EPlatform platform, const std::string &named) {
        return named.empty() ? serverFolder + L"\\" + FromUtf8(Protocol::kServerName) + L"-" +
                                   FromUtf8(PlatformName(platform)) + L".exe"
                             : FromUtf8(named);
    };
    options.scan.servers = {serverOf(EPlatform::X86, settings.serverX86), serverOf(EPlatform::X64, settings.serverX64)};
    options.cataloguePath = FullPath(settings.catalogue.empty() ? DefaultCatalogue() : FromUtf8(settings.catalogue));
    options.scan.dumpFolder = settings.dumpFolder.empty() ? FolderOfFile(options.cataloguePath) + L"\\dumps"
                                                          : FullPath(FromUtf8(settings.dumpFolder));
    return options;
}

}  // namespace ScanHost
