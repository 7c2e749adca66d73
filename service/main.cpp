// Process entry: start-up, the choice between serving requests and idling,
// and an orderly shutdown.
#include <windows.h>
#include <shellapi.h>

#include "crash/crashdump.h"
#include "protocol/protocol.h"
#include "service/log.h"
#include "service/messages.h"
#include "service/requestloop.h"
#include "service/scan.h"
#include "statuswindow/statuswindow.h"

namespace {

// Kernel and window handles carry 32 significant bits on every platform; a
// 64-bit process takes a handle a host wrote as 32 bits with its sign
// widened, as the system does between 32-bit and 64-bit processes.
void *HandleValue(unsigned int value)
{
    return reinterpret_cast<void *>(static_cast<INT_PTR>(static_cast<LONG>(value)));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int)
{
    InitializeCriticalSection(&g_csCrash);
    g_strDumpPrefix = Protocol::kServerNameWide.text;
    g_strDumpPrefix.Append(L"-");
    g_strDumpPrefix.Append(Protocol::kBuildPlatformNameWide.text);
    InstallCrashDumpFilter();

    // Positional arguments, in the places the protocol gives them: input
    // handle, output handle, reference window (all hexadecimal) and the dump
    // folder.
    unsigned int input = 0;
    unsigned int output = 0;
    unsigned int reference = 0;
    int count = 0;
    LPWSTR *arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments) {
        if (count > Protocol::kArgumentInput)
            input = ParseHex(arguments[Protocol::kArgumentInput]);
        if (count > Protocol::kArgumentOutput)
            output = ParseHex(arguments[Protocol::kArgumentOutput]);
        if (count > Protocol::kArgumentReferenceWindow)
            reference = ParseHex(arguments[Protocol::kArgumentReferenceWindow]);
        if (count > Protocol::kArgumentDumpFolder && arguments[Protocol::kArgumentDumpFolder][0])
            g_strDumpFolder = arguments[Protocol::kArgumentDumpFolder];
        LocalFree(arguments);
    }
    PrepareCrashHandling();

    // Without GDI+ the status window has no picture and is not shown.
    StartGdiplus();

    g_hInput = input ? HandleValue(input) : GetStdHandle(STD_INPUT_HANDLE);
    OpenOutput(output ? HandleValue(output) : GetStdHandle(STD_OUTPUT_HANDLE));

    // The status window, placed by the host's window (or the foreground one).
    CreateStatusWindow(instance, static_cast<HWND>(HandleValue(reference)));

    LogInfo(L"%s (%s)\n", Protocol::kBannerWide.text, Protocol::kBuildPlatformNameWide.text);

    if (input)
        RunRequestLoop();
    else
        RunMessageLoop();

    FreeCachedModule();
    DestroyStatusWindow();
    StopGdiplus();
    return 0;
}
