// The job's words and its one run: what a run takes (paths, the catalogue,
// the scan's options), what it gives back, how it can fail, and RunScan, the
// run itself on the calling thread in its steps: open the catalogue, prepare
// the dump folder, discover and plan, scan, finish. host/scan.h runs it on
// threads of the library.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/catalogue/plan.h"
#include "host/discovery/discovery.h"
#include "host/events.h"
#include "host/model/entries.h"
#include "host/model/platform.h"
#include "host/scanner/cancel.h"
#include "host/scanner/options.h"

namespace ScanHost {

struct CCatalogueScanOptions {
    std::vector<std::wstring> paths;  // files and folders, as the user named them
    // Wildcard patterns (host/base/path.h, PathMatches) of full paths: the
    // files found that match one are not scanned, and entries that match one
    // are dropped from the catalogue.
    std::vector<std::wstring> exclude;
    std::wstring cataloguePath;
    // How long a catalogue that cannot be written is tried again, counted
    // from the first failure, before the run fails at its end.
    std::chrono::milliseconds catalogueRetry{60000};
    CScanOptions scan;
    CPlanOptions plan;
};

// Receives a scan's events (host/events.h).
using ScanEventFn = std::function<void(const CScanEvent &event)>;

// The modules of one platform left unscanned because its server could not be
// started; the catalogue keeps whatever entries they had.
struct CUnscannedModules {
    EPlatform platform = EPlatform::X86;
    std::string reason;
    std::vector<std::string> paths;  // in path order
};

struct CCatalogueScanResult {
    // This run's modules, kept and scanned, in path order.
    std::vector<CModuleEntry> modules;
    std::vector<CDiscoveryProblem> problems;
    size_t scanned = 0;    // modules scanned in this run, not counting those skipped
    size_t fromFiles = 0;  // of those, the ones decided from their files alone, never loaded
    size_t kept = 0;     // unchanged modules whose entries were kept
    size_t dropped = 0;  // entries whose files are gone or that match an exclude pattern
    size_t excluded = 0;  // files found that match an exclude pattern, not scanned
    // By platform; not among modules.
    std::vector<CUnscannedModules> unscanned;
    std::string catalogueText;  // the whole catalogue document as the run leaves it
    // The run went to its end: modules and the counts are filled in, after a
    // Catalogue failure too.
    bool finished = false;
    // The run was cancelled: modules holds the modules finished before.
    bool cancelled = false;
};

// Why a catalogue scan could not run, or not in full.
enum class EScanFailure {
    None,
    Catalogue,  // the catalogue cannot be opened or locked, or still cannot be written at the end
    Server,     // the server of some platform cannot be started: its modules are left unscanned
    Failed,     // the scan itself failed: an event callback threw, or memory ran out
};

// The exit code of a run that ended with failure and result: kExitCancelled
// for a cancelled run whose catalogue was written.
int ExitCodeOf(EScanFailure failure, const CCatalogueScanResult &result);

// Runs the whole job on the calling thread, under cancel, with every event
// but Done passed to onEvent (which may be empty) one at a time, from the
// scanner's threads and the catalogue writer's, while the scan waits for it.
// An exception onEvent throws ends the run with it. Returns None with
// *result filled, or the failure with the reason in *error: Catalogue when
// the catalogue cannot be opened (*result untouched) or still cannot be
// written at the end (*result filled, result->finished), Server with
// *result filled and the modules left unscanned.
EScanFailure RunScan(const CCatalogueScanOptions &options, const ScanEventFn &onEvent, CCancel &cancel,
                     CCatalogueScanResult *result, std::string *error);

}  // namespace ScanHost
