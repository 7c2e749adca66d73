// The two pipes between the host and one child: requests go down the input
// pipe, and a reader thread drains what the child writes to the output pipe
// as it arrives, so nothing is lost when the child ends mid-line. The channel
// holds at most a bounded number of bytes not yet taken: past that the reader
// waits until lines are taken, and the child's writes wait on the host, so no
// child can make the host allocate without bound. Reads and writes take
// deadlines, so a child that stops writing or stops reading never holds the
// host. The CChannel owns both pipes and the thread; one thread drives it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "host/base/error.h"
#include "host/base/handle.h"

namespace ScanHost {

using Milliseconds = std::chrono::milliseconds;

enum class ERead {
    Line,     // a line was taken
    Closed,   // the output ended and every line has been taken
    Timeout,  // no whole line arrived in time
    Overlong, // the next line is longer than the channel holds: it can never
              // be taken, and nothing after it; end the child
};

enum class EWrite {
    Written,  // every byte is in the pipe
    Closed,   // the child's end is gone (it ended) or the input was closed
    Timeout,  // the child did not take the bytes in time; part of them may be in the pipe
};

class CChannel {
public:
    // Bytes the channel holds by default before its reader waits: far more
    // than the longest line a scan server writes.
    static constexpr size_t kMostHeld = 1 << 20;

    // mostHeld: bytes not yet taken past which the reader stops draining the
    // pipe; also the longest line that can be taken.
    explicit CChannel(size_t mostHeld = kMostHeld) : m_mostHeld(mostHeld) {}
    // Closes both pipes and stops the reader; never waits on the child.
    ~CChannel();
    CChannel(const CChannel &) = delete;
    CChannel &operator=(const CChannel &) = delete;

    // Creates both pipes and starts the reader. Returns false with the
    // failed step in *error when this channel is already open or a step
    // fails; nothing is left open then.
    bool Open(CError *error);

    // The child's ends: it reads its input from ChildInput and writes to
    // ChildOutput. Neither is inheritable; hand them to the child's launch,
    // then call CloseChildEnds.
    void *ChildInput() const { return m_childInput.Get(); }
    void *ChildOutput() const { return m_childOutput.Get(); }
    // Closes this process's copies of the child's ends once the child has
    // them (or failed to start), so that each pipe reports its end as soon
    // as the child lets go of it.
    void CloseChildEnds();

    // Writes bytes to the input pipe, waiting at most timeout for the child
    // to make room. After Timeout the input is out of step: end the child.
    EWrite Write(std::string_view bytes, Milliseconds timeout);

    // Takes the next line of output, without its line feed, into *line. A
    // last line that the output ends without a line feed is a line too.
    // Returns Overlong once the channel is full and holds no line feed.
    ERead ReadLine(std::string *line, Milliseconds timeout);
    // Bytes arrived and not yet taken; never more than mostHeld.
    size_t Held();

    // Closes the input pipe: the child's next read fails.
    void CloseInput();
    // Stops listening: the reader stops and the output pipe closes, so the
    // child's writes fail from then on. What arrived before stays readable.
    void CloseOutput();
    // The same once the bytes already in the output pipe are taken in (as
    // far as the channel holds them): for a child that has ended while a
    // process it started still holds the pipe's other end, so that the
    // child's last lines stay readable and the output then reads as closed.
    void CloseOutputWhenDrained();

private:
    static unsigned long __stdcall ReaderThread(void *self);
    void Drain();
    // Stops the reader and waits for it; what it read is kept.
    void StopReader();
    // Takes in what the output pipe holds now, with no reader running.
    void TakeWhatIsWaiting();
    // Bytes the reader may add now; 0 (and the reader marked waiting) when
    // the channel is full.
    size_t Room();
    // Drops the bytes taken once they are most of the buffer, so that each
    // byte is moved a bounded number of times.
    void Compact();

    CHandle m_input;        // host's end of the input pipe (overlapped)
    CHandle m_output;       // host's end of the output pipe (overlapped); the reader's
    CHandle m_childInput;
    CHandle m_childOutput;
    CHandle m_writeDone;    // event of the write in progress
    CHandle m_stopReader;   // event that tells the reader to stop
    std::atomic<bool> m_stopping{false};  // set with m_stopReader, for a reader that does not wait
    CHandle m_roomMade;     // auto-reset event: a full channel had a line taken
    CHandle m_reader;
    const size_t m_mostHeld;

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    // m_buffer from m_taken on has arrived and is not taken yet; from
    // m_taken to m_searched it holds no line feed.
    std::string m_buffer;
    size_t m_taken = 0;
    size_t m_searched = 0;
    bool m_readerWaits = false;  // the reader waits on m_roomMade
    bool m_ended = true;         // no reader runs: nothing more arrives
};

}  // namespace ScanHost
