// The pipes are named pipes of this process, so that the host's ends can be
// overlapped (deadlines on writes, a reader that stops when told) while the
// child's ends are plain synchronous handles, as with anonymous pipes.
#include "host/channel/channel.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "host/base/clock.h"
#include "host/base/threadname.h"
#include "protocol/protocol.h"

namespace ScanHost {

namespace {

// Room in each pipe: a whole request line of the longest kind fits.
const DWORD kPipeBuffer = Protocol::kMaxRequestBytes + 1024;
// As much as the pipe holds: one read takes all that is there.
const DWORD kReadChunk = kPipeBuffer;

// Creates one pipe: the host's end overlapped, the child's end synchronous,
// neither inheritable. hostWrites says which way the bytes go.
bool CreateOnePipe(bool hostWrites, CHandle *hostEnd, CHandle *childEnd, CError *error)
{
    static std::atomic<unsigned> counter{0};
    std::wstring name = L"\\\\.\\pipe\\ScanHost." + std::to_wstring(GetCurrentProcessId()) + L"." +
                        std::to_wstring(counter++) + L"." + std::to_wstring(GetTickCount64());
    // The first and only instance, local clients only: nobody else can take
    // the name or connect in between.
    CHandle host(CreateNamedPipeW(name.c_str(),
                                  (hostWrites ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                                      FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  1, kPipeBuffer, kPipeBuffer, 0, nullptr));
    if (!host) {
        *error = CError::Last("CreateNamedPipeW");
        return false;
    }
    // The access of an anonymous pipe's ends.
    DWORD access = hostWrites ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    CHandle child(CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!child) {
        *error = CError::Last("CreateFileW");
        return false;
    }
    *hostEnd = std::move(host);
    *childEnd = std::move(child);
    return true;
}

}  // namespace

CChannel::~CChannel()
{
    CloseInput();
    CloseOutput();
}

bool CChannel::Open(CError *error)
{
    if (m_input || m_output || m_reader) {
        *error = {"opening a channel", ERROR_ALREADY_INITIALIZED};
        return false;
    }
    CHandle input, childInput, output, childOutput;
    if (!CreateOnePipe(true, &input, &childInput, error) || !CreateOnePipe(false, &output, &childOutput, error))
        return false;
    CHandle writeDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CHandle stopReader(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CHandle roomMade(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!writeDone || !stopReader || !roomMade) {
        *error = CError::Last("CreateEventW");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_buffer.clear();
        m_taken = 0;
        m_searched = 0;
        m_readerWaits = false;
        m_ended = false;
    }
    m_stopping = false;
    m_output = std::move(output);
    m_stopReader = std::move(stopReader);
    m_roomMade = std::move(roomMade);
    m_reader.Reset(CreateThread(nullptr, 0, ReaderThread, this, 0, nullptr));
    if (!m_reader) {
        *error = CError::Last("CreateThread");
        m_output.Reset();
        m_stopReader.Reset();
        m_roomMade.Reset();
        return false;
    }
    m_input = std::move(input);
    m_childInput = std::move(childInput);
    m_childOutput = std::move(childOutput);
    m_writeDone = std::move(writeDone);
    return true;
}

void CChannel::CloseChildEnds()
{
    m_childInput.Reset();
    m_childOutput.Reset();
}

DWORD WINAPI CChannel::ReaderThread(void *self)
{
    NameThisThread(L"qm reader");
    static_cast<CChannel *>(self)->Drain();
    return 0;
}

size_t CChannel::Room()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t held = m_buffer.size() - m_taken;
    m_readerWaits = held >= m_mostHeld;
    return m_readerWaits ? 0 : m_mostHeld - held;
}

void CChannel::Drain()
{
    CHandle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::string chunk(kReadChunk, '\0');
    while (readDone) {
        // The stop event comes first in every wait, so a child that never
        // stops writing cannot keep the reader from stopping.
        size_t room = Room();
        if (room == 0) {
            // Full: the child's writes wait on the pipe until a line is taken.
            HANDLE events[] = {m_stopReader.Get(), m_roomMade.Get()};
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
                break;
            continue;
        }
        // ReadFile resets the event as the read begins. A read that finds
        // bytes waiting completes at once, with no wait; the stop is then
        // seen by its flag, so that a child that never stops writing cannot
        // keep the reader from stopping either.
        OVERLAPPED overlapped = {};
        overlapped.hEvent = readDone.Get();
        DWORD want = static_cast<DWORD>(std::min<size_t>(room, kReadChunk));
        bool stop = false;
        if (ReadFile(m_output.Get(), chunk.data(), want, nullptr, &overlapped)) {
            stop = m_stopping.load();
        } else {
            if (GetLastError() != ERROR_IO_PENDING)
                break;  // the child's end is gone
            HANDLE events[] = {m_stopReader.Get(), readDone.Get()};
            stop = WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1;
            if (stop)
                CancelIoEx(m_output.Get(), &overlapped);
        }
        // After a cancel this waits for the read to finish; what it read
        // before the cancel is still kept.
        DWORD got = 0;
        bool read = GetOverlappedResult(m_output.Get(), &overlapped, &got, TRUE);
        if (got > 0) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_buffer.append(chunk, 0, got);
            }
            // One wake for every line of the read; the taker does not wait
            // on the lock the reader holds.
            m_arrived.notify_all();
        }
        if (stop || !read)
            break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_readerWaits = false;
    m_arrived.notify_all();
}

EWrite CChannel::Write(std::string_view bytes, Milliseconds timeout)
{
    if (!m_input)
        return EWrite::Closed;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        // WriteFile resets the event as the write begins; a write the pipe
        // has room for completes at once, with no wait.
        OVERLAPPED overlapped = {};
        overlapped.hEvent = m_writeDone.Get();
        DWORD size = static_cast<DWORD>(std::min<size_t>(bytes.size(), kPipeBuffer));
        bool timedOut = false;
        if (!WriteFile(m_input.Get(), bytes.data(), size, nullptr, &overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING)
                return EWrite::Closed;
            auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
            timedOut = WaitForSingleObject(m_writeDone.Get(), WaitMilliseconds(left)) != WAIT_OBJECT_0;
            if (timedOut)
                CancelIoEx(m_input.Get(), &overlapped);
        }
        DWORD written = 0;
        bool done = GetOverlappedResult(m_input.Get(), &overlapped, &written, TRUE);
        if (timedOut && !done)
            return EWrite::Timeout;
        if (!done)
            return EWrite::Closed;
        bytes.remove_prefix(written);
    }
    return EWrite::Written;
}

ERead CChannel::ReadLine(std::string *line, Milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only what arrived since the last look is searched.
    auto findFeed = [&]() {
        size_t feed = m_buffer.find('\n', m_searched);
        m_searched = feed == std::string::npos ? m_buffer.size() : feed;
        return feed;
    };
    auto full = [&]() { return m_buffer.size() - m_taken >= m_mostHeld; };
    size_t feed = findFeed();
    if (feed == std::string::npos && !m_ended && !full()) {
        // A line already there is taken without reading the clock.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            if (m_arrived.wait_until(lock, deadline) == std::cv_status::timeout &&
                (feed = findFeed()) == std::string::npos && !m_ended && !full())
                return ERead::Timeout;
        } while ((feed = findFeed()) == std::string::npos && !m_ended && !full());
    }
    if (feed == std::string::npos && full())
        return ERead::Overlong;
    if (feed == std::string::npos && m_buffer.size() == m_taken)
        return ERead::Closed;
    size_t end = feed == std::string::npos ? m_buffer.size() : feed;
    line->assign(m_buffer, m_taken, end - m_taken);
    m_taken = std::min(end + 1, m_buffer.size());
    m_searched = m_taken;
    Compact();
    if (m_readerWaits) {
        m_readerWaits = false;
        SetEvent(m_roomMade.Get());
    }
    return ERead::Line;
}

void CChannel::Compact()
{
    if (m_taken == m_buffer.size()) {
        m_buffer.clear();
    } else if (m_taken > m_buffer.size() / 2) {
        m_buffer.erase(0, m_taken);
    } else {
        return;
    }
    m_searched -= m_taken;
    m_taken = 0;
}

size_t CChannel::Held()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buffer.size() - m_taken;
}

void CChannel::CloseInput()
{
    m_input.Reset();
}

void CChannel::StopReader()
{
    if (!m_reader)
        return;
    m_stopping = true;
    SetEvent(m_stopReader.Get());
    WaitForSingleObject(m_reader.Get(), INFINITE);
    m_reader.Reset();
}

void CChannel::CloseOutput()
{
    StopReader();
    m_output.Reset();
    m_roomMade.Reset();
}

void CChannel::CloseOutputWhenDrained()
{
    StopReader();
    if (m_output)
        TakeWhatIsWaiting();
    CloseOutput();
}

void CChannel::TakeWhatIsWaiting()
{
    CHandle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::string chunk(kReadChunk, '\0');
    for (DWORD waiting = 0; readDone; waiting = 0) {
        // Bytes the pipe holds make a read complete at once.
        if (!PeekNamedPipe(m_output.Get(), nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0)
            return;
        size_t room;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            room = m_mostHeld - std::min(m_mostHeld, m_buffer.size() - m_taken);
        }
        if (room == 0)
            return;
        OVERLAPPED overlapped = {};
        overlapped.hEvent = readDone.Get();
        DWORD want = static_cast<DWORD>(std::min<size_t>({room, waiting, kReadChunk}));
        DWORD got = 0;
        if ((!ReadFile(m_output.Get(), chunk.data(), want, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) ||
            !GetOverlappedResult(m_output.Get(), &overlapped, &got, TRUE) || got == 0)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_buffer.append(chunk, 0, got);
        }
        m_arrived.notify_all();
    }
}

}  // namespace ScanHost
