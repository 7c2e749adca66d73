// quenmoor.dll: the C interface (include/quenmoor.h) as a thin door onto the
// catalogue scan. A qm_scan holds the options as set, the scan object and the
// text of the last error; no C++ exception leaves any of its functions.
#define QM_BUILDING_DLL
#include "quenmoor.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <string>

#include "host/base/error.h"
#include "host/base/path.h"
#include "host/events.h"
#include "host/options.h"
#include "host/scan.h"

using namespace ScanHost;

// The object behind every qm_scan handle; each C function takes it and records its failure text in
// error.
struct qm_scan {
    CScanSettings settings = DefaultScanSettings();
    CCatalogueScan scan;
    bool started = false;
    std::string error;  // UTF-8, as qm_scan_error hands it out
    // The thread in on_event while a callback runs (0 otherwise).
    std::atomic<DWORD> eventThread{0};
};

namespace {

const char kNoScan[] = "no scan was given (the scan is NULL)";
const char kNoMemory[] = "not enough memory";

// The folder of this DLL, where the servers are looked for; empty with the
// reason in *error when the system cannot say.
std::wstring DllFolder(std::string *error)
{
    HMODULE self = nullptr;
    // The address of DllFolder picks out this module; with the unchanged-refcount flag no matching
    // FreeLibrary is needed.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&DllFolder), &self)) {
        *error = CError::Last("GetModuleHandleExW").Text();
        return std::wstring();
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // GetModuleFileNameW returns the buffer size when it truncated, so only a length below the
        // size means the whole path arrived; otherwise the buffer doubles, 260 to 520 and so on.
        DWORD length = GetModuleFileNameW(self, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) {
            *error = CError::Last("GetModuleFileNameW").Text();
            return std::wstring();
        }
        if (length < path.size()) {
            path.resize(length);
            return FolderOf(path);
        }
        path.resize(path.size() * 2);
    }
}

// The text of the exception being handled, for the scan's error.
std::string CurrentExceptionText()
{
    try {
        // Rethrowing inside a catch handler lets the typed handlers below pick the text.
        throw;
    } catch (const std::bad_alloc &) {
        return kNoMemory;
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

// Sets the scan's error to the exception being handled, as far as memory
// allows.
void KeepCurrentException(qm_scan *scan)
{
    try {
        // The assignment can itself run out of memory; the error is then emptied so that nothing
        // is thrown out of a C function.
        scan->error = CurrentExceptionText();
    } catch (...) {
        scan->error.clear();
    }
}

}  // namespace

extern "C" {

QM_API int QM_CALL qm_api_version(void)
{
    return QM_API_VERSION;
}

QM_API qm_scan *QM_CALL qm_scan_create(void)
{
    try {
        // Any exception from allocating or constructing the scan becomes a null result.
        return new qm_scan;
    } catch (...) {
        return nullptr;
    }
}

QM_API int QM_CALL qm_scan_add_path(qm_scan *scan, const char *path)
{
    // A null scan has nowhere to hold a message; qm_scan_error(NULL) hands out kNoScan instead.
    if (!scan)
        return QM_EXIT_USAGE;
    try {
        // Each call begins by clearing the last error, so qm_scan_error tells about this call
        // only.
        scan->error.clear();
        if (!path) {
            scan->error = "no path was given (the path is NULL)";
            return QM_EXIT_USAGE;
        }
        return AddScanPath(&scan->settings, path, &scan->error) ? 0 : QM_EXIT_USAGE;
    } catch (...) {
        KeepCurrentException(scan);
        return QM_EXIT_CANNOT_RUN;
    }
}

QM_API int QM_CALL qm_scan_set_option(qm_scan *scan, const char *name, const char *value)
{
    if (!scan)
        return QM_EXIT_USAGE;
    try {
        scan->error.clear();
        if (!name || !value) {
            scan->error = name ? "no value was given for \"" + std::string(name) + "\" (the value is NULL)"
                               : "no option name was given (the name is NULL)";
            return QM_EXIT_USAGE;
        }
        return SetScanOption(&scan->settings, name, value, &scan->error) ? 0 : QM_EXIT_USAGE;
    } catch (...) {
        KeepCurrentException(scan);
        return QM_EXIT_CANNOT_RUN;
    }
}

QM_API int QM_CALL qm_scan_start(qm_scan *scan, qm_event_fn on_event, void *user)
{
    if (!scan)
        return QM_EXIT_USAGE;
    try {
        scan->error.clear();
        // A zero-timeout wait that does not finish is taken as an earlier run still going on, and
        // the new start is refused.
        if (!scan->scan.Wait(std::chrono::milliseconds(0))) {
            scan->error = "a run of this scan is still going on: wait for it or cancel it first";
            return QM_EXIT_USAGE;
        }
        if (!HasScanPaths(scan->settings)) {
            scan->error = "name at least one plug-in file or folder (qm_scan_add_path), or the standard folders "
                          "(option standard-folders)";
            return QM_EXIT_USAGE;
        }
        std::wstring folder = DllFolder(&scan->error);
        // DllFolder has already put the reason in scan->error.
        if (folder.empty())
            return QM_EXIT_CANNOT_RUN;
        CCatalogueScanOptions options = ResolveScanSettings(scan->settings, folder);
        ScanEventFn forward;
        if (on_event) {
            // The callback gets the event as UTF-8 JSON with its length; eventThread marks the
            // calling thread while on_event runs so that a destroy from inside it is refused.
            forward = [scan, on_event, user](const CScanEvent &event) {
                std::string text = EventJson(event);
                scan->eventThread = GetCurrentThreadId();
                on_event(user, text.c_str(), text.size());
                scan->eventThread = 0;
            };
        }
        // A failed start leaves started as it was, so qm_scan_wait on a never-started scan still
        // reports a usage error.
        if (!scan->scan.Start(options, std::move(forward), &scan->error))
            return QM_EXIT_CANNOT_RUN;
        scan->started = true;
        return 0;
    } catch (...) {
        KeepCurrentException(scan);
        return QM_EXIT_CANNOT_RUN;
    }
}

QM_API void QM_CALL qm_scan_cancel(qm_scan *scan)
{
    if (!scan)
        return;
    try {
        scan->scan.Cancel();
    } catch (...) {
    }
}

QM_API int QM_CALL qm_scan_skip(qm_scan *scan, const char *path)
{
    if (!scan || !path)
        return QM_EXIT_USAGE;
    try {
        // A false Skip and any exception both give QM_NOT_IN_FLIGHT.
        return scan->scan.Skip(path) ? 0 : QM_NOT_IN_FLIGHT;
    } catch (...) {
        return QM_NOT_IN_FLIGHT;
    }
}

QM_API int QM_CALL qm_scan_wait(qm_scan *scan, unsigned int timeout_ms)
{
    if (!scan)
        return QM_EXIT_USAGE;
    try {
        // started is set only by a successful qm_scan_start.
        if (!scan->started) {
            scan->error = "the scan was never started";
            return QM_EXIT_USAGE;
        }
        // QM_INFINITE becomes the largest millisecond count; any other value is taken as
        // milliseconds.
        std::chrono::milliseconds timeout = timeout_ms == QM_INFINITE ? std::chrono::milliseconds::max()
                                                                       : std::chrono::milliseconds(timeout_ms);
        if (!scan->scan.Wait(timeout))
            return QM_RUNNING;
        // A finished run's error text and exit code are copied from the scan object.
        scan->error = scan->scan.Error();
        return scan->scan.ExitCode();
    } catch (...) {
        KeepCurrentException(scan);
        return QM_EXIT_CANNOT_RUN;
    }
}

QM_API const char *QM_CALL qm_scan_error(qm_scan *scan)
{
    // The text belongs to the scan and stays valid until a later call changes error or the scan is
    // destroyed.
    return scan ? scan->error.c_str() : kNoScan;
}

QM_API void QM_CALL qm_scan_destroy(qm_scan *scan)
{
    // Deleting from inside the callback would free the scan while the forwarding lambda still
    // writes eventThread after on_event returns, so the call returns without deleting.
    if (!scan || scan->eventThread == GetCurrentThreadId())
        return;
    try {
        delete scan;
    } catch (...) {
    }
}

}  // extern "C"
