// The keys the command line takes while a scan runs in a console: "s" skips
// the module in flight longest. Keys are read from the console's own input,
// whatever the standard handles are, by a thread of their own from the
// start of the watch to its end, with the console's mode put back after it;
// a program without a console reads none.
#pragma once

#include <functional>
#include <thread>

#include "host/base/handle.h"

namespace ScanHost::Cli {

// The key that skips, as the progress line names it.
const char kSkipKey = 's';

class CKeyWatch {
public:
    // onSkip is called on the watch's thread for each press of the skip key
    // ("s" or "S"), while the watch runs.
    explicit CKeyWatch(std::function<void()> onSkip);
    ~CKeyWatch();  // ends the watch and joins its thread
    CKeyWatch(const CKeyWatch &) = delete;
    CKeyWatch &operator=(const CKeyWatch &) = delete;

    // Whether keys are read: the program has a console whose input can be
    // read and the thread started.
    bool Watching() const { return m_thread.joinable(); }

private:
    void Watch();

    std::function<void()> m_onSkip;
    CHandle m_input;  // the console's input, CONIN$
    unsigned long m_mode = 0;  // its mode before the watch, put back after it
    CHandle m_stop;   // set when the watch ends
    std::thread m_thread;
};

}  // namespace ScanHost::Cli
