// The wrapped WriteFile. The linker sends the program's calls through the
// import pointer (__imp__WriteFile@20 on 32-bit Windows, __imp_WriteFile on
// 64-bit Windows) to the pointer defined here instead, and keeps the
// system's one as the "real" pointer.
#include "support/split_writes.h"

#include <atomic>

namespace {

std::atomic<HANDLE> g_split{nullptr};

}  // namespace

// The import pointer's symbol as the linker's --wrap option names it, with
// the platform's prefix for C names.
#ifdef _WIN64
#define WRAPPED_IMPORT(wrap) wrap "__imp_WriteFile"
#else
#define WRAPPED_IMPORT(wrap) "_" wrap "_imp__WriteFile@20"
#endif

extern "C" {

extern decltype(&WriteFile) g_realWriteFile __asm__(WRAPPED_IMPORT("__real_"));

BOOL WINAPI SplitWriteFile(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (file != g_split.load() || count < 2 || overlapped)
        return g_realWriteFile(file, bytes, count, written, overlapped);
    DWORD first = count / 2, firstWritten = 0, secondWritten = 0;
    BOOL ok = g_realWriteFile(file, bytes, first, &firstWritten, nullptr);
    // Long enough for any other thread's write to come in between.
    Sleep(1);
    ok = ok && g_realWriteFile(file, static_cast<const char *>(bytes) + first, count - first, &secondWritten,
                               nullptr);
    if (written)
        *written = firstWritten + secondWritten;
    return ok;
}

decltype(&WriteFile) g_wrapWriteFile __asm__(WRAPPED_IMPORT("__wrap_")) = SplitWriteFile;

}  // extern "C"

CSplitWrites::CSplitWrites(HANDLE handle)
{
    g_split = handle;
}

CSplitWrites::~CSplitWrites()
{
    g_split = nullptr;
}
