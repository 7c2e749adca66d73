// Fingerprints from a file's attributes.
#include "host/base/fingerprint.h"

#include <windows.h>

#include "host/base/clock.h"
#include "host/base/path.h"

namespace ScanHost {

CFingerprint MakeFingerprint(uint64_t size, uint64_t fileTime)
{
    return CFingerprint{size, FormatUtcTime(fileTime, true)};
}

// Attributes are read through the full, extended-length form of path, so a relative path and one
// beyond MAX_PATH both resolve; any failure gives nullopt, with the reason left in the thread's
// last error.
std::optional<CFingerprint> ReadFingerprint(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(ExtendedPath(FullPath(path)).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    // Size and last-write time each arrive as two 32-bit halves, passed high part first; the time
    // goes on to MakeFingerprint, so this reader and a folder listing produce the same text.
    return MakeFingerprint(FileTimeValue(data.nFileSizeHigh, data.nFileSizeLow),
                           FileTimeValue(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime));
}

}  // namespace ScanHost
