// The servers' crash dumps as files of a folder: which names are dumps, the
// dumps a folder holds, and the clearing of those no entry needs. Only files
// named as the servers name their dumps are ever removed; what a dump holds
// is read by host/minidump/minidump.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ScanHost {

// A dump file of a folder with its creation time (100 ns units since 1601).
struct CListedDump {
    std::wstring path;
    uint64_t created;
};

// The files directly in folder whose names end in the dump extension, in the
// folder's order; none when the folder cannot be listed.
std::vector<CListedDump> ListDumps(const std::wstring &folder);

// Whether name, a file name without folders, is one a server gives its crash
// dump, letter case and all: "RavoZazora-x86-2026-12-13-10-48-02.mdmp", or
// with "-2", "-3", ... before the extension (see protocol.h), the platform
// x86 or x64 and every part of the time within its range.
bool IsServerDumpName(std::wstring_view name);

// Removes the files directly in folder that are named as server dumps
// (IsServerDumpName) and that are none of referred (full paths or paths
// relative to the current folder, compared ignoring letter case). Subfolders,
// other files and referred dumps are left as they are, and so is a dump that
// cannot be removed (open in another program, read-only): nothing depends on
// it, and a later clearing takes it. Returns the full paths of the dumps
// removed; none when the folder cannot be listed.
std::vector<std::wstring> ClearUnreferredDumps(const std::wstring &folder, const std::vector<std::wstring> &referred);

}  // namespace ScanHost
