// One slot of the pool: its server, its modules, and each request as steps.
#include "host/scanner/worker.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "host/base/clock.h"
#include "host/minidump/crash.h"
#include "host/minidump/minidump.h"
#include "host/preflight/dependencies.h"
#include "host/preflight/moduleinfo.h"
#include "host/scanner/dialogs.h"
#include "host/scanner/dumps.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"

namespace ScanHost {

namespace {

using Clock = std::chrono::steady_clock;

// Starts of a platform's server tried before its modules are given up.
const int kStartAttempts = 2;
// How long a server whose output closed may take to end.
const std::chrono::milliseconds kExitLimit{5000};
// How often the server's windows are looked at while they are dismissed.
const std::chrono::milliseconds kWindowLook{150};
// How long a crashed server gives its dump at the most.
const std::chrono::milliseconds kLongestDump{Protocol::kLongestDumpMs};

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
    Clock::time_point Due() const override { return m_watch.NextLook(); }
    void Run() override { m_watch.LookIfDue(); }

private:
    CWindowWatch &m_watch;
};

// Whether the server's banner names the platform: a server of another one
// would load none of its modules.
bool BannerNames(const std::vector<CServerLine> &lines, EPlatform platform)
{
    const std::string banner = std::string(Protocol::kBanner) + " (" + PlatformName(platform) + ")";
    return std::any_of(lines.begin(), lines.end(), [&](const CServerLine &line) {
        return line.level == Protocol::kLevelInfo && line.text == banner;
    });
}

// The request that scans the module of entry: its path for VST 2, the
// format's name, the separator and the path for the others.
std::string RequestLine(const CModuleEntry &entry)
{
    if (entry.format == EFormat::Vst2)
        return entry.path;
    return FormatName(entry.format) + std::string(1, Protocol::kFormatSeparator) + entry.path;
}

// The format of a request RequestLine made.
EFormat FormatOfRequest(const std::string &request)
{
    size_t separator = request.find(Protocol::kFormatSeparator);
    if (separator == std::string::npos)
        return EFormat::Vst2;
    return FormatFromName(std::string_view(request).substr(0, separator)).value_or(EFormat::Vst2);
}

}  // namespace

CModuleEntry FreshEntry(const CModuleEntry &entry)
{
    CModuleEntry fresh;
    fresh.path = entry.path;
    fresh.format = entry.format;
    fresh.bundle = entry.bundle;
    fresh.size = entry.size;
    fresh.modified = entry.modified;
    return fresh;
}

CModuleEntry SkippedEntry(const CModuleEntry &entry, std::chrono::duration<double> took)
{
    CModuleEntry skipped = FreshEntry(entry);
    skipped.outcome = EOutcome::Skipped;
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.1f s", took.count());
    skipped.message = std::string("skipped after ") + seconds;
    return skipped;
}

CWorker::CWorker(const CScanOptions &options, CDumpFolder &dumps, CDependencySearch &dependencies, CCancel &cancel)
    : m_options(options), m_dumps(dumps), m_dependencies(dependencies), m_cancel(cancel)
{
}

CWorker::~CWorker()
{
    Retire();
}

bool CWorker::EnsureServer(std::string *error)
{
    if (m_cancel.Cancelled() || m_cancel.Skipped(this))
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
    CError why;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        auto started = std::make_unique<CScanServer>();
        if (!started->Start(server, m_options.startLimit, &why))
            continue;
        if (!BannerNames(started->Banner(), m_platform)) {
            const std::vector<CServerLine> &lines = started->Banner();
            started->Terminate();
            *error = name + " " + ToUtf8(server.serverPath) + " is not one: its banner is \"" +
                     (lines.empty() ? std::string() : lines.front().text) + "\"";
            return false;
        }
        m_server = std::move(started);
        // A cancel or skip that came while the server started ends it here.
        return m_cancel.Enter(m_server.get(), this);
    }
    *error = name + " cannot be started (" + ToUtf8(server.serverPath) + "): " + why.Text();
    return false;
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

bool CWorker::ScanModule(CModuleEntry *entry, EPlatform platform, const CPeImage *headers, std::string *error)
{
    if (platform != m_platform) {
        Retire();
        m_platform = platform;
    }
    if (m_options.modulesPerServer && m_modules >= m_options.modulesPerServer)
        Retire();
    *entry = FreshEntry(*entry);

    CAttempt attempt;
    if (!RequestWithRetry(RequestLine(*entry), &attempt, error))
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
        entry->version = attempt.report.plugin.version;
    // The loader says only that some DLL was not found: which ones, and who
    // wants them, the module's imports tell.
    if (entry->outcome == EOutcome::LoadError && LoadErrorCode(attempt) == ERROR_MOD_NOT_FOUND) {
        entry->missing = m_dependencies.Missing(FromUtf8(entry->path), m_platform, headers);
        if (!entry->missing.empty()) {
            entry->outcome = EOutcome::MissingDependency;
            entry->message = MissingDependencyMessage(entry->missing);
        }
    }
    if (entry->format != EFormat::Vst2) {
        entry->otherClasses = attempt.module.otherClasses;
        if (entry->outcome == EOutcome::Ok)
            TakeModuleReport(attempt.module, entry);
        if (entry->outcome == EOutcome::Ok && !entry->bundle.empty())
            CheckModuleInfo(entry);
        return true;
    }
    if (entry->outcome != EOutcome::Ok)
        return true;
    if (!attempt.report.hasShells) {
        entry->plugins.push_back(attempt.report.plugin);
        entry->message = "1 plug-in";
        return true;
    }
    bool started = true;
    ScanShell(entry, attempt.report, error, &started);
    return started;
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
                         attempt->answer.kind == EAnswerFailure::ResourcesExhausted;
        if (exhausted)
            Retire();
        if (m_cancel.Cancelled() || m_cancel.Skipped(this))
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
        if (attempt.kind == EAttempt::Answered && attempt.reportRead && attempt.answer.kind == EAnswerFailure::None) {
            plugin = attempt.report.plugin;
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
    FreeShell(entry, started);
}

void CWorker::TakeModuleReport(const CModuleReport &report, CModuleEntry *entry)
{
    size_t failed = 0;
    for (const CPluginEntry &plugin : report.plugins) {
        entry->plugins.push_back(plugin);
        failed += plugin.outcome.has_value();
    }
    size_t count = report.plugins.size();
    entry->message = std::to_string(count) + " plug-in" + (count == 1 ? "" : "s");
    if (failed)
        entry->message += ", " + std::to_string(failed) + " failed";
}

void CWorker::CheckModuleInfo(CModuleEntry *entry)
{
    std::vector<CModuleInfoClass> classes;
    std::string why;
    std::vector<std::string> warnings;
    switch (ReadModuleInfo(FromUtf8(entry->bundle), &classes, &why)) {
    case EModuleInfoRead::Absent: return;
    case EModuleInfoRead::Broken: warnings.push_back("moduleinfo.json cannot be read: " + why); break;
    case EModuleInfoRead::Read: warnings = CompareModuleInfo(classes, entry->plugins); break;
    }
    entry->warnings.insert(entry->warnings.end(), warnings.begin(), warnings.end());
}

void CWorker::FreeShell(CModuleEntry *entry, bool *started)
{
    // The server keeps a shell module loaded; an empty request has it freed
    // now, so that whatever the module does while it unloads is its own.
    if (!m_server || !m_server->IsRunning())
        return;
    CAttempt unload = Request(std::string());
    if (m_cancel.Cancelled() || m_cancel.Skipped(this)) {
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

CAttempt CWorker::Request(const std::string &request)
{
    ++m_requests;
    const uint64_t sent = FileTimeNow();
    const uint32_t processId = m_server->ProcessId();
    std::vector<CDialog> dialogs;
    CExchange exchange = ExchangeUnderWatch(request, &dialogs);
    WaitOutDump(processId, sent, &exchange);
    CAttempt attempt = AttemptOf(exchange, processId, FormatOfRequest(request));
    attempt.dialogs = std::move(dialogs);
    if (exchange.end == EExchangeEnd::Ready) {
        TakeLeftWindows(processId, &attempt);
        return attempt;
    }
    if (attempt.kind == EAttempt::Crash)
        ClaimCrash(processId, &attempt);
    Retire();
    return attempt;
}

CExchange CWorker::ExchangeUnderWatch(const std::string &request, std::vector<CDialog> *dialogs)
{
    // Windows up before the request would belong to an earlier one. A server
    // shows none when it gets a request: a fresh one has loaded no plug-in,
    // and one that showed a window at the end of its last request was
    // retired then.
    std::optional<CWindowWatch> watch;
    std::optional<CLookWhileWaiting> looking;
    if (m_options.dismissDialogs) {
        watch.emplace(m_server->ProcessId(), kWindowLook);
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
    if (watch)
        *dialogs = watch->Stop();
    return exchange;
}

void CWorker::WaitOutDump(uint32_t processId, uint64_t sent, CExchange *exchange)
{
    // A server that crashed goes silent while it writes its dump, which takes
    // long for a large process, and ends once the dump is written. A request
    // that went quiet while a dump that may be the server's is under way is
    // decided only once that dump turns out to be another's or the server is
    // gone: a crashed server is a crash however long its dump takes. The wait
    // runs past the request's limit too, since a crashed server is not busy,
    // and as long as the server itself gives the writing.
    auto quiet = [&] { return exchange->end == EExchangeEnd::Silent || exchange->end == EExchangeEnd::TimeLimit; };
    const Clock::time_point end = Clock::now() + kLongestDump;
    exchange->limits.deadline = std::max(exchange->limits.deadline, end);
    while (quiet() && !m_cancel.Cancelled() && m_dumps.MayBeWriting(processId, sent)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            break;
        m_server->ReadOn(exchange, std::min(m_options.timeout, left));
    }
    // A server that ended while something it started still holds its output
    // is silent, not closed: its exit code tells.
    if (quiet() && m_server->WaitExit(std::chrono::milliseconds(0)))
        exchange->end = EExchangeEnd::Closed;
}

CAttempt CWorker::AttemptOf(const CExchange &exchange, uint32_t processId, EFormat format)
{
    switch (exchange.end) {
    case EExchangeEnd::Ready:
        return AnsweredAttempt(exchange.lines, exchange.report, format);
    case EExchangeEnd::Silent: {
        std::vector<CShownWindow> windows = WindowsOfProcess(processId);
        return SilentAttempt(exchange.lines, windows.empty() ? std::string() : DescribeWindow(windows.front()));
    }
    case EExchangeEnd::Closed:
        return ClosedAttempt(exchange.lines, m_server->WaitExit(kExitLimit));
    case EExchangeEnd::Abandoned:
        return AbandonedAttempt(exchange.lines);
    case EExchangeEnd::TimeLimit:
    case EExchangeEnd::TooManyLines:
    case EExchangeEnd::TooManyBytes:
    case EExchangeEnd::LineTooLong:
        break;
    }
    return BusyAttempt(exchange, m_options.requestLimit);
}

void CWorker::ClaimCrash(uint32_t processId, CAttempt *attempt)
{
    std::wstring dump = m_dumps.Claim(processId);
    attempt->failure.dump = ToUtf8(dump);
    if (dump.empty())
        return;
    CCrashDescription crash = DescribeCrash(ReadDumpFile(dump));
    attempt->failure.exception = crash.exception;
    attempt->failure.faultModule = crash.faultModule;
    attempt->crash = crash.text;
}

void CWorker::TakeLeftWindows(uint32_t processId, CAttempt *attempt)
{
    // Windows still up once the answer is in were left by this request's
    // plug-in: they are listed as its own when windows are dismissed, and
    // the server goes with them, so the next request starts in a process
    // that shows nothing.
    std::vector<CShownWindow> left = WindowsOfProcess(processId);
    if (left.empty())
        return;
    if (m_options.dismissDialogs)
        for (const CShownWindow &window : left)
            attempt->dialogs.push_back(DialogOf(window));
    Retire();
}

CExchangeLimits CWorker::LimitsFromNow() const
{
    CExchangeLimits limits;
    limits.deadline = Clock::now() + m_options.requestLimit;
    limits.mostLines = m_options.mostLinesPerRequest;
    limits.mostBytes = m_options.mostBytesPerRequest;
    return limits;
}

}  // namespace ScanHost
