// Windows resources owned by type: a CScopedHandle<Traits> closes what it
// holds when it is destroyed or given another, on every path, with the one
// call its kind needs. Move-only; a value its kind counts as invalid is held
// as none. No other part of the library closes a handle or frees what the
// system allocated for it by hand.
#pragma once

#include <cstdint>

namespace ScanHost {

// A kernel object: a file, a pipe, a process, an event, a job, a file
// mapping. Neither null nor INVALID_HANDLE_VALUE is one.
struct CKernelHandleTraits {
    using Type = void *;
    static Type Null() { return nullptr; }
    static bool IsValid(Type handle) { return handle && handle != reinterpret_cast<Type>(intptr_t(-1)); }
    static void Close(Type handle);  // CloseHandle
};

// A search of FindFirstFileW.
struct CFindHandleTraits : CKernelHandleTraits {
    static void Close(Type handle);  // FindClose
};

// A view of a file mapping.
struct CMappedViewTraits {
    using Type = const void *;
    static Type Null() { return nullptr; }
    static bool IsValid(Type view) { return view != nullptr; }
    static void Close(Type view);  // UnmapViewOfFile
};

// Memory the system allocated for the caller with LocalAlloc.
struct CLocalMemoryTraits {
    using Type = void *;
    static Type Null() { return nullptr; }
    static bool IsValid(Type memory) { return memory != nullptr; }
    static void Close(Type memory);  // LocalFree
};

// Memory a COM or shell function allocated for the caller.
struct CCoTaskMemoryTraits : CLocalMemoryTraits {
    static void Close(Type memory);  // CoTaskMemFree
};

// An open registry key (HKEY).
struct CRegistryKeyTraits {
    using Type = void *;
    static Type Null() { return nullptr; }
    static bool IsValid(Type key) { return key != nullptr; }
    static void Close(Type key);  // RegCloseKey
};

// The calling thread's last error (GetLastError), and setting it back
// (SetLastError): kept across the closing of a handle.
uint32_t LastError();
void RestoreLastError(uint32_t error);

template <typename Traits>
class CScopedHandle {
public:
    using Type = typename Traits::Type;

    CScopedHandle() = default;
    explicit CScopedHandle(Type handle) { Reset(handle); }
    ~CScopedHandle() { Reset(); }
    CScopedHandle(CScopedHandle &&other) noexcept : m_handle(other.Release()) {}
    CScopedHandle &operator=(CScopedHandle &&other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    CScopedHandle(const CScopedHandle &) = delete;
    CScopedHandle &operator=(const CScopedHandle &) = delete;

    Type Get() const { return m_handle; }
    explicit operator bool() const { return Traits::IsValid(m_handle); }
    // Closes what is held, if anything, and takes handle. The thread's last
    // error is the same afterwards as before, so that a caller that resets
    // with the result of a failed call still reads that call's error.
    void Reset(Type handle = Traits::Null())
    {
        if (Traits::IsValid(m_handle)) {
            const uint32_t lastError = LastError();
            Traits::Close(m_handle);
            RestoreLastError(lastError);
        }
        m_handle = Traits::IsValid(handle) ? handle : Traits::Null();
    }
    // Gives the handle up without closing it; the caller owns it, and must
    // take it.
    [[nodiscard]] Type Release()
    {
        Type handle = m_handle;
        m_handle = Traits::Null();
        return handle;
    }

private:
    Type m_handle = Traits::Null();
};

using CHandle = CScopedHandle<CKernelHandleTraits>;
using CFindHandle = CScopedHandle<CFindHandleTraits>;
using CMappedView = CScopedHandle<CMappedViewTraits>;
using CLocalMemory = CScopedHandle<CLocalMemoryTraits>;
using CCoTaskMemory = CScopedHandle<CCoTaskMemoryTraits>;
using CRegistryKey = CScopedHandle<CRegistryKeyTraits>;

}  // namespace ScanHost
