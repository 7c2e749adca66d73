// The scan plan: which of the modules found need a scan, judged by the
// catalogue's entries and each file's fingerprint (its size and last-write
// time), and which entries under the paths scanned name files that are gone.
// Entries outside those paths are never looked at on disk. Pure but for the
// file attributes it is given or reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/base/fingerprint.h"
#include "host/model/entries.h"

namespace ScanHost {

// A module found by this run, with its fingerprint taken before the scan;
// no fingerprint when the file's attributes could not be read.
struct CDiscoveredModule {
    std::wstring path;
    std::optional<CFingerprint> fingerprint;
    EFormat format = EFormat::Vst2;
    std::wstring bundle{};  // see CDiscovery::bundles
};

struct CPlanOptions {
    bool rescan = false;       // scan every module found, changed or not
    bool retryFailed = false;  // scan unchanged modules again when they failed
};

// What an incremental scan does with the modules it found and the entries it
// had.
struct CScanPlan {
    std::vector<CModuleEntry> kept;       // unchanged: their entries are this run's result
    std::vector<CDiscoveredModule> scan;  // new, changed or to be scanned again
    std::vector<std::string> dropped;     // entries whose file no longer exists
};

// The part of the file system a run looked at: the paths it was given and,
// under them, what it could not read. Full paths, as discovery makes them.
struct CPlanScope {
    std::vector<std::wstring> paths;   // files and folders given to the run
    std::vector<std::wstring> unread;  // files and folders not read, or not to the end
};

// Plans a scan: a found module whose entry has the same path (ignoring letter
// case), size and modified time is kept, whatever its outcome, unless
// options.rescan, or options.retryFailed and the module or one of its
// plug-ins failed, or its outcome is not-x86 or skipped; every other found module is
// scanned. An entry this run did not find is dropped when it lies within
// one of scope.paths, not within any of scope.unread, and exists() denies
// its file; exists() is asked of no other entry, and every other entry is
// left alone (all of them when scope names no path). kept and scan are in
// path order.
CScanPlan PlanScan(const std::vector<CModuleEntry> &entries, const std::vector<CDiscoveredModule> &found,
                   const CPlanOptions &options, const std::function<bool(const std::string &path)> &exists,
                   const CPlanScope &scope);
// Whether the file at path (UTF-8) exists; true when that cannot be known
// (the path does not say "not found"), so that a file on a drive that cannot
// be read just now keeps its entry.
bool FileExists(const std::string &path);

}  // namespace ScanHost
