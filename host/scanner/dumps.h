// Crash dumps as the scan sees them: which dumps in the servers' folder are
// new, which server process wrote one, what to say of the crash it records
// (its exception, and the module the faulting address lies in), and which of
// them no entry needs any more. The files themselves are read by
// host/minidump, which trusts none of them; only files named as the servers
// name their dumps are ever removed.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/minidump/minidump.h"
#include "host/model/entries.h"

namespace ScanHost {

// The dumps of one folder that the scan has seen. Safe from several threads.
class CDumpFolder {
public:
    // Remembers the dumps already in folder (none when folder is empty), so
    // that only dumps written later are ever claimed.
    explicit CDumpFolder(std::wstring folder);

    // The path of the new, finished dump written by the process, which is
    // then seen; empty when none appeared. A finished dump that does not say
    // which process wrote it is claimed only when it is the only such one.
    std::wstring Claim(uint32_t processId);

    // Whether the process may be writing a dump just now: a new dump that
    // says it is the process's, or one still being written (which nobody
    // else can open yet), appeared since since (a system time in 100 ns units).
    bool MayBeWriting(uint32_t processId, uint64_t since);

private:
    std::wstring m_folder;
    std::mutex m_mutex;
    std::set<std::wstring> m_seen;
};

// An exception by name: "access violation writing 0x00000000", "stack
// overflow", "abort" (the fatal application exit that the server's abort
// handler dumps), ...; "exception 0x%08X" for a code without one. Addresses
// have 8 hex digits for a 32-bit process, 16 otherwise.
std::string ExceptionName(const CDumpException &exception, bool is32Bit);

// Where an address lies among a dump's modules. module is empty when no
// module holds it.
struct CFaultPlace {
    std::string module;  // "Foo.dll+0x1A2B": the file name without folders and the offset from its base
    bool inMainModule = false;  // the module is the process's main module
    std::string phrase;  // "in Foo.dll+0x1A2B", "in the server" (main module), "at 0x12345678" (none)
};
CFaultPlace FindFaultPlace(const std::vector<CDumpModule> &modules, uint64_t address, bool is32Bit);

// What a crash dump tells of the crash, for the scan's entry: both texts are
// empty when the dump has no exception stream that fits the file.
// faultModule and the phrase are empty also for an abort, whose address is
// that of the server's abort handler rather than of the code that aborted.
struct CCrashDescription {
    std::string exception;    // ExceptionName
    std::string faultModule;  // CFaultPlace::module
    std::string text;         // "access violation writing 0x00000000 in Foo.dll+0x1A2B"
};
CCrashDescription DescribeCrash(const CDumpFile &dump);

// Whether name, a file name without folders, is one a server gives its crash
// dump, letter case and all: "RavoZazora-x86-2026-12-13-10-48-02.mdmp", or
// with "-2", "-3", ... before the extension (see protocol.h), the platform
// x86 or x64 and every part of the time within its range.
bool IsServerDumpName(std::wstring_view name);

// The dumps that the entries refer to: every module's and plug-in's failure
// dump, as they are written.
std::vector<std::wstring> ReferredDumps(const std::vector<CModuleEntry> &modules);

// Removes the files directly in folder that are named as server dumps
// (IsServerDumpName) and that are none of referred (full paths or paths
// relative to the current folder, compared ignoring letter case). Subfolders,
// other files and referred dumps are left as they are, and so is a dump that
// cannot be removed (open in another program, read-only): nothing depends on
// it, and a later clearing takes it. Returns the full paths of the dumps
// removed; none when the folder cannot be listed.
std::vector<std::wstring> ClearUnreferredDumps(const std::wstring &folder, const std::vector<std::wstring> &referred);

}  // namespace ScanHost
