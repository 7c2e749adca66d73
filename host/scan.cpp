// Paths in, catalogue out.
#include "host/scan.h"

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "host/base/error.h"
#include "host/base/path.h"
#include "host/catalogue/store.h"
#include "host/scanner/dumps.h"
#include "host/text/utf8.h"

namespace ScanHost {

namespace {

// Hands finished entries to the catalogue on a thread of its own, so that no
// server waits for the disk: entries that arrive while a write is under way
// go out together in the next one. An entry is in the catalogue's journal a
// write's time after its module finished.
//
// A write that fails does not end the scan: the entries stay in memory (and
// in the journal as far as it took them) and the catalogue is tried again,
// the pause doubling from kFirstPause to kLongestPause, for as long as the
// scan goes on; at the end, until the window has passed since writing first
// failed. The warning callback hears once when writing starts failing, and
// once when it works again.
class CCatalogueWriter {
public:
    CCatalogueWriter(CCatalogue &catalogue, std::chrono::milliseconds window,
                     std::function<void(const std::string &)> warn)
        : m_catalogue(catalogue), m_window(window), m_warn(std::move(warn)), m_thread([this] { Run(); })
    {
    }
    ~CCatalogueWriter()
    {
        std::string error;
        Finish(&error);
    }
    CCatalogueWriter(const CCatalogueWriter &) = delete;
    CCatalogueWriter &operator=(const CCatalogueWriter &) = delete;

    void Put(const CModuleEntry &entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back(entry);
        m_changed.notify_one();
    }

    // Removes the entries of these paths.
    void Drop(const std::vector<std::string> &paths)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dropped.insert(m_dropped.end(), paths.begin(), paths.end());
        m_changed.notify_one();
    }

    // Writes what is still pending, stops the thread and folds the journal
    // into the document, trying again as long as the window allows. Returns
    // false with the reason in *error when the catalogue still cannot be
    // written.
    bool Finish(std::string *error)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_finished)
                return true;
            m_finished = m_finishing = true;
            m_changed.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
        for (;;) {
            std::string reason;
            bool written = m_catalogue.Update(std::vector<CModuleEntry>(), &reason) && m_catalogue.Write(&reason);
            Note(written, true, reason);
            if (written)
                return true;
            const Clock::time_point end = m_failingSince + m_window;
            const Clock::time_point now = Clock::now();
            if (now >= end) {
                char tried[32];
                snprintf(tried, sizeof tried, " (tried again for %g s)", m_window.count() / 1000.0);
                *error = reason + tried;
                return false;
            }
            // A pause between tries; nothing else is waited for.
            std::this_thread::sleep_for(std::min<Clock::duration>(m_retryAt - now, end - now));
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstPause{50};
    static constexpr std::chrono::milliseconds kLongestPause{5000};

    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            auto ready = [this] { return m_finishing || !m_pending.empty() || !m_dropped.empty(); };
            if (m_failing)
                m_changed.wait_until(lock, m_retryAt, ready);
            else
                m_changed.wait(lock, ready);
            if (m_finishing && m_pending.empty() && m_dropped.empty())
                return;
            std::vector<CModuleEntry> batch;
            std::vector<std::string> dropped;
            batch.swap(m_pending);
            dropped.swap(m_dropped);
            const bool retry = m_failing && Clock::now() >= m_retryAt;
            lock.unlock();
            // Each call writes what the ones before it could not.
            std::string error;
            if (!dropped.empty())
                m_catalogue.Remove(dropped, &error);
            bool written = m_catalogue.Update(batch, &error);
            // A document that could not be folded is behind its journal: tried again in turn.
            if (written && retry && !m_catalogue.FoldError().empty())
                written = m_catalogue.Write(&error);
            if (written && !m_catalogue.FoldError().empty()) {
                written = false;
                error = m_catalogue.FoldError();
            }
            Note(written, retry, error);
            lock.lock();
        }
    }

    // Follows how the last write went, warning when that changes; retried
    // says whether it was a try again, which lengthens the pause.
    void Note(bool written, bool retried, const std::string &error)
    {
        if (written) {
            if (m_failing)
                m_warn("the catalogue \"" + ToUtf8(m_catalogue.Path()) + "\" is written again; nothing was lost");
            m_failing = false;
            return;
        }
        const Clock::time_point now = Clock::now();
        if (!m_failing) {
            m_failing = true;
            m_failingSince = now;
            m_pause = kFirstPause;
            m_retryAt = now + m_pause;
            m_warn(error + "; the entries are kept and writing is tried again");
        } else if (retried) {
            m_pause = std::min<std::chrono::milliseconds>(m_pause * 2, kLongestPause);
            m_retryAt = now + m_pause;
        }
    }

    CCatalogue &m_catalogue;
    const std::chrono::milliseconds m_window;
    const std::function<void(const std::string &)> m_warn;
    std::mutex m_mutex;  // guards m_pending, m_dropped, m_finishing and m_finished
    std::condition_variable m_changed;
    std::vector<CModuleEntry> m_pending;
    std::vector<std::string> m_dropped;
    bool m_finishing = false;
    bool m_finished = false;
    // How writing goes: used by the thread, then by Finish once it has ended.
    bool m_failing = false;
    Clock::time_point m_failingSince;
    Clock::time_point m_retryAt;
    std::chrono::milliseconds m_pause = kFirstPause;
    std::thread m_thread;
};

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

// The whole job on the calling thread, under cancel, with every event but
// Done passed to emit, one at a time.
EScanFailure RunScan(const CCatalogueScanOptions &options, const ScanEventFn &onEvent, CCancel &cancel,
                     CCatalogueScanResult *result, std::string *error)
{
    // The events come one at a time, from the scanner's threads and the
    // catalogue writer's.
    std::mutex calls;
    auto emit = [&](const CScanEvent &event) {
        if (onEvent) {
            std::lock_guard<std::mutex> lock(calls);
            onEvent(event);
        }
    };
    auto warn = [&](const std::string &text) {
        CScanEvent event;
        event.kind = EScanEvent::Warning;
        event.text = text;
        emit(event);
    };

    CCatalogue catalogue;
    std::string warning;
    if (!catalogue.Open(options.cataloguePath, &warning, error))
        return EScanFailure::Catalogue;
    if (!warning.empty())
        warn(warning);

    // The servers write their dumps into a folder that must be there.
    CScanOptions scanOptions = options.scan;
    const std::wstring &dumps = scanOptions.dumpFolder;
    if (!dumps.empty()) {
        int made = SHCreateDirectoryExW(nullptr, dumps.c_str(), nullptr);
        if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS) {
            warn("the dump folder " + ToUtf8(dumps) + " cannot be created (" + WindowsErrorText(made) +
                 "); crashes are scanned without dumps");
            scanOptions.dumpFolder.clear();
        }
    }

    CDiscovery discovery = DiscoverModules(options.paths);
    result->problems = discovery.problems;
    for (const CDiscoveryProblem &problem : discovery.problems)
        warn(ToUtf8(problem.path) + ": " + problem.reason);

    // Only entries under the paths given are looked for on disk, so that a
    // run never waits on a drive it was not asked to scan.
    std::vector<CDiscoveredModule> found;
    for (size_t i = 0; i < discovery.modules.size(); ++i)
        found.push_back({discovery.modules[i], discovery.fingerprints[i]});
    CPlanScope scope;
    scope.paths = discovery.searched;
    for (const CDiscoveryProblem &problem : discovery.problems)
        if (problem.unread)
            scope.unread.push_back(problem.path);
    CScanPlan plan = PlanScan(catalogue.Modules(), found, options.plan, FileExists, scope);
    result->kept = plan.kept.size();
    result->dropped = plan.dropped.size();
    CCatalogueWriter writer(catalogue, options.catalogueRetry, warn);
    writer.Drop(plan.dropped);
    {
        CScanEvent event;
        event.kind = EScanEvent::Planned;
        event.found = found.size();
        event.toScan = plan.scan.size();
        event.kept = plan.kept.size();
        event.dropped = plan.dropped.size();
        emit(event);
    }

    std::vector<CModuleEntry> modules;
    for (const CDiscoveredModule &module : plan.scan) {
        CModuleEntry entry;
        entry.path = ToUtf8(module.path);
        if (module.fingerprint) {
            entry.size = module.fingerprint->size;
            entry.modified = module.fingerprint->modified;
        }
        modules.push_back(entry);
    }

    // Each finished module goes into the catalogue at once.
    CScanner scanner(scanOptions, &cancel);
    size_t done = 0;
    CScanCallbacks callbacks;
    callbacks.started = [&](size_t index, const std::string &path) {
        CScanEvent event;
        event.kind = EScanEvent::Started;
        event.index = index;
        event.toScan = modules.size();
        event.path = path;
        emit(event);
    };
    std::vector<bool> fromFile(modules.size(), false);
    callbacks.finished = [&](size_t index, const CModuleEntry &entry, EDecidedBy by) {
        writer.Put(entry);
        CScanEvent event;
        event.kind = EScanEvent::Finished;
        event.index = index;
        event.toScan = modules.size();
        event.module = entry;
        // Counted and passed on under one lock, so that "done" counts up.
        std::lock_guard<std::mutex> lock(calls);
        fromFile[index] = by == EDecidedBy::File;
        event.done = ++done;
        if (onEvent)
            onEvent(event);
    };
    std::vector<CUnscanned> unscanned = scanner.Scan(&modules, callbacks);
    // Written once more at the end, the journal folded into the document, so
    // that a run with nothing to scan still leaves a catalogue behind.
    const bool written = writer.Finish(error);
    std::vector<bool> left(modules.size(), false);
    for (const CUnscanned &platform : unscanned) {
        CUnscannedModules paths{platform.platform, platform.reason, {}};
        for (size_t index : platform.modules) {
            left[index] = true;
            paths.paths.push_back(modules[index].path);
        }
        result->unscanned.push_back(std::move(paths));
    }

    result->modules = plan.kept;
    for (size_t index = 0; index < modules.size(); ++index) {
        if (left[index] || modules[index].scanned.empty())
            continue;
        result->modules.push_back(modules[index]);
        ++result->scanned;
        result->fromFiles += fromFile[index];
    }
    std::sort(result->modules.begin(), result->modules.end(), [](const CModuleEntry &a, const CModuleEntry &b) {
        return PathLess(FromUtf8(a.path), FromUtf8(b.path));
    });
    result->catalogueText = catalogue.Text();
    result->finished = true;
    result->cancelled = cancel.Cancelled();
    if (!written)
        return EScanFailure::Catalogue;
    // With the catalogue whole on disk, the dumps none of its entries names
    // (of modules rescanned since, or that crashed only a used server) are
    // of no use to anyone.
    if (!scanOptions.dumpFolder.empty())
        ClearUnreferredDumps(scanOptions.dumpFolder, ReferredDumps(catalogue.Modules()));
    if (result->unscanned.empty())
        return EScanFailure::None;
    error->clear();
    for (const CUnscannedModules &platform : result->unscanned)
        *error += (error->empty() ? "" : "; ") + platform.reason;
    return EScanFailure::Server;
}

}  // namespace

int ExitCodeOf(EScanFailure failure, const CCatalogueScanResult &result)
{
    if (failure == EScanFailure::Failed || failure == EScanFailure::Catalogue)
        return kExitCannotRun;
    if (result.cancelled)
        return kExitCancelled;
    if (failure == EScanFailure::Server)
        return kExitCannotRun;
    for (const CModuleEntry &module : result.modules)
        if (HasFailure(module))
            return kExitSomeFailed;
    return kExitAllScanned;
}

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
        run.deliverer = std::thread([&run] { run.Deliver(); });
    } catch (const std::system_error &failure) {
        run.producing = false;
        run.ended = true;
        *error = std::string("no thread can be started for the scan: ") + failure.what();
        return false;
    }
    try {
        run.job = std::thread([&run] { run.Job(); });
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
