// The host library's one job: the modules in the given files and folders
// scanned into a catalogue. Unchanged modules keep their entries; the others
// are scanned through a pool of servers, each module by the server of its own
// machine, and the catalogue file is brought up to date after every module,
// so an interrupted run loses only the modules in flight. This is what a host
// application embeds (its options and result are in host/job.h);
// quenmoor-scan is a thin command line over it. No thread of the library
// runs once a run has been waited for.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/events.h"
#include "host/job.h"

namespace ScanHost {

// The one job as an object: it runs on threads of the library while its
// caller goes on, says what it does through events, stops on Cancel from any
// thread, and is waited for. Events reach the callback on one thread of the
// library, one at a time, never while the library holds a lock, and the Done
// event comes last, exactly once, also when the catalogue cannot be opened
// or the run fails or is cancelled. A callback that throws ends the run as Failed with the
// exception's text; a slow one holds up only the events after it, never a
// server. Once Wait has returned true no thread of the library runs, and the
// object may be started again.
class CCatalogueScan {
public:
    CCatalogueScan();
    ~CCatalogueScan();  // cancels and waits when still running
    CCatalogueScan(const CCatalogueScan &) = delete;
    CCatalogueScan &operator=(const CCatalogueScan &) = delete;

    // Starts a run and returns at once. Returns false with the reason in
    // *error when a run was started and not yet waited for to its end, or
    // when no thread can be started.
    bool Start(const CCatalogueScanOptions &options, ScanEventFn onEvent, std::string *error);
    // Ends the run soon: no module starts, the servers in flight are ended
    // within a second, the catalogue keeps every module finished, and the
    // Done event says cancelled. Safe from any thread, also from the event
    // callback; does nothing when no run is under way.
    void Cancel();
    // Skips the module at path (UTF-8, as the Started event gave it; letter
    // case ignored) while it is scanned: its server is ended at once, the
    // module finishes with the outcome skipped, which is no failure and
    // leaves its catalogue entry as it was, and the run goes on. Safe from
    // any thread, also from the event callback. Returns false, and does
    // nothing, when no module of that path is in flight (none started, or it
    // finished already), or no run is under way.
    bool Skip(const std::string &path);
    // Waits at most timeout for the run to end with its Done event. Returns
    // true when it has ended (or none was started); false on time out, and at
    // once when called from the event callback, which the run waits for.
    bool Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

    // How the last run ended, once Wait has returned true.
    EScanFailure Failure() const;
    const std::string &Error() const;  // the reason of a failure, UTF-8
    const CCatalogueScanResult &Result() const;
    int ExitCode() const;

private:
    struct CRun;
    std::unique_ptr<CRun> m_run;
};

// Runs the whole job on the calling thread and returns when it has ended,
// with every event but Done passed to onEvent (which may be empty) as it
// happens, from the library's threads, one at a time, while the scan waits
// for it: for callers that must act before the scan goes on. Hosts want
// CCatalogueScan. A callback that throws ends the run as Failed.
// Returns None with *result filled, or the failure with the reason in *error.
// After a Server failure *result is filled all the same, with the modules
// left unscanned, and the catalogue holds every module scanned. A catalogue
// that cannot be written while the scan goes on is tried again (see
// CCatalogueScanOptions::catalogueRetry); when it still cannot be written at
// the end the failure is Catalogue with *result filled (result->finished), so
// that no module's result is lost.
EScanFailure ScanIntoCatalogue(const CCatalogueScanOptions &options, const ScanEventFn &onEvent,
                               CCatalogueScanResult *result, std::string *error);

}  // namespace ScanHost
