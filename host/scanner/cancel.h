// A scan's stop, pressed from any thread: once it is pressed no module
// starts, a shell starts none of its further plug-ins, and every server in
// flight is ended at once; the modules it ends count as not scanned. The
// same stop for one module in flight, by its path: a skip ends the servers
// scanning that module at once, and the module counts as skipped while the
// scan goes on.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace ScanHost {

class CScanServer;

// Safe from any thread. The servers placed under it are the callers'; it
// ends them, and never outlives its hold on one (Leave). Each caller that
// scans (a worker) names itself by an owner, any address of its own.
class CCancel {
public:
    void Cancel();
    bool Cancelled() const { return m_cancelled; }
    // Places a running server of owner under the cancel until Leave: ended
    // at once when the cancel is pressed, now or later, or when the module
    // owner scans is skipped. Returns false, with the server ended, when the
    // cancel already was pressed; a server of a module already skipped is
    // ended and placed all the same.
    bool Enter(CScanServer *server, const void *owner);
    void Leave(CScanServer *server);

    // Owner scans the module at path (UTF-8) until EndModule, which says
    // whether it was skipped meanwhile. An owner scans one module at a time.
    void BeginModule(const void *owner, const std::string &path);
    bool EndModule(const void *owner);
    // Whether the module owner scans was skipped.
    bool Skipped(const void *owner);
    // Skips the module at path (letter case ignored) that is in flight: its
    // servers are ended at once, and every one its owner places later.
    // Returns false, and does nothing, when no module of that path is in
    // flight or it was skipped already.
    bool Skip(const std::string &path);

    // Released for the next run; never while a run uses it.
    void Reset() { m_cancelled = false; }

private:
    struct CServer {
        CScanServer *server;
        const void *owner;
    };
    struct CModule {
        const void *owner;
        std::string path;
        bool skipped = false;
    };
    CModule *ModuleOf(const void *owner);

    std::mutex m_mutex;  // guards the lists, and keeps the servers alive while they are ended
    std::atomic<bool> m_cancelled{false};
    std::vector<CServer> m_servers;
    std::vector<CModule> m_modules;  // in flight
};

}  // namespace ScanHost
