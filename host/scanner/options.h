// What a scan through the pool of servers takes: the server of each platform,
// the dump folder, the limits on what a plug-in may do, the number of
// servers side by side. Plain values; the pool and its workers read them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/model/platform.h"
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

}  // namespace ScanHost
