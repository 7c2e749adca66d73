// The steps around every call a format's scan makes into plug-in code: the
// line that names the step is in the pipe before the call starts, and the
// crash filter is the server's before it and again after it, whatever
// filter the plug-in put in place meanwhile. A crash in the call therefore
// leaves every line written before it, a dump and exit code 9.
#pragma once

// Writes one line at level info (format and arguments as LogInfo takes them,
// the format with its own "\n"), sends every line this thread holds and
// installs the crash filter: plug-in code runs next.
void BeforePluginCall(const wchar_t *format, ...);

// Installs the crash filter again after a call into plug-in code.
void AfterPluginCall();
