// The dispatch of request forms, and the steps every format's request shares
// before and after its scan.
#include "service/formats.h"

#include <string.h>
#include <wchar.h>

#include "crash/crashdump.h"
#include "protocol/protocol.h"
#include "service/log.h"
#include "service/processstate.h"
#include "service/scan.h"
#include "vst3/vst3module.h"

namespace {

// Serves one request of a format: TInfo is the format's record of a module,
// whose member outcome is its CModuleOutcome; Scan fills it from the module
// at path (every call into plug-in code happens there) and Report writes its
// module report.
template <class TInfo, void (*Scan)(const Simple::CWideString &path, TInfo &info),
          void (*Report)(const TInfo &info)>
void Serve(const Simple::CWideString &path)
{
    TInfo info;
    if (PrepareModuleRequest(info.outcome))
        Scan(path, info);
    FinishModuleRequest(info.outcome);
    Report(info);
}

struct SFormat {
    const char *name;  // as the request gives it before "|"
    void (*serve)(const Simple::CWideString &path);
};

// The formats served, ended by an empty entry.
const SFormat kFormats[] = {
    {Protocol::kFormatVst3, Serve<CVst3ModuleInfo, ScanVst3Module, ReportVst3Module>},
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

void FinishModuleRequest(const CModuleOutcome &outcome)
{
    // Only the server's own code runs from here to the wait for the next
    // request, whose "ready:" sends what is held.
    HoldOutput();
    LogInfo(L"Finished\n");
    RestoreProcessState();
    if (outcome.Failed())
        LogError(L"%s\n", outcome.error.text ? outcome.error.text : L"");
}
