// A scan's options by the command line's long names, so that every door
// (quenmoor-scan, the C interface) takes the same words with the same
// meanings, ranges and defaults. Setting an option never starts anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/scan.h"

namespace ScanHost {

enum class EOptionKind {
    Text,     // a path or other text
    Seconds,  // a number of seconds, fractions allowed, within a range
    Count,    // a whole number within a range
    Flag,     // "1" or "0"
    Pattern,  // a wildcard pattern; each one given adds to those before
};

struct COptionInfo {
    const char *name;  // the long option without "--"
    EOptionKind kind;
    const char *help;  // one sentence for people, with the default where there is one
};

// Every option, in the order --help lists them.
const std::vector<COptionInfo> &ScanOptionList();

// The options as set so far: paths that default by where they are used are
// kept as given (empty for the default) until ResolveScanSettings.
struct CScanSettings {
    CCatalogueScanOptions options;  // paths, numbers and flags
    std::string catalogue, dumpFolder, serverX86, serverX64;  // UTF-8, as given
    bool standardFolders = false;  // the standard plug-in folders are scanned beside the paths
};

// The settings with every default: jobs one per processor, the rest as
// CCatalogueScanOptions has them.
CScanSettings DefaultScanSettings();

// Sets the option of that name (without "--"; "server" is "server-x86") to
// value, a flag to "1" or "0"; a pattern is added to those set before. Returns false with the reason in *error for
// an unknown name, or a value that is not a number, out of range or empty.
bool SetScanOption(CScanSettings *settings, std::string_view name, std::string_view value, std::string *error);

// Adds a plug-in file or folder. Returns false with the reason in *error
// when there is no such file or folder.
bool AddScanPath(CScanSettings *settings, std::string_view path, std::string *error);

// Whether the settings name anything to scan: a path, or the standard
// folders, of which none may exist.
bool HasScanPaths(const CScanSettings &settings);

// The options a run takes: servers named by neither option are
// RavoZazora-x86.exe and RavoZazora-x64.exe in serverFolder; the catalogue
// defaults to %LOCALAPPDATA%\Quenmoor\catalogue.json and the dump folder to
// "dumps" beside the catalogue; every path made full. With standardFolders
// set, the standard plug-in folders that exist now (host/discovery/
// standardfolders.h) follow the paths, and go to *standardFolders too when it
// is given.
CCatalogueScanOptions ResolveScanSettings(const CScanSettings &settings, const std::wstring &serverFolder,
                                          std::vector<std::wstring> *standardFolders = nullptr);

}  // namespace ScanHost
