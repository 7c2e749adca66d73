/* quenmoor.h: the C interface of quenmoor.dll, which scans plug-in modules
 * into a catalogue while the host goes on, tells it how the scan goes through
 * events, and stops on request. Plain C, usable from any compiler that can
 * call a DLL; every text is UTF-8, and no memory crosses this interface that
 * the host must free.
 *
 * A scan in four steps:
 *
 *     qm_scan *scan = qm_scan_create();
 *     qm_scan_set_option(scan, "catalogue", "C:\\Data\\catalogue.json");
 *     qm_scan_add_path(scan, "C:\\Program Files\\VstPlugins");
 *     if (qm_scan_start(scan, on_event, context) == 0)
 *         exit_code = qm_scan_wait(scan, QM_INFINITE);
 *     qm_scan_destroy(scan);
 *
 * Events. Each event is one JSON object, as quenmoor-scan --events writes
 * them one per line:
 *     {"event":"planned","found":N,"toScan":N,"kept":N,"dropped":N,"excluded":N}
 *     {"event":"started","index":I,"path":"..."}
 *     {"event":"finished","index":I,"done":N,"toScan":N,"module":{...}}
 *     {"event":"warning","text":"..."}
 *     {"event":"done","exitCode":C,"cancelled":B,"counts":{...},"catalogue":"..."}
 * index counts the modules to scan from 0; "module" is the module's entry as
 * the catalogue holds it. "done" comes last and exactly once in every run
 * that qm_scan_start started, also one that could not open its catalogue,
 * failed or was cancelled.
 *
 * Threads. on_event is called on a thread of the library, never on the
 * host's thread, one event at a time, and never while the library holds a
 * lock: a slow callback holds up only the events after it, never a scan.
 * During the call the callback may:
 *   - read or copy the text: it is valid only during the call (length bytes,
 *     followed by a NUL);
 *   - call qm_scan_cancel or qm_scan_skip;
 *   - call qm_scan_wait, which returns QM_RUNNING at once, since the run
 *     waits for the callback.
 * It must not call qm_scan_destroy (which then does nothing), nor
 * qm_scan_start, set_option or add_path on its scan. Keep it short: copy
 * what you need and hand it to your own thread.
 * qm_scan_cancel and qm_scan_skip may be called from any thread at any
 * time; the other
 * functions are called for one scan by one thread at a time. Once
 * qm_scan_wait has returned an exit code, no thread of the library runs for
 * that scan, and the DLL may be unloaded after qm_scan_destroy.
 *
 * A NULL scan, path, name or value is bad usage: the call returns 2 (or
 * does nothing), and qm_scan_error(NULL) says so.
 *
 * Exit codes, as qm_scan_wait returns them and quenmoor-scan exits with:
 * QM_EXIT_ALL_SCANNED to QM_EXIT_CANCELLED below.
 */
#ifndef QUENMOOR_H
#define QUENMOOR_H

#include <stddef.h>

/* The calling convention of every function and of the callback: the C one,
 * named, so that a host built with another default (e.g. stdcall, /Gz)
 * still calls the 32-bit DLL correctly. It means nothing on 64-bit. */
#if defined(_WIN32) && !defined(_WIN64)
#define QM_CALL __cdecl
#else
#define QM_CALL
#endif

/* QM_BUILDING_DLL is defined only while the DLL itself is built. */
#if defined(_WIN32)
#if defined(QM_BUILDING_DLL)
#define QM_API __declspec(dllexport)
#else
#define QM_API __declspec(dllimport)
#endif
#else
#define QM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface, as qm_api_version returns it. Version 2
 * added qm_scan_skip, the outcome "skipped", the option "exclude" and the
 * count "excluded" of the "planned" event. */
#define QM_API_VERSION 2

/* qm_scan_skip: no module of that path is in flight. */
#define QM_NOT_IN_FLIGHT 1

/* qm_scan_wait: the run has not ended yet. */
#define QM_RUNNING (-1)
/* qm_scan_wait's timeout_ms for no time limit. */
#define QM_INFINITE 0xFFFFFFFFu

/* How a run ended. */
#define QM_EXIT_ALL_SCANNED 0 /* every module ok or not a plug-in */
#define QM_EXIT_SOME_FAILED 1 /* the catalogue is complete, but some modules failed */
#define QM_EXIT_USAGE 2       /* bad usage */
#define QM_EXIT_CANNOT_RUN 3  /* a needed server cannot be started, the catalogue cannot be opened or written, or the scan failed */
#define QM_EXIT_CANCELLED 4   /* cancelled; the catalogue holds what was finished */

/* One scan: its options and paths, and its run. Made by qm_scan_create, ended
 * by qm_scan_destroy; it may run again once a run has ended. */
typedef struct qm_scan qm_scan;

/* Receives one event: length bytes of JSON text in UTF-8 (followed by a NUL,
 * not counted), valid only during the call. user is what qm_scan_start was
 * given. See "Threads" above for what it may do. */
typedef void(QM_CALL *qm_event_fn)(void *user, const char *event_json, size_t length);

/* QM_API_VERSION of the DLL. */
QM_API int QM_CALL qm_api_version(void);

/* A new scan with every option at its default: NULL when memory runs out.
 * The host ends it with qm_scan_destroy. */
QM_API qm_scan *QM_CALL qm_scan_create(void);

/* Adds a plug-in file or a folder (searched with its subfolders) to scan.
 * Returns 0, or 2 with the reason in qm_scan_error when there is no such
 * file or folder (3 when memory runs out). */
QM_API int QM_CALL qm_scan_add_path(qm_scan *scan, const char *path);

/* Sets an option by quenmoor-scan's long name without "--" ("catalogue",
 * "timeout", "jobs", "server-x86", "dump-folder", "rescan", ...) to value;
 * flags take "1" or "0". "standard-folders" set to "1" scans the standard
 * plug-in folders that exist when the run starts beside the paths added.
 * "exclude" adds a pattern each time it is set: files whose full path
 * matches one ("*" any text, "?" one character, letter case ignored) are
 * not scanned, and their entries leave the catalogue.
 * Returns 0, or 2 with the reason in qm_scan_error
 * for an unknown name or a value that is not a number, out of range or
 * empty (3 when memory runs out). Options set during a run apply to the
 * next one. */
QM_API int QM_CALL qm_scan_set_option(qm_scan *scan, const char *name, const char *value);

/* Starts a run on threads of the library and returns at once; on_event
 * (which may be NULL) receives its events with user. Servers not named by
 * an option are RavoZazora-x86.exe and RavoZazora-x64.exe beside the DLL.
 * Returns 0; 2 (bad usage) when no path was added and "standard-folders" is
 * not set, or a run of this scan is still going on; or
 * 3 when it cannot run (no thread can be started, memory runs out), with
 * the reason in qm_scan_error. A run that started may still fail: its
 * "done" event and qm_scan_wait say so. */
QM_API int QM_CALL qm_scan_start(qm_scan *scan, qm_event_fn on_event, void *user);

/* Ends the run soon: no further module starts, the servers in flight are
 * ended within a second, the catalogue keeps every module finished, and
 * "done" says "cancelled":true. From any thread, also from on_event; does
 * nothing when no run is going on. */
QM_API void QM_CALL qm_scan_cancel(qm_scan *scan);

/* Skips the module at path (UTF-8, as its "started" event gave it; letter
 * case ignored) while it is scanned: its server is ended at once, its
 * "finished" event says "outcome":"skipped" with the time it took in its
 * message, the catalogue keeps the entry it had before the run (a module it
 * had none for is scanned as new next time), and the run goes on; a skipped
 * module is no failure. From any thread, also from on_event; it leaves
 * qm_scan_error as it is. Returns 0; QM_NOT_IN_FLIGHT, doing nothing, when
 * no module of that path is being scanned (not started yet, finished
 * already, skipped already, or no run going on); 2 for a NULL scan or path.
 * Since QM_API_VERSION 2. */
QM_API int QM_CALL qm_scan_skip(qm_scan *scan, const char *path);

/* Waits at most timeout_ms milliseconds (QM_INFINITE: without limit) for the
 * run to end with its "done" event. Returns QM_RUNNING when it has not, and
 * at once when called from on_event; otherwise the run's exit code (0 to 4,
 * the reason of a failure in qm_scan_error). Returns 2 when the scan was
 * never started. */
QM_API int QM_CALL qm_scan_wait(qm_scan *scan, unsigned int timeout_ms);

/* The reason of the last failure on scan, UTF-8; "" when the last call
 * succeeded. Valid until the next call on scan other than qm_scan_cancel;
 * the scan owns it. */
QM_API const char *QM_CALL qm_scan_error(qm_scan *scan);

/* Ends scan: cancels and waits for its run when one is going on, then frees
 * it. NULL does nothing; so does a call from on_event. */
QM_API void QM_CALL qm_scan_destroy(qm_scan *scan);

#ifdef __cplusplus
}
#endif

#endif /* QUENMOOR_H */
