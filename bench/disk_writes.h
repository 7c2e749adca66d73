// The bytes this process has written to files, for the benchmarks. Where the
// system keeps the process's I/O counters they are used (they count every
// write, pipes included); Wine keeps none and reports zeros, so there the
// bytes that this program's own code hands to WriteFile for disk files are
// counted instead, by routing the program's import of WriteFile through a
// counter. Writes made inside other DLLs (the C run time's, say) are not
// counted then. Call StartCountingDiskWrites once, before any thread writes.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace DiskWrites {

inline std::atomic<uint64_t> g_counted{0};
inline decltype(&WriteFile) g_writeFile = nullptr;

inline BOOL WINAPI CountingWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    BOOL ok = g_writeFile(file, data, size, written, overlapped);
    if (ok && GetFileType(file) == FILE_TYPE_DISK)
        g_counted += written && !overlapped ? *written : size;
    return ok;
}

// Whether the system keeps I/O counters for this process: a process that
// has run has read its own files at least.
inline bool SystemCounts(uint64_t *bytes)
{
    IO_COUNTERS counters{};
    if (!GetProcessIoCounters(GetCurrentProcess(), &counters) ||
        (counters.ReadOperationCount == 0 && counters.WriteOperationCount == 0 && counters.OtherOperationCount == 0))
        return false;
    *bytes = counters.WriteTransferCount;
    return true;
}

// Puts the counter in the slot of this program's import of WriteFile from
// kernel32. Returns false when the import is not found.
inline bool RouteWriteFile()
{
    auto base = reinterpret_cast<uint8_t *>(GetModuleHandleW(nullptr));
    auto dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!imports.VirtualAddress)
        return false;
    for (auto descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         descriptor->Name; ++descriptor) {
        if (_stricmp(reinterpret_cast<const char *>(base + descriptor->Name), "kernel32.dll") != 0 ||
            !descriptor->OriginalFirstThunk)
            continue;
        auto names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + descriptor->OriginalFirstThunk);
        auto slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char *>(byName->Name), "WriteFile") != 0)
                continue;
            DWORD protection;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection))
                return false;
            g_writeFile = reinterpret_cast<decltype(&WriteFile)>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(&CountingWriteFile);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}

// How the bytes are counted, for the benchmark's labels; empty when they
// cannot be.
inline const char *&How()
{
    static const char *how = "";
    return how;
}

inline void StartCountingDiskWrites()
{
    uint64_t bytes;
    if (SystemCounts(&bytes))
        How() = "the process's I/O counters, every write";
    else if (RouteWriteFile())
        How() = "bytes given to WriteFile for disk files, counted in the process (Wine keeps no I/O counters)";
}

// The bytes written so far, as How says.
inline uint64_t WrittenBytes()
{
    uint64_t bytes = 0;
    if (g_writeFile)
        return g_counted;
    SystemCounts(&bytes);
    return bytes;
}

}  // namespace DiskWrites
