// Paths in, catalogue out.
#include "host/scan.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "host/base/threadname.h"
#include "host/text/utf8.h"

namespace ScanHost {

namespace {

// Hands event to onEvent, if there is one and none of its calls threw yet.
// An exception it throws is kept in *thrown and cancels the run, which then
// hears nothing more but its Done event.
void Hand(const ScanEventFn &onEvent, const CScanEvent &event, CCancel &cancel, std::string *thrown)
{
    if (!onEvent || !thrown->empty())
        return;
    try {
        onEvent(event);
    } catch (const std::exception &exception) {
        *thrown = exception.what();
        cancel.Cancel();
    } catch (...) {
        *thrown = "an exception that is not a std::exception";
        cancel.Cancel();
    }
}

}  // namespace

// A run is two threads: the job, which scans and queues its events, and the
// deliverer, which hands them to the callback one at a time with no lock
// held, so that a slow callback holds up no server. The deliverer makes the
// Done event itself once the job has ended, since only it knows whether a
// callback threw.
struct CCatalogueScan::CRun {
    CCatalogueScanOptions options;
    ScanEventFn onEvent;
    CCancel cancel;

    std::mutex mutex;  // guards queue, producing and ended
    std::condition_variable changed;
    std::deque<CScanEvent> queue;
    bool producing = false;  // the job still runs
    bool ended = true;       // the Done event was delivered (or no run started)
    std::thread job, deliverer;
    std::atomic<std::thread::id> delivererId{};
    std::mutex joining;  // one Wait joins the threads

    // The outcome: written by the job, then by the deliverer once the job has ended.
    EScanFailure failure = EScanFailure::None;
    std::string error;
    CCatalogueScanResult result;
    int exitCode = kExitAllScanned;

    void Push(const CScanEvent &event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(event);
        changed.notify_all();
    }

    void Job()
    {
        try {
            failure = RunScan(options, [this](const CScanEvent &event) { Push(event); }, cancel, &result, &error);
        } catch (const std::bad_alloc &) {
            failure = EScanFailure::Failed;
            error = "there is not enough memory to scan";
        } catch (const std::exception &exception) {
            failure = EScanFailure::Failed;
            error = exception.what();
        }
        std::lock_guard<std::mutex> lock(mutex);
        producing = false;
        changed.notify_all();
    }

    void Deliver()
    {
        delivererId = std::this_thread::get_id();
        std::string thrown;
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return !queue.empty() || !producing; });
            if (queue.empty())
                break;
            CScanEvent event = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            Hand(onEvent, event, cancel, &thrown);
        }
        if (!thrown.empty()) {
            failure = EScanFailure::Failed;
            error = "the event callback threw: " + thrown;
        }
        exitCode = ExitCodeOf(failure, result);
        CScanEvent done;
        done.kind = EScanEvent::Done;
        done.exitCode = exitCode;
        done.cancelled = exitCode == kExitCancelled;
        for (const CModuleEntry &module : result.modules)
            ++done.counts[OutcomeName(module.outcome)];
        done.catalogue = ToUtf8(options.cataloguePath);
        if (failure != EScanFailure::None)
            done.text = error;
        if (onEvent) {
            try {
                onEvent(done);
            } catch (...) {
                // The run has ended; the last event has nowhere else to go.
            }
        }
        delivererId = std::thread::id();
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        changed.notify_all();
    }

    void Join()
    {
        std::lock_guard<std::mutex> lock(joining);
        if (job.joinable())
            job.join();
        if (deliverer.joinable())
            deliverer.join();
    }
};

CCatalogueScan::CCatalogueScan() : m_run(std::make_unique<CRun>()) {}

CCatalogueScan::~CCatalogueScan()
{
    Cancel();
    Wait();
}

bool CCatalogueScan::Start(const CCatalogueScanOptions &options, ScanEventFn onEvent, std::string *error)
{
    CRun &run = *m_run;
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        if (!run.ended) {
            *error = "a scan is under way: wait for it to end first";
            return false;
        }
    }
    if (std::this_thread::get_id() == run.delivererId.load()) {
        *error = "a scan cannot be started from its own event callback";
        return false;
    }
    run.Join();
    run.options = options;
    run.onEvent = std::move(onEvent);
    run.cancel.Reset();
    run.queue.clear();
    run.failure = EScanFailure::None;
    run.error.clear();
    run.result = CCatalogueScanResult();
    run.exitCode = kExitAllScanned;
    run.producing = true;
    run.ended = false;
    try {
        run.deliverer = std::thread([&run] {
            NameThisThread(L"qm delivery");
            run.Deliver();
        });
    } catch (const std::system_error &failure) {
        run.producing = false;
        run.ended = true;
        *error = std::string("no thread can be started for the scan: ") + failure.what();
        return false;
    }
    try {
        run.job = std::thread([&run] {
            NameThisThread(L"qm job");
            run.Job();
        });
    } catch (const std::system_error &failure) {
        // The deliverer ends the run with its Done event.
        run.failure = EScanFailure::Failed;
        run.error = std::string("no thread can be started for the scan: ") + failure.what();
        std::lock_guard<std::mutex> lock(run.mutex);
        run.producing = false;
        run.changed.notify_all();
    }
    return true;
}

void CCatalogueScan::Cancel()
{
    m_run->cancel.Cancel();
}

bool CCatalogueScan::Wait(std::chrono::milliseconds timeout)
{
    CRun &run = *m_run;
    if (std::this_thread::get_id() == run.delivererId.load())
        return false;
    {
        std::unique_lock<std::mutex> lock(run.mutex);
        auto ended = [&run] { return run.ended; };
        if (timeout == std::chrono::milliseconds::max())
            run.changed.wait(lock, ended);
        else if (!run.changed.wait_for(lock, timeout, ended))
            return false;
    }
    run.Join();
    return true;
}

EScanFailure CCatalogueScan::Failure() const
{
    return m_run->failure;
}

const std::string &CCatalogueScan::Error() const
{
    return m_run->error;
}

const CCatalogueScanResult &CCatalogueScan::Result() const
{
    return m_run->result;
}

int CCatalogueScan::ExitCode() const
{
    return m_run->exitCode;
}

EScanFailure ScanIntoCatalogue(const CCatalogueScanOptions &options, const ScanEventFn &onEvent,
                               CCatalogueScanResult *result, std::string *error)
{
    CCancel cancel;
    std::string thrown;
    // A callback that throws ends the run as it does a CCatalogueScan's.
    ScanEventFn guarded = [&](const CScanEvent &event) { Hand(onEvent, event, cancel, &thrown); };
    EScanFailure failure;
    try {
        failure = RunScan(options, guarded, cancel, result, error);
    } catch (const std::bad_alloc &) {
        *error = "there is not enough memory to scan";
        return EScanFailure::Failed;
    }
    if (!thrown.empty()) {
        *error = "the event callback threw: " + thrown;
        return EScanFailure::Failed;
    }
    return failure;
}

}  // namespace ScanHost
