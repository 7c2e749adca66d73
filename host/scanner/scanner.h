// The scanner: scans modules through a pool of scan servers and gives back
// one entry per module, whatever the plug-ins do. Each module goes to the
// server of its own machine (x86 or x64); a module for any other machine, or
// one whose file alone decides its outcome, is never loaded. A crash, hang,
// dialog or exit costs only the module in flight: its server is ended and a
// fresh one takes the next module. A failure in a server that had served
// other modules first is tried once more in a fresh server, so that damage
// one plug-in leaves behind is never recorded against the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/model/entries.h"
#include "host/server/scanserver.h"

namespace ScanHost {

// The scan server of each platform.
struct CServerPaths {
    std::wstring x86;  // RavoZazora-x86.exe, which loads 32-bit modules
    std::wstring x64;  // RavoZazora-x64.exe, which loads 64-bit modules
    const std::wstring &For(EPlatform platform) const { return platform == EPlatform::X64 ? x64 : x86; }
};

struct CScanOptions {
    // A platform whose server is not given (an empty path), or cannot be
    // started, leaves its modules unscanned; the others are scanned all the
    // same. A platform none of the modules needs never starts a server.
    CServerPaths servers;
    // Folder for crash dumps, shared by every server; none when empty.
    std::wstring dumpFolder;
    // Host window the servers' status windows are placed by (an HWND's
    // value); 0 for none.
    uintptr_t referenceWindow = 0;
    // Silence from a server that counts as a hang.
    std::chrono::milliseconds timeout{30000};
    // How long one request may take, however much the server writes
    // meanwhile; past it the plug-in counts as hung. Each of a shell's
    // plug-ins is a request of its own.
    std::chrono::milliseconds requestLimit{300000};
    // What a server may write for one request before the plug-in counts as
    // hung.
    size_t mostLinesPerRequest = kMostLinesPerRequest;
    size_t mostBytesPerRequest = kMostBytesPerRequest;
    // How long a new server may take to become ready.
    std::chrono::milliseconds startLimit{30000};
    // Servers side by side, of both platforms together: each platform gets a
    // share in proportion to its modules (at least one while there are
    // enough), and a server whose platform has nothing left takes over
    // another platform's modules. 0 means one per processor.
    unsigned jobs = 0;
    // Modules one server scans before a fresh one replaces it; 0 means no limit.
    unsigned modulesPerServer = 200;
    // Windows the plug-in shows while it is scanned are recorded and closed
    // as a user would close them, and the scan goes on; otherwise a window
    // that is up when the server falls silent makes the outcome dialog.
    bool dismissDialogs = false;
};

// What decided a module's entry: a server that loaded it, or its file alone
// (a module for no server's machine, or no Windows module at all).
enum class EDecidedBy { Server, File };

// Progress, called from the scanner's worker threads one call at a time.
struct CScanCallbacks {
    // A module's scan begins (index into the list given to Scan).
    std::function<void(size_t index, const std::string &path)> started;
    // A module's scan ended with this entry.
    std::function<void(size_t index, const CModuleEntry &entry, EDecidedBy by)> finished;
};

// The modules of one platform that were left unscanned because its server
// could not be started, and why.
struct CUnscanned {
    EPlatform platform = EPlatform::X86;
    // "the x64 scan server is missing: C:\...\RavoZazora-x64.exe", "the x86
    // scan server cannot be started: CreateProcessW failed: ..."
    std::string reason;
    std::vector<size_t> modules;  // indexes into the list given to Scan, in order
};

// A scan's stop, pressed from any thread: once it is pressed no module
// starts, a shell starts none of its further plug-ins, and every server in
// flight is ended at once; the modules it ends count as not scanned.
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

class CScanner {
public:
    // Scans under cancel when given (which must outlive the scanner), under
    // one of its own otherwise.
    explicit CScanner(CScanOptions options, CCancel *cancel = nullptr);

    // Scans every module in the list (each entry's path, size and modified
    // are filled in; the rest is overwritten in place). Returns, for each
    // platform whose server could not be started, the modules it left
    // unscanned; empty when every module was scanned. Modules not scanned,
    // those and the ones a cancel kept from starting or ended, keep an empty
    // scanned time and are never reported finished.
    std::vector<CUnscanned> Scan(std::vector<CModuleEntry> *modules, const CScanCallbacks &callbacks);

    // Stops a running Scan as CCancel::Cancel does. Safe from any thread.
    void Cancel() { m_cancel->Cancel(); }

private:
    CScanOptions m_options;
    CCancel m_ownCancel;
    CCancel *m_cancel;
};

}  // namespace ScanHost
