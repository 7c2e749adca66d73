// Level-tagged output lines: the level, a colon and the message, in UTF-8, on
// g_hOutput. Every line is in the pipe before control next passes to plug-in
// code, so the host has every line written before a crash or an exit: a line
// goes out at once, unless its thread holds the output over a stretch of the
// server's own work, whose lines then go out together in one write when the
// hold ends. Writers are serialised, so lines written from a
// plug-in's own threads never interleave with the server's.
#pragma once

#include <stdarg.h>
#include <windows.h>

// The output channel: the host's pipe, or standard output.
extern HANDLE g_hOutput;

// Makes output the channel, and has the crash filter send the held lines
// before anything else (g_pfnBeforeCrashExit).
void OpenOutput(HANDLE output);

// Formats the message with the wide conventions of Simple::CWideString::Format
// and writes level ":" message. The message carries its own "\n". Write errors
// are ignored: a broken channel ends the server at its next read.
void LogWrite(const char *level, const wchar_t *format, ...);
void LogWriteV(const char *level, const wchar_t *format, va_list arguments);

void LogError(const wchar_t *format, ...);   // "error": why a scan failed
void LogWarn(const wchar_t *format, ...);    // "warn": requests the server does not handle
void LogInfo(const wchar_t *format, ...);    // "info": progress, the banner
void LogResult(const wchar_t *format, ...);  // ">": lines of a report object

// Writes count bytes as they are (the "ready:" handshake), as every line is
// written.
void WriteOutput(const char *bytes, int count);

// From here until SendHeldOutput, the lines this thread writes are kept and go
// out together. Only the server's own code may run in between, none that a
// plug-in's handler could unwind: a held line is lost when a plug-in ends the
// process before it is sent, so the hold ends before every call into a
// plug-in and before every wait for the host. Lines from other threads (a
// plug-in's own, through the host callback) go out at once, after the held
// ones; so do this thread's while another holds the output. A crash on any
// thread sends what is held before the process ends; a plug-in's own thread
// that ends the process otherwise (ExitProcess, TerminateProcess, a fail-fast)
// while the server holds lines loses them.
void HoldOutput();
// Writes the held lines in one write, and ends the hold. Does
// nothing when the output is not held.
void SendHeldOutput();
// Writes whatever is held, from the thread that crashed, and ends the hold:
// waits at most waitMs for a line being added, since the crash may have
// stopped the thread adding it.
void SendHeldOutputAtCrash(DWORD waitMs);
