// What a test needs to know of a DLL's image to check a place in it: the size
// the loader maps and where an exported function lies, both read without
// running any of the DLL's code (zero or nothing when the file does not say);
// and a copy of a DLL made into one for another machine.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ModuleImage {

// SizeOfImage from the file's optional header; 0 when the file is no PE image.
inline uint64_t SizeOfImage(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS nt{};
    DWORD got = 0;
    bool read = ReadFile(file, &dos, sizeof dos, &got, nullptr) && got == sizeof dos &&
                dos.e_magic == IMAGE_DOS_SIGNATURE &&
                SetFilePointer(file, dos.e_lfanew, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
                ReadFile(file, &nt, sizeof nt, &got, nullptr) && got == sizeof nt &&
                nt.Signature == IMAGE_NT_SIGNATURE;
    CloseHandle(file);
    return read ? nt.OptionalHeader.SizeOfImage : 0;
}

// The offset of the export from the image's base, from the DLL mapped as an
// image without its start-up code or imports; nothing when it has no such
// export.
inline std::optional<uint64_t> ExportOffset(const std::wstring &path, const char *name)
{
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (!module)
        return std::nullopt;
    FARPROC function = GetProcAddress(module, name);
    std::optional<uint64_t> offset;
    if (function)
        offset = reinterpret_cast<uintptr_t>(function) - reinterpret_cast<uintptr_t>(module);
    FreeLibrary(module);
    return offset;
}

// Writes code into the machine field of the PE file at path, so that the
// file claims to be a module for that machine (IMAGE_FILE_MACHINE_ARM64,
// say). False when it is no PE file or cannot be written.
inline bool SetMachine(const std::wstring &path, uint16_t code)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    IMAGE_DOS_HEADER dos{};
    DWORD signature = 0;
    DWORD done = 0;
    bool ok = ReadFile(file, &dos, sizeof dos, &done, nullptr) && done == sizeof dos &&
              dos.e_magic == IMAGE_DOS_SIGNATURE &&
              SetFilePointer(file, dos.e_lfanew, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
              ReadFile(file, &signature, sizeof signature, &done, nullptr) && done == sizeof signature &&
              signature == IMAGE_NT_SIGNATURE &&
              WriteFile(file, &code, sizeof code, &done, nullptr) && done == sizeof code;
    CloseHandle(file);
    return ok;
}

}  // namespace ModuleImage
