// The one call that closes each kind of resource.
#include "host/base/handle.h"

#include <windows.h>

#include <objbase.h>

namespace ScanHost {

// LastError and RestoreLastError let CScopedHandle::Reset carry the thread's last error across a
// close, since the close calls below may overwrite it.
uint32_t LastError()
{
    return GetLastError();
}

void RestoreLastError(uint32_t error)
{
    SetLastError(error);
}

void CKernelHandleTraits::Close(Type handle)
{
    CloseHandle(handle);
}

void CFindHandleTraits::Close(Type handle)
{
    FindClose(handle);
}

void CMappedViewTraits::Close(Type view)
{
    UnmapViewOfFile(view);
}

void CLocalMemoryTraits::Close(Type memory)
{
    LocalFree(memory);
}

void CCoTaskMemoryTraits::Close(Type memory)
{
    CoTaskMemFree(memory);
}

void CRegistryKeyTraits::Close(Type key)
{
    // Registry keys are held as void * in the traits and turned back into HKEY only here.
    RegCloseKey(static_cast<HKEY>(key));
}

}  // namespace ScanHost
