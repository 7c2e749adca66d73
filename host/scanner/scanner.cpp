// The pool: every module's file looked at first, then the platforms' queues
// served by workers side by side.
#include "host/scanner/scanner.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "host/base/clock.h"
#include "host/base/threadname.h"
#include "host/pe/peimage.h"
#include "host/preflight/dependencies.h"
#include "host/preflight/preflight.h"
#include "host/scanner/dumps.h"
#include "host/scanner/worker.h"
#include "host/text/utf8.h"

namespace ScanHost {

namespace {

// The modules a scan sends to servers, in a queue for each platform, and the
// platforms whose server could not be started. Workers take modules from
// their own platform's queue, and from the fullest other one once theirs is
// empty. One mutex guards it all.
class CQueues {
public:
    void Add(EPlatform platform, size_t index) { m_waiting[Slot(platform)].push_back(index); }
    size_t Waiting(EPlatform platform) const { return m_waiting[Slot(platform)].size(); }

    // The next module for a worker of *platform, which turns to another
    // platform's modules when its own has none left; false when no platform
    // has any.
    bool Take(EPlatform *platform, size_t *index)
    {
        if (m_waiting[Slot(*platform)].empty()) {
            EPlatform fullest = *platform;
            for (EPlatform other : kPlatforms)
                if (m_waiting[Slot(other)].size() > m_waiting[Slot(fullest)].size())
                    fullest = other;
            *platform = fullest;
        }
        std::deque<size_t> &queue = m_waiting[Slot(*platform)];
        if (queue.empty())
            return false;
        *index = queue.front();
        queue.pop_front();
        return true;
    }

    // The platform's server cannot be started: the module at index and every
    // one still waiting for that platform are left unscanned, for reason.
    void GiveUp(EPlatform platform, size_t index, const std::string &reason)
    {
        CUnscanned &unscanned = m_unscanned[Slot(platform)];
        if (unscanned.reason.empty()) {
            unscanned.platform = platform;
            unscanned.reason = reason;
        }
        std::deque<size_t> &queue = m_waiting[Slot(platform)];
        unscanned.modules.push_back(index);
        unscanned.modules.insert(unscanned.modules.end(), queue.begin(), queue.end());
        queue.clear();
    }

    std::vector<CUnscanned> Unscanned() const
    {
        std::vector<CUnscanned> result;
        for (CUnscanned unscanned : m_unscanned) {
            if (unscanned.modules.empty())
                continue;
            std::sort(unscanned.modules.begin(), unscanned.modules.end());
            result.push_back(std::move(unscanned));
        }
        return result;
    }

private:
    static size_t Slot(EPlatform platform) { return platform == EPlatform::X64 ? 1 : 0; }

    std::deque<size_t> m_waiting[std::size(kPlatforms)];
    CUnscanned m_unscanned[std::size(kPlatforms)];
};

// The platform each of jobs workers starts with: in proportion to the
// platforms' waiting modules, at least one for each platform that has any
// while there are workers enough.
std::vector<EPlatform> ShareWorkers(const CQueues &queues, unsigned jobs)
{
    std::vector<EPlatform> needed;
    size_t total = 0;
    for (EPlatform platform : kPlatforms) {
        if (queues.Waiting(platform) > 0)
            needed.push_back(platform);
        total += queues.Waiting(platform);
    }
    std::sort(needed.begin(), needed.end(),
              [&](EPlatform a, EPlatform b) { return queues.Waiting(a) > queues.Waiting(b); });
    const size_t workers = std::min<size_t>(jobs, total);
    std::vector<EPlatform> homes;
    for (size_t i = 0; i < needed.size() && homes.size() < workers; ++i) {
        const size_t left = workers - homes.size();
        const size_t platformsAfter = needed.size() - i - 1;
        size_t share = left;
        if (platformsAfter > 0) {
            size_t fair = (workers * queues.Waiting(needed[i]) + total / 2) / total;
            share = std::max<size_t>(1, std::min(fair, left > platformsAfter ? left - platformsAfter : 1));
        }
        homes.insert(homes.end(), share, needed[i]);
    }
    return homes;
}

// Runs work(0) ... work(count - 1) side by side in threads of the given
// name, the calling thread taking the first, and returns once every one has
// returned. The calling thread has its own name back when it returns.
void RunSideBySide(unsigned count, const wchar_t *name, const std::function<void(unsigned)> &work)
{
    if (count == 0)
        return;
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < count; ++i)
        threads.emplace_back([&work, name, i] {
            NameThisThread(name);
            work(i);
        });
    {
        CThreadNameFor named(name);
        work(0);
    }
    for (std::thread &thread : threads)
        thread.join();
}

// One Scan: the modules, shared by the threads of both steps, and the
// callbacks, kept one at a time without holding up the servers.
class CPoolRun {
public:
    CPoolRun(const CScanOptions &options, CCancel &cancel, std::vector<CModuleEntry> *modules,
             const CScanCallbacks &callbacks)
        : m_options(options), m_cancel(cancel), m_modules(*modules), m_callbacks(callbacks),
          m_jobs(options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency())),
          m_platforms(modules->size()), m_headers(modules->size())
    {
    }

    // Looks at every module's file: what it alone decides is finished and
    // never reaches a server; the rest wait in their platform's queue.
    void LookAtFiles(CQueues *queues)
    {
        size_t next = 0;
        const size_t threads = std::min<size_t>(m_jobs, std::max<size_t>(1, m_modules.size()));
        RunSideBySide(static_cast<unsigned>(threads), L"qm look", [&](unsigned) {
            size_t index;
            CModuleEntry entry;
            while (TakeNext(&next, &index, &entry))
                LookAtFile(index, entry);
        });
        for (size_t index = 0; index < m_platforms.size(); ++index)
            if (m_platforms[index])
                queues->Add(*m_platforms[index], index);
    }

    // Scans the queued modules through workers side by side, each starting
    // with its share's platform.
    void ScanQueued(CQueues *queues)
    {
        CDumpFolder dumps(m_options.dumpFolder);
        CDependencySearch dependencies(SideBySideFolder());
        std::vector<EPlatform> homes = ShareWorkers(*queues, m_jobs);
        RunSideBySide(static_cast<unsigned>(homes.size()), L"qm worker", [&](unsigned slot) {
            CWorker worker(m_options, dumps, dependencies, m_cancel);
            EPlatform platform = homes[slot];
            for (;;) {
                size_t index;
                CModuleEntry entry;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_cancel.Cancelled() || !queues->Take(&platform, &index))
                        return;
                    entry = m_modules[index];
                }
                // In flight, and so open to a skip, before anyone hears that it started.
                m_cancel.BeginModule(&worker, entry.path);
                Started(index, entry.path);
                const auto began = std::chrono::steady_clock::now();
                std::string reason;
                const CPeImage *read = m_headers[index] ? &*m_headers[index] : nullptr;
                bool scanned = worker.ScanModule(&entry, platform, read, &reason);
                const bool skipped = m_cancel.EndModule(&worker);
                // A module a cancel cut short is not scanned, whatever its server said.
                if (m_cancel.Cancelled())
                    return;
                // A skip ends the module wherever its scan was, also in the
                // middle of a shell's plug-ins: nothing of that scan counts.
                if (skipped) {
                    entry = SkippedEntry(entry, std::chrono::steady_clock::now() - began);
                    scanned = true;
                }
                if (!scanned) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    queues->GiveUp(platform, index, reason);
                    continue;
                }
                Finished(index, entry, EDecidedBy::Server);
            }
        });
    }

private:
    // The next module to look at, in order; false once there is none or the
    // scan was cancelled.
    bool TakeNext(size_t *next, size_t *index, CModuleEntry *entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancel.Cancelled() || *next >= m_modules.size())
            return false;
        *index = (*next)++;
        *entry = m_modules[*index];
        return true;
    }

    void LookAtFile(size_t index, CModuleEntry entry)
    {
        CPreflight verdict = ExamineModule(FromUtf8(entry.path), entry.format);
        if (!verdict.outcome) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_platforms[index] = verdict.platform;
            m_headers[index] = std::move(verdict.headers);
            return;
        }
        Started(index, entry.path);
        entry = FreshEntry(entry);
        entry.outcome = *verdict.outcome;
        entry.message = verdict.message;
        entry.version = verdict.version;
        Finished(index, entry, EDecidedBy::File);
    }

    void Started(size_t index, const std::string &path)
    {
        if (m_callbacks.started) {
            std::lock_guard<std::mutex> lock(m_calls);
            m_callbacks.started(index, path);
        }
    }

    void Finished(size_t index, CModuleEntry entry, EDecidedBy by)
    {
        entry.scanned = CurrentUtcTime();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_modules[index] = entry;
        }
        if (m_callbacks.finished) {
            std::lock_guard<std::mutex> lock(m_calls);
            m_callbacks.finished(index, entry, by);
        }
    }

    const CScanOptions &m_options;
    CCancel &m_cancel;
    std::vector<CModuleEntry> &m_modules;
    const CScanCallbacks &m_callbacks;
    const unsigned m_jobs;
    std::mutex m_mutex;  // guards the queues and the entries of modules being handed over
    std::mutex m_calls;  // keeps the callbacks one at a time, without holding up the servers
    // What the look at each module's file found, when its file did not decide it.
    std::vector<std::optional<EPlatform>> m_platforms;
    std::vector<std::optional<CPeImage>> m_headers;
};

}  // namespace

CScanner::CScanner(CScanOptions options, CCancel *cancel)
    : m_options(std::move(options)), m_cancel(cancel ? cancel : &m_ownCancel)
{
}

std::vector<CUnscanned> CScanner::Scan(std::vector<CModuleEntry> *modules, const CScanCallbacks &callbacks)
{
    CPoolRun run(m_options, *m_cancel, modules, callbacks);
    CQueues queues;
    run.LookAtFiles(&queues);
    run.ScanQueued(&queues);
    return queues.Unscanned();
}

}  // namespace ScanHost
