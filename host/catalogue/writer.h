// The catalogue written behind the scan: finished entries go to the
// catalogue on a thread of the writer's own, so that no server waits for the
// disk, and a write that fails is tried again while the scan goes on, so
// that no result is lost to a catalogue that is busy for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/catalogue/store.h"
#include "host/model/entries.h"

namespace ScanHost {

// Entries that arrive while a write is under way go out together in the next
// one: an entry is in the catalogue's journal a write's time after its module
// finished.
//
// A write that fails does not end the scan: the entries stay in memory (and
// in the journal as far as it took them) and the catalogue is tried again,
// the pause doubling from kFirstPause to kLongestPause, for as long as the
// scan goes on; at the end, until the window has passed since writing first
// failed. The warning callback hears once when writing starts failing, and
// once when it works again, on the writer's thread (or Finish's caller's).
//
// The writer's thread starts with it (the constructor throws
// std::system_error when it cannot) and ends in Finish or the destructor; the
// catalogue is the caller's and outlives the writer.
class CCatalogueWriter {
public:
    CCatalogueWriter(CCatalogue &catalogue, std::chrono::milliseconds window,
                     std::function<void(const std::string &)> warn);
    ~CCatalogueWriter();  // as Finish, its result dropped
    CCatalogueWriter(const CCatalogueWriter &) = delete;
    CCatalogueWriter &operator=(const CCatalogueWriter &) = delete;

    // Puts the entry in place of the one with its path. Safe from any thread.
    void Put(const CModuleEntry &entry);
    // Removes the entries of these paths. Safe from any thread.
    void Drop(const std::vector<std::string> &paths);

    // Writes what is still pending, stops the thread and folds the journal
    // into the document, trying again as long as the window allows. Returns
    // false with the reason in *error when the catalogue still cannot be
    // written.
    bool Finish(std::string *error);

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstPause{50};
    static constexpr std::chrono::milliseconds kLongestPause{5000};

    // The thread: writes whatever arrives, and tries again when it is due.
    void Run();
    // Writes one batch; false with the reason when the catalogue took it
    // only partly or not at all.
    bool WriteBatch(const std::vector<CModuleEntry> &batch, const std::vector<std::string> &dropped, bool retry,
                    std::string *error);
    // Follows how the last write went, warning when that changes; retried
    // says whether it was a try again, which lengthens the pause.
    void Note(bool written, bool retried, const std::string &error);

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

}  // namespace ScanHost
