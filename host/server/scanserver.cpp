// A scan server over the process and channel layers: the server's command
// line names its two pipe ends, the reference window and the dump folder.
#include "host/server/scanserver.h"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "host/base/threadname.h"
#include "host/channel/channel.h"
#include "host/process/childprocess.h"
#include "protocol/protocol.h"

namespace ScanHost {

namespace {

using Clock = std::chrono::steady_clock;

const char *const kLevels[] = {Protocol::kLevelError, Protocol::kLevelWarn, Protocol::kLevelInfo,
                               Protocol::kLevelReport, Protocol::kLevelReady};

// The handshake line as ReadLine gives it, without its line feed.
const std::string_view kReady(Protocol::kReadyLine, sizeof Protocol::kReadyLine - 2);

// How often a reader that watches the server looks whether it has ended.
const Milliseconds kEndLook{200};

// span after now, or time_point::max() when that is past what a time point holds.
Clock::time_point After(Clock::time_point now, Milliseconds span)
{
    return span >= std::chrono::duration_cast<Milliseconds>(Clock::time_point::max() - now) ? Clock::time_point::max()
                                                                                             : now + span;
}

}  // namespace

EExchangeEnd ReadServerAnswer(CChannel &channel, Milliseconds silence, Clock::time_point deadline, bool untilReady,
                              CExchange *exchange, CWhileWaiting *waiting, const CChildProcess *server)
{
    std::string line;
    Clock::time_point quietEnd;
    bool lineTaken = true;  // the silence counts from now
    for (;;) {
        Clock::time_point now = Clock::now();
        if (lineTaken)
            quietEnd = After(now, silence);
        lineTaken = false;
        if (waiting && now >= waiting->Due()) {
            waiting->Run();
            now = Clock::now();
        }
        // Checked before every line, so a server that never stops writing
        // meets its deadline too.
        const bool deadlineFirst = deadline < quietEnd;
        if (deadlineFirst && now >= deadline)
            return EExchangeEnd::TimeLimit;
        const Clock::time_point end = deadlineFirst ? deadline : quietEnd;
        Clock::time_point wake = waiting ? std::min(end, waiting->Due()) : end;
        if (server)
            wake = std::min(wake, After(now, kEndLook));
        const Milliseconds timeout = wake == Clock::time_point::max()
                                         ? silence
                                         : std::max(Milliseconds(0), std::chrono::ceil<Milliseconds>(wake - now));
        ERead read = channel.ReadLine(&line, timeout);
        if (read == ERead::Closed)
            return EExchangeEnd::Closed;
        if (read == ERead::Overlong)
            return EExchangeEnd::LineTooLong;
        if (read == ERead::Timeout) {
            // An ended server writes nothing more: once what it wrote is
            // taken, its output reads as ended. A process it started may
            // hold the pipe open for as long as it runs.
            if (server && !server->IsRunning()) {
                channel.CloseOutputWhenDrained();
                server = nullptr;
                continue;
            }
            // A process whose first thread ended as the whole process was
            // ended is gone within moments; one that runs on without it
            // serves nothing more.
            if (server && server->FirstThreadEnded() && !server->WaitExit(kEndingLimit))
                return EExchangeEnd::Abandoned;
            // Woken for the work done while waiting.
            if (Clock::now() < end)
                continue;
            return deadlineFirst ? EExchangeEnd::TimeLimit : EExchangeEnd::Silent;
        }
        lineTaken = true;
        if (untilReady && line == kReady)
            return EExchangeEnd::Ready;
        if (exchange->lines.size() >= exchange->limits.mostLines)
            return EExchangeEnd::TooManyLines;
        exchange->bytes += line.size() + 1;
        if (exchange->bytes > exchange->limits.mostBytes)
            return EExchangeEnd::TooManyBytes;
        CServerLine split = SplitServerLine(line);
        if (split.level == Protocol::kLevelReport)
            exchange->report.push_back(split.text);
        exchange->lines.push_back(std::move(split));
    }
}

CServerLine SplitServerLine(std::string_view line)
{
    size_t colon = line.find(Protocol::kLevelSeparator[0]);
    if (colon != std::string_view::npos) {
        std::string_view level = line.substr(0, colon);
        for (const char *known : kLevels)
            if (level == known)
                return {std::string(level), std::string(line.substr(colon + 1))};
    }
    return {std::string(), std::string(line)};
}

struct CScanServer::CState {
    CChannel channel;
    CChildProcess process;
    std::vector<CServerLine> banner;
};

struct CScanServer::CStopping {
    std::shared_ptr<CState> state;
    std::thread waiter;
};

CScanServer::CScanServer() : m_state(std::make_unique<CState>()) {}

CScanServer::~CScanServer()
{
    EndStopping();
    m_state->process.Terminate();
}

void CScanServer::EndStopping()
{
    if (!m_stopping)
        return;
    m_stopping->state->process.Terminate();
    if (m_stopping->waiter.joinable())
        m_stopping->waiter.join();
    m_stopping.reset();
}

bool CScanServer::Start(const CServerOptions &options, std::chrono::milliseconds startLimit, CError *error)
{
    if (m_state->process.IsRunning()) {
        *error = {"starting the server", ERROR_ALREADY_INITIALIZED};
        return false;
    }
    auto state = std::make_unique<CState>();
    if (!state->channel.Open(error))
        return false;

    CChildLaunch launch;
    launch.program = options.serverPath;
    std::wstring arguments[Protocol::kArgumentCount];
    arguments[Protocol::kArgumentInput] = HexArgument(reinterpret_cast<uintptr_t>(state->channel.ChildInput()));
    arguments[Protocol::kArgumentOutput] = HexArgument(reinterpret_cast<uintptr_t>(state->channel.ChildOutput()));
    arguments[Protocol::kArgumentReferenceWindow] = HexArgument(options.referenceWindow);
    if (!options.dumpFolder.empty())
        arguments[Protocol::kArgumentDumpFolder] = QuoteArgument(options.dumpFolder);
    for (int place = 1; place < Protocol::kArgumentCount && !arguments[place].empty(); ++place)
        launch.arguments += (place == 1 ? L"" : L" ") + arguments[place];
    launch.inherit = {state->channel.ChildInput(), state->channel.ChildOutput()};
    bool started = state->process.Start(launch, error);
    state->channel.CloseChildEnds();
    if (!started)
        return false;

    CExchange banner;
    auto deadline = Clock::now() + startLimit;
    EExchangeEnd end = ReadServerAnswer(state->channel, startLimit, deadline, true, &banner);
    if (end != EExchangeEnd::Ready) {
        *error = {"waiting for the server's first \"ready:\"",
                  end == EExchangeEnd::Closed ? static_cast<uint32_t>(ERROR_BROKEN_PIPE)
                                              : static_cast<uint32_t>(ERROR_TIMEOUT)};
        state->process.Terminate();
        return false;
    }
    state->banner = std::move(banner.lines);
    m_state = std::move(state);
    return true;
}

const std::vector<CServerLine> &CScanServer::Banner() const
{
    return m_state->banner;
}

CExchange CScanServer::Request(std::string_view request, std::chrono::milliseconds silence,
                               const CExchangeLimits &limits, CWhileWaiting *waiting)
{
    CExchange exchange;
    exchange.limits = limits;
    std::string line(request);
    line += '\n';
    switch (m_state->channel.Write(line, silence)) {
    case EWrite::Written:
        exchange.end = ReadServerAnswer(m_state->channel, silence, limits.deadline, true, &exchange, waiting,
                                        &m_state->process);
        break;
    case EWrite::Closed:
        exchange.end = EExchangeEnd::Closed;
        break;
    case EWrite::Timeout:
        exchange.end = EExchangeEnd::Silent;
        break;
    }
    return exchange;
}

void CScanServer::ReadOn(CExchange *exchange, std::chrono::milliseconds silence, CWhileWaiting *waiting)
{
    exchange->end =
        ReadServerAnswer(m_state->channel, silence, exchange->limits.deadline, true, exchange, waiting, &m_state->process);
}

bool CScanServer::Write(std::string_view bytes, std::chrono::milliseconds limit)
{
    return m_state->channel.Write(bytes, limit) == EWrite::Written;
}

CExchange CScanServer::CloseRequests(std::chrono::milliseconds silence)
{
    m_state->channel.CloseInput();
    CExchange exchange;
    exchange.end = ReadServerAnswer(m_state->channel, silence, Clock::time_point::max(), false, &exchange);
    return exchange;
}

std::optional<uint32_t> CScanServer::WaitExit(std::chrono::milliseconds limit)
{
    return m_state->process.WaitExit(limit);
}

void CScanServer::Terminate()
{
    m_state->process.Terminate();
}

void CScanServer::Stop()
{
    EndStopping();
    std::shared_ptr<CState> state(std::move(m_state));
    m_state = std::make_unique<CState>();
    if (!state->process.IsRunning())
        return;
    state->channel.CloseInput();
    auto stopping = std::make_unique<CStopping>();
    stopping->state = state;
    try {
        stopping->waiter = std::thread([state] {
            NameThisThread(L"qm stop");
            if (!state->process.WaitExit(kStopGrace))
                state->process.Terminate();
        });
    } catch (const std::system_error &) {
        // Without a thread to wait in, the server is ended at once.
        state->process.Terminate();
    }
    m_stopping = std::move(stopping);
}

bool CScanServer::IsRunning() const
{
    return m_state->process.IsRunning();
}

uint32_t CScanServer::ProcessId() const
{
    return m_state->process.ProcessId();
}

}  // namespace ScanHost
