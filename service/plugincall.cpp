// The steps around a call into plug-in code.
#include "service/plugincall.h"

#include <stdarg.h>

#include "crash/crashdump.h"
#include "protocol/protocol.h"
#include "service/log.h"

void BeforePluginCall(const wchar_t *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogWriteV(Protocol::kLevelInfo, format, arguments);
    va_end(arguments);
    SendHeldOutput();
    InstallCrashDumpFilter();
}

void AfterPluginCall()
{
    InstallCrashDumpFilter();
}
