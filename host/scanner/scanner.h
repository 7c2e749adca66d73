// The scanner: scans modules through a pool of scan servers and gives back
// one entry per module, whatever the plug-ins do. Each module goes to the
// server of its own machine (x86 or x64); a module for any other machine, or
// one whose file alone decides its outcome, is never loaded. A crash, hang,
// dialog or exit costs only the module in flight: its server is ended and a
// fresh one takes the next module. The pool holds a queue per platform and
// shares its workers (host/scanner/worker.h) between them. A module sent to
// a server can be skipped by its path while it is in flight (CCancel::Skip):
// it is in flight from before its started callback until its scan ends,
// and then finishes with the outcome skipped.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/model/entries.h"
#include "host/model/platform.h"
#include "host/scanner/cancel.h"
#include "host/scanner/options.h"

namespace ScanHost {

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
