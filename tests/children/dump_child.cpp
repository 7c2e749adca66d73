// A child for the dump tests: faults in the way it is told, and its
// unhandled-exception filter has DbgHelp write a minidump of the fault to the
// path it was given, then ends the process with exit code 9.
//   dump-child DUMP FAULT [FAULTER]   FAULT as the fixtures' fault= key
//                                     (write, read, divide, illegal,
//                                     breakpoint, stack); with FAULTER, the
//                                     fault happens inside that DLL
//   dump-child DUMP raise CODE P...   raises the exception CODE (hex) with the
//                                     parameters P (hex)
#include <windows.h>

#include <dbghelp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fixtures/faults.h"

namespace {

const wchar_t *g_dumpPath;
EXCEPTION_POINTERS *g_exception;
DWORD g_faultingThread;

// Written from a thread of its own, as the faulting thread's stack may be
// exhausted.
DWORD WINAPI WriteDump(void *)
{
    HANDLE file = CreateFileW(g_dumpPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    MINIDUMP_EXCEPTION_INFORMATION information;
    information.ThreadId = g_faultingThread;
    information.ExceptionPointers = g_exception;
    information.ClientPointers = FALSE;
    BOOL written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &information,
                                     nullptr, nullptr);
    CloseHandle(file);
    return written ? 0 : 1;
}

LONG WINAPI DumpFilter(EXCEPTION_POINTERS *exception)
{
    g_exception = exception;
    g_faultingThread = GetCurrentThreadId();
    HANDLE writer = CreateThread(nullptr, 0, WriteDump, nullptr, 0, nullptr);
    DWORD result = 1;
    if (writer) {
        WaitForSingleObject(writer, 60000);
        GetExitCodeThread(writer, &result);
    }
    TerminateProcess(GetCurrentProcess(), result == 0 ? 9 : 8);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return 2;
    g_dumpPath = argv[1];
    std::wstring fault = argv[2];
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
    SetUnhandledExceptionFilter(DumpFilter);
    if (fault == L"raise" && argc > 3) {
        std::vector<ULONG_PTR> parameters;
        for (int i = 4; i < argc && parameters.size() < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
            parameters.push_back(static_cast<ULONG_PTR>(wcstoull(argv[i], nullptr, 16)));
        RaiseException(static_cast<DWORD>(wcstoul(argv[3], nullptr, 16)), EXCEPTION_NONCONTINUABLE,
                       static_cast<DWORD>(parameters.size()), parameters.data());
        return 3;
    }
    FixtureConfig::EFault kind = FixtureConfig::FaultFromName(std::string(fault.begin(), fault.end()));
    if (argc > 3) {
        HMODULE faulter = LoadLibraryW(argv[3]);
        auto faultAs = faulter ? reinterpret_cast<FixtureFaults::FaultAsProc>(reinterpret_cast<void *>(
                                     GetProcAddress(faulter, FixtureFaults::kFaultExport)))
                               : nullptr;
        if (!faultAs)
            return 4;
        faultAs(static_cast<int>(kind));
    } else {
        FixtureFaults::FaultHere(kind);
    }
    return 3;
}
