// What the headers of a Portable Executable file say, read without loading
// it: the machine, which plug-in entry points it exports, and the DLLs it
// imports. The bytes are untrusted: every offset, size and count is checked
// against them before use, and nothing outside them is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/file/mappedfile.h"

namespace ScanHost {

// The machines the scanner tells apart. Arm64EC is code for ARM64 that calls
// x64 code: its header says x64 (or, in an object, ARM64EC itself), and the
// hybrid metadata its load configuration points to tells it apart.
enum class EMachine { X86, X64, Arm64, Arm64EC, Arm, Ia64, Other };

// Whether the export directory names a format's plug-in entry point.
enum class EEntryExport {
    Exported,     // one of its names is exported (a forward counts)
    NotExported,  // the export directory is whole and names neither, or there is none
    Unknown,      // the export directory cannot be read, or claims more names than are read
};

struct CPeImage {
    uint16_t machineCode = 0;  // IMAGE_FILE_HEADER.Machine
    EMachine machine = EMachine::Other;  // from machineCode and, for x64, the load configuration
    bool dll = false;
    EEntryExport entry = EEntryExport::Unknown;         // VST 2: VSTPluginMain or main
    EEntryExport factoryEntry = EEntryExport::Unknown;  // VST 3: GetPluginFactory
    EEntryExport clapEntry = EEntryExport::Unknown;     // CLAP: clap_entry
    // The DLL names of the import directory, as the file spells them, in its
    // order. Delay-loaded imports are not among them: the loader needs them
    // only when they are first called.
    std::vector<std::string> imports;
    bool importsRead = false;  // false when the import directory cannot be read
};

enum class EPeFile { Image, NotAnImage, Unreadable };

// Reads the headers from bytes, in time bounded by their size: at most 96
// sections (the loader refuses more) and 65,536 export names (the directory
// of a module that claims more is Unknown). NotAnImage with the reason in
// *why ("no MZ signature", "a section reaches beyond the end of the file",
// ...) when the bytes are no whole PE image; an image whose export or import
// directory cannot be read is still an image (see entry and importsRead).
// Unreadable, with the system's reason in *why, when reading the bytes
// faulted (a mapped file whose storage failed).
EPeFile ReadPeImage(CByteView bytes, CPeImage *image, std::string *why);

// Reads the file at path as ReadPeImage does. Unreadable (with the system's
// reason in *why) when the file cannot be opened or read.
EPeFile ReadPeFile(const std::wstring &path, CPeImage *image, std::string *why);

// The machine's name: "x86", "x64", "ARM64", "ARM64EC", "ARM", "IA-64", or
// "machine 0x01C4".
std::string MachineName(uint16_t machineCode);
// The name of the image's machine, ARM64EC for an x64 header over ARM64EC code.
std::string MachineName(const CPeImage &image);

}  // namespace ScanHost
