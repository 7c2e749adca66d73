// A child for the output tests: its main thread holds two lines of the
// server's output, then a thread of its own crashes in the way it is told, as
// a plug-in's thread may while the server writes about its own work.
//   held-output-child OUT crash|abort
// OUT is the output handle in hexadecimal. Both go through the server's crash
// filter (no dump folder: exit code 9). Should the process outlive its
// thread, it writes "info:still running" and ends with 1.
#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "crash/crashdump.h"
#include "service/log.h"

namespace {

const wchar_t *g_how = L"";

DWORD WINAPI EndTheProcess(void *)
{
    if (!wcscmp(g_how, L"crash"))
        *static_cast<volatile int *>(nullptr) = 0;
    else if (!wcscmp(g_how, L"abort"))
        abort();
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return 2;
    g_how = argv[2];
    InitializeCriticalSection(&g_csCrash);
    PrepareCrashHandling();
    OpenOutput(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(wcstoull(argv[1], nullptr, 16))));

    LogInfo(L"sent at once\n");
    HoldOutput();
    LogInfo(L"Finished\n");
    LogResult(L"{\n");
    HANDLE thread = CreateThread(nullptr, 0, EndTheProcess, nullptr, 0, nullptr);
    if (thread)
        WaitForSingleObject(thread, INFINITE);
    SendHeldOutput();
    LogInfo(L"still running\n");
    return 1;
}
