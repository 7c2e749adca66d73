// The windows a scan server shows besides its status window: what a hung
// plug-in is waiting on when it put up a dialog, and the closer that puts
// such windows away as a user would. Titles and texts are always those the
// system keeps for the windows; the plug-in is never asked, and nothing
// waits on the plug-in's threads (every close is posted).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/model/entries.h"

namespace ScanHost {

// One visible top-level window: its handle's value, which tells it from
// every other window while it is up, its title and the texts of its static
// controls (where a message box keeps its text), UTF-8.
struct CShownWindow {
    uintptr_t handle = 0;
    std::string title;
    std::vector<std::string> texts;
};

// The visible top-level windows of the process, in the system's z order,
// leaving out the server's status window and those whose handles are in
// except.
std::vector<CShownWindow> WindowsOfProcess(uint32_t processId, const std::vector<uintptr_t> &except = {});

// The handles of windows.
std::vector<uintptr_t> HandlesOf(const std::vector<CShownWindow> &windows);

// One line for a message: "\"title\": text text".
std::string DescribeWindow(const CShownWindow &window);

// The window as a catalogue lists it: its title, and its texts one a line.
CDialog DialogOf(const CShownWindow &window);

// Closes the windows one process shows, one look at a time: a new window is
// recorded at first sight (and read again at every look while it is up) and
// from the next look on asked to close as a user would (its Cancel button,
// else a No button, else its close button, else its only button, else
// WM_CLOSE); one still up later gets the next of those, and after the last
// it is left alone. Only so many windows are taken on (a plug-in nagging in
// a loop): later ones are left, and so are the windows it was told were up
// before (they belong to an earlier request). Used from one thread.
class CWindowCloser {
public:
    // Windows taken on at the most, closed or not.
    static const size_t kMostWindows = 16;
    // The least time between two tries on one window.
    static constexpr std::chrono::milliseconds kRetryInterval{400};

    // earlier: the handles of windows up before, which are never taken on.
    explicit CWindowCloser(uint32_t processId, std::vector<uintptr_t> earlier = {});
    ~CWindowCloser();
    CWindowCloser(const CWindowCloser &) = delete;
    CWindowCloser &operator=(const CWindowCloser &) = delete;

    // Takes one look at the process's windows. Returns how many of the
    // windows it asked to close were gone at this look.
    size_t Look();

    // Takes a last look that only sees which of the windows asked to close
    // are gone, closing nothing and taking on nothing new: for the end of a
    // watch, when the plug-in went on the moment its window closed.
    size_t Settle();
    // The windows taken on that are still up and not given up on: the
    // scan is still busy with them.
    size_t Pending() const;

    // The windows that went after being asked, in the order they went.
    const std::vector<CDialog> &Closed() const { return m_closed; }
    // The windows still up that were given up on (every way tried).
    size_t Refusing() const;

private:
    // Marks the windows asked to close that are not among found as gone.
    template <typename Found>
    size_t MarkGone(const Found &found);

    struct CState;
    std::unique_ptr<CState> m_state;
    std::vector<CDialog> m_closed;
};

// A CWindowCloser that looks every interval, from construction to Stop, when
// the thread that waits for the server's answer asks it to: what a scan runs
// while a request is in flight, with no thread of its own. Its first look is
// one interval after construction, so a plug-in that answers sooner costs no
// look at all. Used from one thread.
class CWindowWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Leaves alone the windows whose handles are in earlier.
    CWindowWatch(uint32_t processId, std::chrono::milliseconds interval, std::vector<uintptr_t> earlier = {});
    ~CWindowWatch();
    CWindowWatch(const CWindowWatch &) = delete;
    CWindowWatch &operator=(const CWindowWatch &) = delete;

    // When the next look is due; time_point::max() once stopped.
    Clock::time_point NextLook() const { return m_next; }
    // Takes a look when it is due, and sets the next one an interval later.
    void LookIfDue();

    // Whether a window was seen gone, after being asked to close, within
    // the last span.
    bool ClosedWithin(std::chrono::milliseconds span) const;
    // Whether a window the watch took on is still up and not given up on
    // (at its last look).
    bool Busy() const { return m_busy; }
    // Ends the watch and gives what was closed; later calls give an empty
    // list.
    std::vector<CDialog> Stop();

private:
    CWindowCloser m_closer;
    const std::chrono::milliseconds m_interval;
    Clock::time_point m_next;
    std::optional<Clock::time_point> m_lastClosed;
    bool m_busy = false;
};

}  // namespace ScanHost
