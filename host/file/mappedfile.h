// A whole file mapped read-only, for readers of untrusted files (module
// headers, crash dumps): its bytes stay valid until the object goes, and
// every read goes through CByteView, which refuses a range outside them and
// copies the bytes out under a guard, so that a file whose storage fails
// under the mapping (a network share that went away, a bad disk) fails the
// read instead of faulting the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/base/error.h"
#include "host/base/handle.h"

namespace ScanHost {

// Bytes that are read only by ranges checked against their size, and only
// by a copy that turns a fault reading them into a failed read.
struct CByteView {
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    // Where the Windows error code of a read that faulted is recorded, when
    // anywhere; a code already there is kept, so it names the first fault.
    uint32_t *fault = nullptr;

    bool Fits(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }

    // Copies length bytes at offset to to; false when they are not all
    // inside, or reading them faulted.
    bool Copy(uint64_t offset, size_t length, void *to) const;

    // Copies sizeof(T) bytes at offset into *value; false as Copy.
    template <typename T>
    bool Read(uint64_t offset, T *value) const
    {
        return Copy(offset, sizeof(T), value);
    }
};

class CMappedFile {
public:
    CMappedFile() = default;
    CMappedFile(const CMappedFile &) = delete;
    CMappedFile &operator=(const CMappedFile &) = delete;

    // Opens the file at path for reading, letting others read, write and
    // delete it meanwhile, and maps it whole. Returns false with the failed
    // step and the system's error code in *error when it cannot be opened.
    // An opened file that cannot be mapped (an empty one, or one too large
    // for this process's address space) has no bytes, and MapError() says
    // why (0 when empty).
    bool Open(const std::wstring &path, CError *error);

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
