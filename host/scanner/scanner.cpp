// Scanning modules through a pool of servers.
#include "host/scanner/scanner.h"

#include <windows.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/base/clock.h"
#include "host/report/report.h"
#include "host/scanner/dialogs.h"
#include "host/scanner/dumps.h"
#include "host/scanner/preflight.h"
#include "host/scanner/verdict.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"

namespace ScanHost {

namespace {

// Starts of a platform's server tried before its modules are given up.
const int kStartAttempts = 2;
// How long a server whose output closed may take to end.
const std::chrono::milliseconds kExitLimit{5000};
// How often the server's windows are looked at while they are dismissed.
const std::chrono::milliseconds kWindowLook{150};

// The module's entry with its file's own fields kept; all that a scan finds
// is found anew.
CModuleEntry FreshEntry(const CModuleEntry &entry)
{
    CModuleEntry fresh;
    fresh.path = entry.path;
    fresh.size = entry.size;
    fresh.modified = entry.modified;
    return fresh;
}

bool FileIsThere(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The looks of a window watch, taken by the thread that waits for the
// server's answer.
class CLookWhileWaiting : public CWhileWaiting {
public:
    explicit CLookWhileWaiting(CWindowWatch &watch) : m_watch(watch) {}
    std::chrono::steady_clock::time_point Due() const override { return m_watch.NextLook(); }
    void Run() override { m_watch.LookIfDue(); }

private:
    CWindowWatch &m_watch;
};

// One slot of the pool: at most one server at a time, of one platform,
// replaced when it has served its share of modules, after it failed, or when
// the slot turns to the other platform's modules.
class CWorker {
public:
    CWorker(const CScanOptions &options, CDumpFolder &dumps, CDependencySearch &dependencies, CCancel &cancel)
        : m_options(options), m_dumps(dumps), m_dependencies(dependencies), m_cancel(cancel)
    {
    }
    ~CWorker() { Retire(); }

    // Scans one module of platform into *entry, which the look at its file
    // has sent to that platform's server, with the headers it read (or
    // nullptr). Returns false with the reason when no server of that
    // platform could be started, and false when the scan was cancelled.
    bool ScanModule(CModuleEntry *entry, EPlatform platform, const CPeImage *headers, std::string *error);

private:
    bool EnsureServer(std::string *error);
    void Retire();
    // The limits of a request sent now.
    CExchangeLimits LimitsFromNow() const;
    CAttempt Request(const std::string &request);
    bool RequestWithRetry(const std::string &request, CAttempt *attempt, std::string *error);
    void ScanShell(CModuleEntry *entry, const CReport &shell, std::string *error, bool *started);

    const CScanOptions &m_options;
    CDumpFolder &m_dumps;
    CDependencySearch &m_dependencies;
    CCancel &m_cancel;
    EPlatform m_platform = kBuildPlatform;
    std::unique_ptr<CScanServer> m_server;
    unsigned m_modules = 0;   // modules the current server began
    unsigned m_requests = 0;  // requests it was sent
};

bool CWorker::EnsureServer(std::string *error)
{
    if (m_cancel.Cancelled())
        return false;
    if (m_server && m_server->IsRunning())
        return true;
    Retire();
    const std::string name = std::string("the ") + PlatformName(m_platform) + " scan server";
    CServerOptions server;
    server.serverPath = m_options.servers.For(m_platform);
    server.dumpFolder = m_options.dumpFolder;
    server.referenceWindow = m_options.referenceWindow;
    if (server.serverPath.empty()) {
        *error = name + " was not given";
        return false;
    }
    if (!FileIsThere(server.serverPath)) {
        *error = name + " is missing: " + ToUtf8(server.serverPath);
        return false;
    }
    // A start that fails may have met a busy system: it is tried once more
    // before the platform is given up.
    std::string why;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        auto started = std::make_unique<CScanServer>();
        if (!started->Start(server, m_options.startLimit, &why))
            continue;
        // A server of another platform would load none of these modules.
        const std::string banner = std::string(Protocol::kBanner) + " (" + PlatformName(m_platform) + ")";
        const std::vector<CServerLine> &lines = started->Banner();
        if (std::none_of(lines.begin(), lines.end(), [&](const CServerLine &line) {
                return line.level == Protocol::kLevelInfo && line.text == banner;
            })) {
            started->Terminate();
            *error = name + " " + ToUtf8(server.serverPath) + " is not one: its banner is \"" +
                     (lines.empty() ? std::string() : lines.front().text) + "\"";
            return false;
        }
        m_server = std::move(started);
        // A cancel that came while the server started ends it here.
        return m_cancel.Enter(m_server.get());
    }
    *error = name + " cannot be started (" + ToUtf8(server.serverPath) + "): " + why;
    return false;
}

CExchangeLimits CWorker::LimitsFromNow() const
{
    CExchangeLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + m_options.requestLimit;
    limits.mostLines = m_options.mostLinesPerRequest;
    limits.mostBytes = m_options.mostBytesPerRequest;
    return limits;
}

void CWorker::Retire()
{
    if (m_server) {
        m_cancel.Leave(m_server.get());
        m_server->Terminate();
        m_server.reset();
    }
    m_modules = 0;
    m_requests = 0;
}

CAttempt CWorker::Request(const std::string &request)
{
    ++m_requests;
    uint64_t sent = FileTimeNow();
    uint32_t processId = m_server->ProcessId();
    // Windows up before the request would belong to an earlier one. A server
    // shows none when it gets a request: a fresh one has loaded no plug-in,
    // and one that showed a window at the end of its last request was
    // retired then.
    std::optional<CWindowWatch> watch;
    std::optional<CLookWhileWaiting> looking;
    if (m_options.dismissDialogs) {
        watch.emplace(processId, kWindowLook);
        looking.emplace(*watch);
    }
    CWhileWaiting *waiting = looking ? &*looking : nullptr;
    CExchange exchange = m_server->Request(request, m_options.timeout, LimitsFromNow(), waiting);
    // The server is silent while its plug-in waits in a dialog; its silence
    // counts from the dialog's closing, so a window closed within the last
    // timeout, or one still being closed, earns one more. The closer takes
    // on only so many windows and gives up on each after every way was
    // tried, so this ends.
    while (watch && exchange.end == EExchangeEnd::Silent && !m_cancel.Cancelled() &&
           (watch->ClosedWithin(m_options.timeout) || watch->Busy()))
        m_server->ReadOn(&exchange, m_options.timeout, waiting);
    std::vector<CDialog> dialogs;
    if (watch)
        dialogs = watch->Stop();
    // A server that crashed goes silent while it writes its dump, which can
    // take long for a large process: while a dump of its own, or one still
    // being written, has appeared since the request, it is waited for as
    // long as the server itself gives the writing, past the request's limit
    // too, since a crashed server is not busy.
    const auto dumpDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Protocol::kLongestDumpMs);
    exchange.limits.deadline = std::max(exchange.limits.deadline, dumpDeadline);
    auto quiet = [&] { return exchange.end == EExchangeEnd::Silent || exchange.end == EExchangeEnd::TimeLimit; };
    while (quiet() && !m_cancel.Cancelled() && m_dumps.MayBeWriting(processId, sent)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dumpDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        m_server->ReadOn(&exchange, std::min(m_options.timeout, left));
    }
    // A server that ended while something it started still holds its output
    // is silent, not closed: its exit code tells.
    if (quiet() && m_server->WaitExit(std::chrono::milliseconds(0)))
        exchange.end = EExchangeEnd::Closed;
    CAttempt attempt;
    switch (exchange.end) {
    case EExchangeEnd::Ready:
        attempt = AnsweredAttempt(exchange.lines, exchange.report);
        break;
    case EExchangeEnd::Silent: {
        std::vector<CShownWindow> windows = WindowsOfProcess(processId);
        attempt = SilentAttempt(exchange.lines, windows.empty() ? std::string() : DescribeWindow(windows.front()));
        break;
    }
    case EExchangeEnd::Closed:
        attempt = ClosedAttempt(exchange.lines, m_server->WaitExit(kExitLimit));
        break;
    case EExchangeEnd::TimeLimit:
    case EExchangeEnd::TooManyLines:
    case EExchangeEnd::TooManyBytes:
    case EExchangeEnd::LineTooLong:
        attempt = BusyAttempt(exchange, m_options.requestLimit);
        break;
    }
    attempt.dialogs = std::move(dialogs);
    if (exchange.end == EExchangeEnd::Ready) {
        // Windows still up once the answer is in were left by this request's
        // plug-in: they are listed as its own when windows are dismissed, and
        // the server goes with them, so the next request starts in a process
        // that shows nothing.
        std::vector<CShownWindow> left = WindowsOfProcess(processId);
        if (!left.empty()) {
            for (const CShownWindow &window : left)
                if (m_options.dismissDialogs)
                    attempt.dialogs.push_back(DialogOf(window));
            Retire();
        }
        return attempt;
    }
    if (attempt.kind == EAttempt::Crash) {
        std::wstring dump = m_dumps.Claim(processId);
        attempt.failure.dump = ToUtf8(dump);
        if (!dump.empty()) {
            CCrashDescription crash = DescribeCrash(ReadDumpFile(dump));
            attempt.failure.exception = crash.exception;
            attempt.failure.faultModule = crash.faultModule;
            attempt.crash = crash.text;
        }
    }
    Retire();
    return attempt;
}

bool CWorker::RequestWithRetry(const std::string &request, CAttempt *attempt, std::string *error)
{
    bool retried = false;
    for (;;) {
        if (!EnsureServer(error))
            return false;
        bool fresh = m_requests == 0;
        *attempt = Request(request);
        // A server that ran out of what plug-ins leak is replaced, and the
        // request goes to the fresh one.
        bool exhausted = attempt->kind == EAttempt::Answered && attempt->reportRead &&
                         attempt->report.error == Protocol::kResourcesExhausted;
        if (exhausted)
            Retire();
        if (m_cancel.Cancelled())
            return false;
        // Only a failure in a fresh server is the module's own.
        if ((exhausted || attempt->kind != EAttempt::Answered) && !fresh && !retried) {
            retried = true;
            Retire();
            continue;
        }
        return true;
    }
}

bool CWorker::ScanModule(CModuleEntry *entry, EPlatform platform, const CPeImage *headers, std::string *error)
{
    if (platform != m_platform) {
        Retire();
        m_platform = platform;
    }
    if (m_options.modulesPerServer && m_modules >= m_options.modulesPerServer)
        Retire();
    *entry = FreshEntry(*entry);
    const std::wstring path = FromUtf8(entry->path);

    CAttempt attempt;
    if (!RequestWithRetry(entry->path, &attempt, error))
        return false;
    ++m_modules;
    entry->dialogs = attempt.dialogs;
    entry->warnings = attempt.warnings;
    if (attempt.kind != EAttempt::Answered) {
        entry->outcome = OutcomeOf(attempt.kind);
        entry->message = FailureMessage(attempt, m_options.timeout);
        entry->failure = attempt.failure;
        return true;
    }
    entry->outcome = ClassifyAnswer(attempt, &entry->message);
    if (entry->outcome == EOutcome::NotAPlugin)
        entry->version = attempt.report.version;
    // The loader says only that some DLL was not found: which ones, and who
    // wants them, the module's imports tell.
    if (entry->outcome == EOutcome::LoadError && LoadErrorCode(attempt) == ERROR_MOD_NOT_FOUND) {
        entry->missing = m_dependencies.Missing(path, m_platform, headers);
        if (!entry->missing.empty()) {
            entry->outcome = EOutcome::MissingDependency;
            entry->message = MissingDependencyMessage(entry->missing);
        }
    }
    if (entry->outcome != EOutcome::Ok)
        return true;
    if (!attempt.report.hasShells) {
        entry->plugins.push_back(PluginFromReport(attempt.report));
        entry->message = "1 plug-in";
        return true;
    }
    bool started = true;
    ScanShell(entry, attempt.report, error, &started);
    return started;
}

void CWorker::ScanShell(CModuleEntry *entry, const CReport &shell, std::string *error, bool *started)
{
    size_t failed = 0;
    for (const CShellEntry &contained : shell.shells) {
        CAttempt attempt;
        // After a cancel no server is started or retried: the shell stops here.
        if (!RequestWithRetry(entry->path + ">" + contained.idText, &attempt, error)) {
            *started = false;
            return;
        }
        CPluginEntry plugin;
        if (attempt.kind == EAttempt::Answered && attempt.reportRead && attempt.report.error.empty()) {
            plugin = PluginFromReport(attempt.report);
        } else {
            plugin.platform = PlatformName(m_platform);
            plugin.id = contained.idText;
            plugin.name = contained.name;
            if (attempt.kind == EAttempt::Answered) {
                plugin.outcome = ClassifyAnswer(attempt, &plugin.message);
            } else {
                plugin.outcome = OutcomeOf(attempt.kind);
                plugin.message = FailureMessage(attempt, m_options.timeout);
                plugin.failure = attempt.failure;
            }
            ++failed;
        }
        plugin.shellId = contained.idText;
        plugin.dialogs = attempt.dialogs;
        plugin.warnings = attempt.warnings;
        entry->plugins.push_back(plugin);
    }
    size_t count = shell.shells.size();
    entry->message = "shell of " + std::to_string(count) + " plug-in" + (count == 1 ? "" : "s");
    if (failed)
        entry->message += ", " + std::to_string(failed) + " failed";

    // The server keeps a shell module loaded; an empty request has it freed
    // now, so that whatever the module does while it unloads is its own.
    if (!m_server || !m_server->IsRunning())
        return;
    CAttempt unload = Request(std::string());
    if (m_cancel.Cancelled()) {
        *started = false;
        return;
    }
    entry->dialogs.insert(entry->dialogs.end(), unload.dialogs.begin(), unload.dialogs.end());
    for (const std::string &warning : unload.warnings)
        if (std::find(entry->warnings.begin(), entry->warnings.end(), warning) == entry->warnings.end())
            entry->warnings.push_back(warning);
    if (unload.kind != EAttempt::Answered) {
        entry->outcome = OutcomeOf(unload.kind);
        entry->message = FailureMessage(unload, m_options.timeout) + "; " + entry->message;
        entry->failure = unload.failure;
    }
}

}  // namespace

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

}  // namespace

void CCancel::Cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    for (CScanServer *server : m_servers)
        server->Terminate();
}

bool CCancel::Enter(CScanServer *server)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cancelled) {
        server->Terminate();
        return false;
    }
    m_servers.push_back(server);
    return true;
}

void CCancel::Leave(CScanServer *server)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_servers.erase(std::remove(m_servers.begin(), m_servers.end(), server), m_servers.end());
}

CScanner::CScanner(CScanOptions options, CCancel *cancel)
    : m_options(std::move(options)), m_cancel(cancel ? cancel : &m_ownCancel)
{
}

std::vector<CUnscanned> CScanner::Scan(std::vector<CModuleEntry> *modules, const CScanCallbacks &callbacks)
{
    unsigned jobs = m_options.jobs ? m_options.jobs : std::max(1u, std::thread::hardware_concurrency());
    std::mutex mutex;  // guards next, queues and the entries of modules being handed over
    std::mutex calls;  // keeps the callbacks one at a time, without holding up the servers
    auto started = [&](size_t index, const std::string &path) {
        if (callbacks.started) {
            std::lock_guard<std::mutex> lock(calls);
            callbacks.started(index, path);
        }
    };
    auto finished = [&](size_t index, CModuleEntry entry, EDecidedBy by) {
        entry.scanned = CurrentUtcTime();
        {
            std::lock_guard<std::mutex> lock(mutex);
            (*modules)[index] = entry;
        }
        if (callbacks.finished) {
            std::lock_guard<std::mutex> lock(calls);
            callbacks.finished(index, entry, by);
        }
    };
    // Runs work(0) ... work(count - 1) side by side, this thread taking the first.
    auto run = [](unsigned count, const std::function<void(unsigned)> &work) {
        if (count == 0)
            return;
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < count; ++i)
            threads.emplace_back(work, i);
        work(0);
        for (std::thread &thread : threads)
            thread.join();
    };

    // First every module's file is looked at: what it alone decides never
    // reaches a server, and the rest wait for their platform's server.
    CQueues queues;
    std::vector<std::optional<EPlatform>> platforms(modules->size());
    std::vector<std::optional<CPeImage>> headers(modules->size());
    size_t next = 0;
    run(static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(1, modules->size()))), [&](unsigned) {
        for (;;) {
            size_t index;
            CModuleEntry entry;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (m_cancel->Cancelled() || next >= modules->size())
                    return;
                index = next++;
                entry = (*modules)[index];
            }
            CPreflight verdict = ExamineModule(FromUtf8(entry.path));
            if (!verdict.outcome) {
                std::lock_guard<std::mutex> lock(mutex);
                platforms[index] = verdict.platform;
                headers[index] = std::move(verdict.headers);
                continue;
            }
            started(index, entry.path);
            entry = FreshEntry(entry);
            entry.outcome = *verdict.outcome;
            entry.message = verdict.message;
            entry.version = verdict.version;
            finished(index, entry, EDecidedBy::File);
        }
    });
    for (size_t index = 0; index < platforms.size(); ++index)
        if (platforms[index])
            queues.Add(*platforms[index], index);

    CDumpFolder dumps(m_options.dumpFolder);
    CDependencySearch dependencies(SideBySideFolder());
    std::vector<EPlatform> homes = ShareWorkers(queues, jobs);
    run(static_cast<unsigned>(homes.size()), [&](unsigned slot) {
        CWorker worker(m_options, dumps, dependencies, *m_cancel);
        EPlatform platform = homes[slot];
        for (;;) {
            size_t index;
            CModuleEntry entry;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (m_cancel->Cancelled() || !queues.Take(&platform, &index))
                    return;
                entry = (*modules)[index];
            }
            started(index, entry.path);
            std::string reason;
            const CPeImage *read = headers[index] ? &*headers[index] : nullptr;
            const bool scanned = worker.ScanModule(&entry, platform, read, &reason);
            // A module a cancel cut short is not scanned, whatever its server said.
            if (m_cancel->Cancelled())
                return;
            if (!scanned) {
                std::lock_guard<std::mutex> lock(mutex);
                queues.GiveUp(platform, index, reason);
                continue;
            }
            finished(index, entry, EDecidedBy::Server);
        }
    });
    return queues.Unscanned();
}

}  // namespace ScanHost
