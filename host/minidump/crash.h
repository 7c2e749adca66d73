// What a crash dump tells of its crash, in words for a scan's entry: the
// exception by name and the module the faulting address lies in. Works on a
// dump as host/minidump/minidump.h read it, so nothing here touches a file.
#pragma once

#include <string>
#include <vector>

#include "host/minidump/minidump.h"

namespace ScanHost {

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

}  // namespace ScanHost
