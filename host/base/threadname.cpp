/*
 * Names threads through SetThreadDescription and GetThreadDescription, both found at run time in
 * kernel32 and skipped when absent. CThreadNameFor reads the thread's current name, sets the new
 * one, and on destruction sets the read name back.
 */
#include "host/base/threadname.h"

#include <windows.h>

#include "host/base/handle.h"

namespace ScanHost {

namespace {

// Both looked up by name: older systems do not export them.
template <typename Function>
Function Kernel32(const char *name)
{
    // GetProcAddress gives null for a missing export, and every caller tests the pointer before
    // calling it.
    return reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);

}  // namespace

void NameThisThread(const wchar_t *name)
{
    // The static keeps the lookup to one per process.
    static const SetDescription set = Kernel32<SetDescription>("SetThreadDescription");
    if (set)
        set(GetCurrentThread(), name);
}

CThreadNameFor::CThreadNameFor(const wchar_t *name)
{
    static const GetDescription get = Kernel32<GetDescription>("GetThreadDescription");
    PWSTR own = nullptr;
    if (get && SUCCEEDED(get(GetCurrentThread(), &own)) && own) {
        // GetThreadDescription's string is freed with LocalFree; memory frees it at the end of
        // this block, after m_own has taken a copy.
        CLocalMemory memory(own);
        m_own = own;
    }
    NameThisThread(name);
}

CThreadNameFor::~CThreadNameFor()
{
    // When no name could be read, m_own is empty and the thread is named with the empty string.
    NameThisThread(m_own.c_str());
}

}  // namespace ScanHost
