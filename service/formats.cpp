// The dispatch of request forms, and the steps every format's request shares
// around the inspection of its module.
#include "service/formats.h"

#include <windows.h>

#include <string.h>
#include <wchar.h>

#include "clap/clapprobe.h"
#include "crash/crashdump.h"
#include "protocol/protocol.h"
#include "report/modulereport.h"
#include "service/log.h"
#include "service/messages.h"
#include "service/plugincall.h"
#include "service/processstate.h"
#include "service/scan.h"
#include "statuswindow/statuswindow.h"
#include "vst3/vst3module.h"

namespace {

// Frees the VST 2 module kept for a shell and makes sure a module can still
// be loaded. Returns false with outcome failed when the process has no room
// for another module.
bool PrepareModuleRequest(CModuleOutcome &outcome)
{
    InstallCrashDumpFilter();
    FreeCachedModule();
    if (!HasSpareStorageSlots()) {
        outcome.Fail(Protocol::kFailureExhausted, Simple::CWideString(Protocol::kResourcesExhaustedWide.text));
        return false;
    }
    return true;
}

// Loads the module at path, its dependencies looked for in its own folder
// first, then brings the status window forward and serves the thread's
// messages. Returns the module, which FreeRequestModule frees, or null with
// outcome failed: kFailureLoad with the system's error number, or
// kFailureExhausted when path could not be had.
HMODULE LoadRequestModule(const Simple::CWideString &path, CModuleOutcome &outcome)
{
    if (!path.text) {
        outcome.Fail(Protocol::kFailureExhausted, Simple::CWideString(L"Out of memory"));
        return nullptr;
    }
    BeforePluginCall(L"%s\n", Protocol::kStageLoadingWide.text);
    HMODULE module = LoadLibraryExW(path.text, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    DWORD error = module ? 0 : GetLastError();
    AfterPluginCall();
    if (!module) {
        outcome.Fail(Protocol::kFailureLoad,
                     Simple::CWideString::Format(L"%s%i", Protocol::kLoadFailedWide.text, static_cast<int>(error)));
        outcome.hasSystemError = true;
        outcome.systemError = error;
        return nullptr;
    }
    ActivateStatusWindow();
    PumpMessages();
    return module;
}

// Serves the thread's messages (a window the plug-in left is served by its
// own code) and frees module.
void FreeRequestModule(HMODULE module)
{
    SendHeldOutput();
    PumpMessages();
    BeforePluginCall(L"%s\n", Protocol::kStageFreeingWide.text);
    FreeLibrary(module);
    AfterPluginCall();
}

// After the module is gone: "Finished", the process settings the plug-in
// changed put back (one warn line each) and the error line when the module
// failed. From here to the wait for the next request only the server's own
// code runs, so the lines are held until "ready:" sends them.
void FinishModuleRequest(const CModuleOutcome &outcome)
{
    HoldOutput();
    LogInfo(L"Finished\n");
    RestoreProcessState();
    if (outcome.Failed())
        LogError(L"%s\n", outcome.error.text ? outcome.error.text : L"");
}

// Serves one request of a format: TInfo is the format's record of a module,
// whose member outcome is its CModuleOutcome; Inspect fills it from the
// module loaded from path (every call into plug-in code but the load and the
// free happens there) and Report writes its module report.
template <class TInfo, void (*Inspect)(HMODULE module, const Simple::CWideString &path, TInfo &info),
          void (*Report)(const TInfo &info)>
void ServeModule(const Simple::CWideString &path)
{
    TInfo info;
    if (PrepareModuleRequest(info.outcome)) {
        HMODULE module = LoadRequestModule(path, info.outcome);
        if (module) {
            Inspect(module, path, info);
            FreeRequestModule(module);
        }
    }
    FinishModuleRequest(info.outcome);
    Report(info);
}

struct SFormat {
    const char *name;  // as the request gives it before "|"
    void (*serve)(const Simple::CWideString &path);
};

// The formats served, ended by an empty entry.
const SFormat kFormats[] = {
    {Protocol::kFormatVst3, ServeModule<CVst3ModuleInfo, InspectVst3Module, ReportVst3Module>},
    {Protocol::kFormatClap, ServeModule<CClapModuleInfo, InspectClapModule, ReportClapModule>},
    {nullptr, nullptr},
};

// Whether text starts with name followed by the separator.
bool Names(const wchar_t *text, const char *name)
{
    size_t length = strlen(name);
    for (size_t i = 0; i < length; ++i)
        if (text[i] != static_cast<unsigned char>(name[i]))
            return false;
    return text[length] == Protocol::kFormatSeparator;
}

}  // namespace

bool HandleFormatRequest(const Simple::CWideString &request)
{
    if (!request.text || !wcschr(request.text, Protocol::kFormatSeparator))
        return false;
    for (const SFormat *format = kFormats; format->name; ++format) {
        if (!Names(request.text, format->name))
            continue;
        // The request's first lines go out together, before the first call
        // into plug-in code.
        HoldOutput();
        LogInfo(L"Scanning plugin: '%s'\n", request.text);
        Simple::CWideString path(request.text + strlen(format->name) + 1);
        format->serve(path);
        return true;
    }
    return false;
}
