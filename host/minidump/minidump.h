// The minidump reader: what a crash dump file says of the process it was
// written from (its id, its machine, the exception, the modules it had
// loaded). Dumps are untrusted files: every offset and length they claim is
// checked against the file's size before it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ScanHost {

// The exception a dump was written for: its code, the address of the
// faulting instruction and its parameters (at most 15, as the system keeps).
struct CDumpException {
    uint32_t code = 0;
    uint64_t address = 0;
    std::vector<uint64_t> parameters;
};

// A module of the dumped process: where it was mapped, and its path.
struct CDumpModule {
    uint64_t base = 0;
    uint64_t size = 0;
    std::wstring path;
    bool main = false;  // the process's main module: the first of the dump's list
};

// How a minidump file reads. Streams that are absent or do not fit the file
// leave their fields empty.
struct CDumpFile {
    bool opened = false;  // it could be opened for reading: nobody is still writing it
    std::optional<uint32_t> processId;  // the process it was written from, when it says
    bool is32Bit = false;               // the system-information stream says an x86 process
    std::optional<CDumpException> exception;
    // In the dump's order. Modules whose name does not fit the file are
    // left out; a list whose count does not fit its stream is read not at all.
    std::vector<CDumpModule> modules;
};

// Reads a minidump's process id, exception and module list.
CDumpFile ReadDumpFile(const std::wstring &path);

}  // namespace ScanHost
