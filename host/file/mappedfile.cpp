// Mapping a file read-only.
#include "host/file/mappedfile.h"

#include <windows.h>

#include <utility>

namespace ScanHost {

bool CMappedFile::Open(const std::wstring &path, uint32_t *error)
{
    CHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        *error = GetLastError();
        return false;
    }
    m_file = std::move(file);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_file.Get(), &size)) {
        m_mapError = GetLastError();
        return true;
    }
    m_fileSize = static_cast<uint64_t>(size.QuadPart);
    if (m_fileSize == 0 || m_fileSize > SIZE_MAX) {
        m_mapError = m_fileSize == 0 ? 0 : ERROR_NOT_ENOUGH_MEMORY;
        return true;
    }
    m_mapping.Reset(CreateFileMappingW(m_file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    m_view.Reset(m_mapping ? MapViewOfFile(m_mapping.Get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
    if (!m_view) {
        m_mapError = GetLastError();
        return true;
    }
    m_bytes = {static_cast<const uint8_t *>(m_view.Get()), m_fileSize};
    return true;
}

}  // namespace ScanHost
