// A PE image crafted to cost a header reader as much as it can: many section
// headers, all empty but the last, which holds an export directory of many
// names, none of them an entry point. Made by tests and benchmarks of the
// reader; nothing in it is meant to load.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace CraftedImage {

// An x86 DLL image of sections section headers and names export names,
// padded with zeros to at least size bytes.
inline std::string Build(uint16_t sections, uint32_t names, size_t size = 0)
{
    const uint32_t lfanew = 0x40;
    const uint32_t tableAt = lfanew + 4 + sizeof(IMAGE_FILE_HEADER) + sizeof(IMAGE_OPTIONAL_HEADER32);
    const uint32_t headersEnd = (tableAt + sections * uint32_t(sizeof(IMAGE_SECTION_HEADER)) + 0x1FF) & ~0x1FFu;
    const uint32_t dataRva = 0x10000000;
    const uint32_t namesRva = dataRva + sizeof(IMAGE_EXPORT_DIRECTORY);
    const uint32_t nameRva = namesRva + 4 * names;
    const uint32_t dataSize = (nameRva + 2 - dataRva + 0x1FF) & ~0x1FFu;
    std::string bytes(std::max<size_t>(headersEnd + dataSize, size), '\0');
    auto put = [&](size_t offset, const void *value, size_t length) { memcpy(&bytes[offset], value, length); };

    IMAGE_DOS_HEADER dos = {};
    dos.e_magic = IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = lfanew;
    put(0, &dos, sizeof dos);
    const DWORD signature = IMAGE_NT_SIGNATURE;
    put(lfanew, &signature, 4);
    IMAGE_FILE_HEADER file = {};
    file.Machine = IMAGE_FILE_MACHINE_I386;
    file.NumberOfSections = sections;
    file.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER32);
    file.Characteristics = IMAGE_FILE_DLL | IMAGE_FILE_EXECUTABLE_IMAGE;
    put(lfanew + 4, &file, sizeof file);
    IMAGE_OPTIONAL_HEADER32 optional = {};
    optional.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
    optional.SizeOfHeaders = headersEnd;
    optional.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT] = {dataRva, sizeof(IMAGE_EXPORT_DIRECTORY)};
    put(lfanew + 4 + sizeof file, &optional, sizeof optional);

    // Every section is empty but the last, which holds the rest of the file.
    for (uint32_t i = 0; i < sections; ++i) {
        IMAGE_SECTION_HEADER section = {};
        memcpy(section.Name, ".empty", 6);
        section.VirtualAddress = 0x1000 * (i + 1);
        if (i + 1 == sections) {
            section.VirtualAddress = dataRva;
            section.PointerToRawData = headersEnd;
            section.SizeOfRawData = static_cast<DWORD>(bytes.size() - headersEnd);
            section.Misc.VirtualSize = section.SizeOfRawData;
        }
        put(tableAt + i * sizeof section, &section, sizeof section);
    }
    // The export directory, its name table, every entry naming "x".
    IMAGE_EXPORT_DIRECTORY exports = {};
    exports.NumberOfNames = names;
    exports.AddressOfNames = namesRva;
    put(headersEnd, &exports, sizeof exports);
    for (uint32_t i = 0; i < names; ++i)
        put(headersEnd + (namesRva - dataRva) + 4 * i, &nameRva, 4);
    put(headersEnd + (nameRva - dataRva), "x", 2);
    return bytes;
}

}  // namespace CraftedImage
