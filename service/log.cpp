// Output lines: formatting, UTF-8 conversion, and the writes that put them in
// the pipe, one per line or one per held stretch.
#include "service/log.h"

#include <string.h>

#include "crash/crashdump.h"
#include "protocol/protocol.h"
#include "simple/simplestring.h"

HANDLE g_hOutput;

namespace {

// Plug-ins may call the host callback, and so write lines, from threads of
// their own: one lock keeps each line whole, and guards what is held.
SRWLOCK g_lockOutput = SRWLOCK_INIT;

// The thread that holds the output (0: none), and the bytes it has written
// since that are not yet sent. A line that does not fit sends what is held
// first, and one larger than the whole buffer goes out on its own.
DWORD g_nHolder;
char g_held[16 * 1024];
int g_nHeldBytes;

// One write; the caller has the lock. A write to the pipe returns once the
// bytes are in it, and bytes in a pipe reach the reader also when this
// process ends right after: a flush, which would wait until the host has read
// them, adds nothing to that but a round trip.
void Send(const char *bytes, int count)
{
    DWORD written = 0;
    WriteFile(g_hOutput, bytes, count, &written, nullptr);
}

void SendHeld()
{
    if (g_nHeldBytes > 0)
        Send(g_held, g_nHeldBytes);
    g_nHeldBytes = 0;
}

// A plug-in's thread that crashes while the server holds lines about its own
// work has them sent before the dump. A line still being added gets a second.
void SendHeldBeforeCrash()
{
    SendHeldOutputAtCrash(1000);
}

}  // namespace

void OpenOutput(HANDLE output)
{
    g_hOutput = output;
    g_pfnBeforeCrashExit = SendHeldBeforeCrash;
}

void WriteOutput(const char *bytes, int count)
{
    AcquireSRWLockExclusive(&g_lockOutput);
    if (g_nHeldBytes + count > static_cast<int>(sizeof g_held))
        SendHeld();
    if (count > static_cast<int>(sizeof g_held)) {
        Send(bytes, count);
    } else {
        memcpy(g_held + g_nHeldBytes, bytes, count);
        g_nHeldBytes += count;
    }
    if (g_nHolder != GetCurrentThreadId())
        SendHeld();
    ReleaseSRWLockExclusive(&g_lockOutput);
}

void HoldOutput()
{
    AcquireSRWLockExclusive(&g_lockOutput);
    if (!g_nHolder)
        g_nHolder = GetCurrentThreadId();
    ReleaseSRWLockExclusive(&g_lockOutput);
}

void SendHeldOutput()
{
    AcquireSRWLockExclusive(&g_lockOutput);
    if (g_nHolder == GetCurrentThreadId()) {
        g_nHolder = 0;
        SendHeld();
    }
    ReleaseSRWLockExclusive(&g_lockOutput);
}

void SendHeldOutputAtCrash(DWORD waitMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (TryAcquireSRWLockExclusive(&g_lockOutput)) {
            g_nHolder = 0;
            SendHeld();
            ReleaseSRWLockExclusive(&g_lockOutput);
            return;
        }
        if (GetTickCount() - start >= waitMs)
            return;
        Sleep(1);
    }
}

void LogWriteV(const char *level, const wchar_t *format, va_list arguments)
{
    Simple::CByteString line(level);
    line.Append(Protocol::kLevelSeparator);
    Simple::CWideString message = Simple::CWideString::FormatV(format, arguments);
    if (!line.text || !message.text)
        return;

    // A message is at most one line: line breaks inside it (from plug-in
    // texts, or a request's carriage return) are shown by their control
    // picture, so that no text can forge a "ready:" or a report line.
    int length = message.GetLength();
    wchar_t *units = message.GetBuffer(length);
    if (!units)
        return;
    for (int i = 0; i + 1 < length; ++i) {
        if (units[i] == L'\n')
            units[i] = L'\u240A';
        else if (units[i] == L'\r')
            units[i] = L'\u240D';
    }

    // Three bytes of UTF-8 for each UTF-16 unit cover every input.
    Simple::CByteString utf8;
    char *buffer = utf8.GetBuffer(3 * (length + 1));
    if (!buffer)
        return;
    if (!WideCharToMultiByte(CP_UTF8, 0, message.text, length + 1, buffer, 3 * (length + 1), nullptr, nullptr))
        buffer[0] = 0;
    if (!line.Append(utf8.text))
        return;
    WriteOutput(line.text, line.GetLength());
}

void LogWrite(const char *level, const wchar_t *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogWriteV(level, format, arguments);
    va_end(arguments);
}

#define DEFINE_LEVEL_WRITER(name, level)         \
    void name(const wchar_t *format, ...)        \
    {                                            \
        va_list arguments;                       \
        va_start(arguments, format);             \
        LogWriteV(level, format, arguments);     \
        va_end(arguments);                       \
    }

DEFINE_LEVEL_WRITER(LogError, Protocol::kLevelError)
DEFINE_LEVEL_WRITER(LogWarn, Protocol::kLevelWarn)
DEFINE_LEVEL_WRITER(LogInfo, Protocol::kLevelInfo)
DEFINE_LEVEL_WRITER(LogResult, Protocol::kLevelReport)
