// The host library's one job: the modules in the given files and folders
// scanned into a catalogue. Unchanged modules keep their entries; the others
// are scanned through a pool of servers, each module by the server of its own
// machine, and the catalogue file is brought up to date after every module,
// so an interrupted run loses only the modules in flight. This is what a host
// application embeds; quenmoor-scan is a thin command line over it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/catalogue/plan.h"
#include "host/model/entries.h"
#include "host/scanner/discovery.h"
#include "host/scanner/scanner.h"

namespace ScanHost {

struct CCatalogueScanOptions {
    std::vector<std::wstring> paths;  // files and folders, as the user named them
    std::wstring cataloguePath;
    // How long a catalogue that cannot be written is tried again, counted
    // from the first failure, before the run fails at its end.
    std::chrono::milliseconds catalogueRetry{60000};
    CScanOptions scan;
    CPlanOptions plan;
};

// Progress, called from the library's threads one call at a time.
struct CCatalogueScanEvents {
    // Something the user should know that does not stop the scan (a
    // catalogue moved aside, a folder that cannot be read, the catalogue
    // failing to be written and being written again).
    std::function<void(const std::string &warning)> warning;
    // The plan: modules found, and how many of them are scanned.
    std::function<void(size_t found, size_t toScan)> planned;
    // A module's scan begins or ends; done counts the modules ended so far.
    std::function<void(size_t done, size_t toScan, const std::string &path)> started;
    std::function<void(size_t done, size_t toScan, const CModuleEntry &entry)> finished;
};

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
    size_t scanned = 0;    // modules scanned in this run
    size_t fromFiles = 0;  // of those, the ones decided from their files alone, never loaded
    size_t kept = 0;     // unchanged modules whose entries were kept
    size_t dropped = 0;  // entries whose files are gone
    // By platform; not among modules.
    std::vector<CUnscannedModules> unscanned;
    std::string catalogueText;  // the whole catalogue document as the run leaves it
    // The run went to its end: modules and the counts are filled in, after a
    // Catalogue failure too.
    bool finished = false;
};

// Why a catalogue scan could not run, or not in full.
enum class EScanFailure {
    None,
    Catalogue,  // the catalogue cannot be opened or locked, or still cannot be written at the end
    Server,     // the server of some platform cannot be started: its modules are left unscanned
};

// Runs the whole job. Returns None with *result filled, or the failure with
// the reason in *error. After a Server failure *result is filled all the
// same, with the modules left unscanned, and the catalogue holds every module
// scanned. A catalogue that cannot be written while the scan goes on is
// tried again (see CCatalogueScanOptions::catalogueRetry); when it still
// cannot be written at the end the failure is Catalogue with *result filled
// (result->finished), so that no module's result is lost.
EScanFailure ScanIntoCatalogue(const CCatalogueScanOptions &options, const CCatalogueScanEvents &events,
                               CCatalogueScanResult *result, std::string *error);

}  // namespace ScanHost
