// Mapping a file read-only.
#include "host/file/mappedfile.h"

#include <windows.h>

namespace ScanHost {

CMappedFile::~CMappedFile()
{
    if (m_bytes.data)
        UnmapViewOfFile(m_bytes.data);
    if (m_mapping)
        CloseHandle(m_mapping);
    if (m_file)
        CloseHandle(m_file);
}

bool CMappedFile::Open(const std::wstring &path, uint32_t *error)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    m_file = file;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        m_mapError = GetLastError();
        return true;
    }
    m_fileSize = static_cast<uint64_t>(size.QuadPart);
    if (m_fileSize == 0 || m_fileSize > SIZE_MAX) {
        m_mapError = m_fileSize == 0 ? 0 : ERROR_NOT_ENOUGH_MEMORY;
        return true;
    }
    m_mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void *view = m_mapping ? MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!view) {
        m_mapError = GetLastError();
        return true;
    }
    m_bytes = {static_cast<const uint8_t *>(view), m_fileSize};
    return true;
}

}  // namespace ScanHost
