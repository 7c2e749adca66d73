// A file's fingerprint: its size and last-write time, which tell a changed
// module file from an unchanged one. Every reader makes it the same way, from
// attributes or from a folder listing alike, so that the catalogue's text of
// an unchanged file never changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ScanHost {

// What tells a changed file from an unchanged one.
struct CFingerprint {
    uint64_t size = 0;
    std::string modified;  // last-write time with the fraction
};

// The fingerprint of a file of size bytes last written at fileTime (100 ns
// since 1601, as a FILETIME or a folder listing's LastWriteTime holds it).
CFingerprint MakeFingerprint(uint64_t size, uint64_t fileTime);

// The fingerprint of the file at path, read from its attributes without
// opening it. Nothing when they cannot be read (the file does not exist, say).
std::optional<CFingerprint> ReadFingerprint(const std::wstring &path);

}  // namespace ScanHost
