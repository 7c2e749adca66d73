// A scan's stop, pressed from any thread: once it is pressed no module
// starts, a shell starts none of its further plug-ins, and every server in
// flight is ended at once; the modules it ends count as not scanned.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace ScanHost {

class CScanServer;

// Safe from any thread. The servers placed under it are the callers'; it
// ends them, and never outlives its hold on one (Leave).
class CCancel {
public:
    void Cancel();
    bool Cancelled() const { return m_cancelled; }
    // Places a running server under the cancel until Leave: ended at once
    // when the cancel is pressed, now or later. Returns false, with the
    // server ended, when it already was.
    bool Enter(CScanServer *server);
    void Leave(CScanServer *server);
    // Released for the next run; never while a run uses it.
    void Reset() { m_cancelled = false; }

private:
    std::mutex m_mutex;  // guards m_servers, and keeps them alive while they are ended
    std::atomic<bool> m_cancelled{false};
    std::vector<CScanServer *> m_servers;
};

}  // namespace ScanHost
