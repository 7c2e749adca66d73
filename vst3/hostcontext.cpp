// The host application object of VST 3 components.
#include "vst3/hostcontext.h"

#include <windows.h>

namespace {

using namespace Vst3;

IHostApplication g_host;
volatile LONG g_nReferences = 1;

bool Is(const TUID iid, const SUid &uid)
{
    TUID bytes;
    ToBytes(uid, bytes);
    return Equal(iid, bytes);
}

tresult VST3_CALL QueryInterface(FUnknown *, const TUID iid, void **object)
{
    if (!object)
        return kInvalidArgument;
    if (iid && (Is(iid, kFUnknownIid) || Is(iid, kIHostApplicationIid))) {
        InterlockedIncrement(&g_nReferences);
        *object = &g_host;
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}

// The object outlives every plug-in: the count is kept only to be answered.
uint32_t VST3_CALL AddRef(FUnknown *)
{
    return static_cast<uint32_t>(InterlockedIncrement(&g_nReferences));
}

uint32_t VST3_CALL Release(FUnknown *)
{
    LONG left = InterlockedDecrement(&g_nReferences);
    return left > 0 ? static_cast<uint32_t>(left) : 1;
}

tresult VST3_CALL GetName(IHostApplication *, String128 name)
{
    if (!name)
        return kInvalidArgument;
    int i = 0;
    for (; kVst3HostName[i] && i < 127; ++i)
        name[i] = static_cast<char16>(kVst3HostName[i]);
    name[i] = 0;
    return kResultOk;
}

tresult VST3_CALL CreateInstance(IHostApplication *, TUID, TUID, void **object)
{
    if (object)
        *object = nullptr;
    return kResultFalse;
}

const IHostApplicationVtbl kHostVtbl = {
    {QueryInterface, AddRef, Release},
    GetName,
    CreateInstance,
};

}  // namespace

Vst3::FUnknown *Vst3HostContext()
{
    g_host.vtbl = &kHostVtbl;
    return reinterpret_cast<FUnknown *>(&g_host);
}
