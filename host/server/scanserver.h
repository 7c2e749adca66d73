// One running scan server as the scanner sees it: started with its pipes, fed
// one request at a time, its answer read up to the next "ready:" with a
// deadline on silence, on the whole request and caps on what it writes, and
// ended without ever blocking the caller for long.
// One thread drives a CScanServer; the object owns the process and its pipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/error.h"

namespace ScanHost {

// How to start a server.
struct CServerOptions {
    std::wstring serverPath;
    // Folder for crash dumps; none when empty.
    std::wstring dumpFolder;
    // Host window the status window is placed by (an HWND's value); 0 for none.
    uintptr_t referenceWindow = 0;
};

// One line the server wrote, split at its first colon when the part before
// it is a known level ("error", "warn", "info", ">", "ready"); otherwise the
// level is empty and the text is the whole line. No line feed.
struct CServerLine {
    std::string level;
    std::string text;
};

// Splits one line (without its line feed) as above.
CServerLine SplitServerLine(std::string_view line);

// How an exchange ended.
enum class EExchangeEnd {
    Ready,         // the server wrote "ready:" and waits for the next request
    Closed,        // the server's output ended: the process is ending or has ended
    Silent,        // the server wrote nothing for the silence limit; it still runs
    TimeLimit,     // the exchange's deadline came while the server was still at it
    TooManyLines,  // the server wrote more lines than the exchange's cap
    TooManyBytes,  // the server wrote more bytes than the exchange's cap
    LineTooLong,   // the server wrote a line longer than its channel holds
    // The thread that serves requests ended while the process runs on: the
    // server answers nothing more. (Under Wine a fault that leaves no stack
    // to handle it ends only its thread, with no crash handling at all.)
    Abandoned,
};
// After the last five the server still runs, out of step or stranded: end it.

// What one request may take. A real plug-in stays far below both caps: past
// either the server only repeats itself.
constexpr size_t kMostLinesPerRequest = 100000;
constexpr size_t kMostBytesPerRequest = 16 << 20;
struct CExchangeLimits {
    // The request ends by then, whatever the server writes.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    size_t mostLines = kMostLinesPerRequest;  // lines, "ready:" not counted
    size_t mostBytes = kMostBytesPerRequest;  // bytes of those lines, line feeds counted
};

// What one request brought back.
struct CExchange {
    std::vector<CServerLine> lines;   // every line up to the end, "ready:" not included
    std::vector<std::string> report;  // the texts of the ">" lines, in order
    EExchangeEnd end = EExchangeEnd::Silent;
    size_t bytes = 0;                 // of lines, with their line feeds
    CExchangeLimits limits;
};

class CChannel;
class CChildProcess;

// Work that the thread waiting for a server's lines does while it waits, in
// that thread: Run is called once the time Due gives has come, between two
// lines or while none arrives.
class CWhileWaiting {
public:
    virtual ~CWhileWaiting() = default;
    // When Run is next wanted; time_point::max() for never.
    virtual std::chrono::steady_clock::time_point Due() const = 0;
    virtual void Run() = 0;
};

// Reads a server's lines from channel into *exchange up to the next "ready:"
// (which is not kept), the end of the output, a silence of silence, the
// deadline, or past one of the caps of exchange->limits counted over all of
// exchange's lines, whichever comes first, and says which came: Silent when
// the silence ran out first, TimeLimit when the deadline came first. With
// untilReady false, "ready:" is a line like any other. waiting, when given,
// is run whenever it is due meanwhile. server, when given, is the process
// that writes the output: once it has ended, what it wrote is taken and the
// output counts as ended (Closed), also while a process it started still
// holds the pipe open; once its first thread, which serves the requests, has
// ended and the process has not followed within kEndingLimit, the answer is
// Abandoned.
constexpr std::chrono::milliseconds kEndingLimit{5000};
EExchangeEnd ReadServerAnswer(CChannel &channel, std::chrono::milliseconds silence,
                              std::chrono::steady_clock::time_point deadline, bool untilReady, CExchange *exchange,
                              CWhileWaiting *waiting = nullptr, const CChildProcess *server = nullptr);

class CScanServer {
public:
    CScanServer();
    // Ends the server at once, and one that Stop left to end by itself:
    // no thread of the object outlives it.
    ~CScanServer();
    CScanServer(const CScanServer &) = delete;
    CScanServer &operator=(const CScanServer &) = delete;

    // Starts the server and reads its banner up to the first "ready:",
    // waiting at most startLimit. Returns false with the failed step and its
    // Windows error code in *error when it cannot be started or does not
    // become ready (ERROR_TIMEOUT when it did not become ready in time,
    // ERROR_BROKEN_PIPE when it ended before that); nothing is left running
    // then.
    bool Start(const CServerOptions &options, std::chrono::milliseconds startLimit, CError *error);
    // The lines the server wrote before its first "ready:" (its banner).
    const std::vector<CServerLine> &Banner() const;

    // Sends one request (UTF-8, without its line feed) and reads the answer
    // within limits. silence is the longest wait for the next line, and for
    // the server to take the request. waiting, when given, is run whenever
    // it is due while the answer is read. A server that has ended has its
    // answer end Closed, whatever still holds its output.
    CExchange Request(std::string_view request, std::chrono::milliseconds silence,
                      const CExchangeLimits &limits = CExchangeLimits(), CWhileWaiting *waiting = nullptr);
    // Goes on reading the answer of an exchange that ended Silent, into it,
    // within its limits (whose deadline the caller may move).
    void ReadOn(CExchange *exchange, std::chrono::milliseconds silence, CWhileWaiting *waiting = nullptr);
    // Writes bytes as they are, no line feed added, for a host that frames its
    // requests itself; read the answer with ReadOn. Returns false when the
    // server has ended or does not take them within limit.
    bool Write(std::string_view bytes, std::chrono::milliseconds limit);

    // Closes the request pipe, so that the server ends in order, and reads
    // every line it writes until its output ends (Closed) or it is silent for
    // silence (Silent). Then WaitExit gives the exit code.
    CExchange CloseRequests(std::chrono::milliseconds silence);

    // After an exchange ended Closed: waits at most limit for the process to
    // end and gives its exit code; nothing when it still runs.
    std::optional<uint32_t> WaitExit(std::chrono::milliseconds limit);

    // Ends the process at once (and every process it started); returns
    // without waiting for it to be gone.
    void Terminate();
    // Asks the server to end (closes its request pipe) and returns at once;
    // a server that does not end by itself within kStopGrace is ended in the
    // background, by a thread of this object that the next Stop or the
    // destructor ends (with the server, if still there). Start may be called
    // again right away.
    void Stop();
    static constexpr std::chrono::milliseconds kStopGrace{2000};

    bool IsRunning() const;
    uint32_t ProcessId() const;

private:
    struct CState;
    struct CStopping;
    // Ends at once the server a Stop left, and joins the thread that waits for it.
    void EndStopping();

    std::unique_ptr<CState> m_state;
    std::unique_ptr<CStopping> m_stopping;
};

}  // namespace ScanHost
