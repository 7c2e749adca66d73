// The scan plan: which of the modules found need a scan, judged by the
// catalogue's entries and each file's fingerprint (its size and last-write
// time), and which entries name files that are gone. Pure but for the file
// attributes it is given or reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/model/entries.h"

namespace ScanHost {

// What tells a changed file from an unchanged one.
struct CFingerprint {
    uint64_t size = 0;
    std::string modified;  // last-write time with the fraction
};

// The fingerprint of the file at path, read from its attributes without
// opening it. Nothing when they cannot be read (the file does not exist, say).
std::optional<CFingerprint> ReadFingerprint(const std::wstring &path);

// A module found by this run, with its fingerprint taken before the scan;
// no fingerprint when the file's attributes could not be read.
struct CDiscoveredModule {
    std::wstring path;
    std::optional<CFingerprint> fingerprint;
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

// Plans a scan: a found module whose entry has the same path (ignoring letter
// case), size and modified time is kept, whatever its outcome, unless
// options.rescan, or options.retryFailed and the module or one of its
// plug-ins failed, or its outcome is not-x86; every other found module is
// scanned. Of the entries for files this
// run did not find, those exists() denies are dropped and the rest are left
// alone. kept and scan are in path order.
CScanPlan PlanScan(const std::vector<CModuleEntry> &entries, const std::vector<CDiscoveredModule> &found,
                   const CPlanOptions &options, const std::function<bool(const std::string &path)> &exists);
// Whether the file at path (UTF-8) exists; true when that cannot be known
// (the path does not say "not found"), so that a file on a drive that cannot
// be read just now keeps its entry.
bool FileExists(const std::string &path);

}  // namespace ScanHost
