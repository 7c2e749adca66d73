// A whole file mapped read-only, for readers of untrusted files (module
// headers, crash dumps): its bytes stay valid until the object goes, and
// every read goes through CByteView, which refuses a range outside them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "host/base/handle.h"

namespace ScanHost {

// Bytes that are read only by ranges checked against their size.
struct CByteView {
    const uint8_t *data = nullptr;
    uint64_t size = 0;

    bool Fits(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }

    // Copies sizeof(T) bytes at offset into *value; false when they are not
    // all inside.
    template <typename T>
    bool Read(uint64_t offset, T *value) const
    {
        if (!Fits(offset, sizeof(T)))
            return false;
        memcpy(value, data + offset, sizeof(T));
        return true;
    }
};

class CMappedFile {
public:
    CMappedFile() = default;
    CMappedFile(const CMappedFile &) = delete;
    CMappedFile &operator=(const CMappedFile &) = delete;

    // Opens the file at path for reading, letting others read, write and
    // delete it meanwhile, and maps it whole. Returns false with the system's
    // error code in *error when it cannot be opened. An opened file that
    // cannot be mapped (an empty one, or one too large for this process's
    // address space) has no bytes, and MapError() says why (0 when empty).
    bool Open(const std::wstring &path, uint32_t *error);

    // The file's bytes; no data when they could not be mapped.
    CByteView Bytes() const { return m_bytes; }
    uint64_t FileSize() const { return m_fileSize; }
    uint32_t MapError() const { return m_mapError; }

private:
    CHandle m_file;
    CHandle m_mapping;
    CMappedView m_view;
    CByteView m_bytes;
    uint64_t m_fileSize = 0;
    uint32_t m_mapError = 0;
};

}  // namespace ScanHost
