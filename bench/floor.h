// The floor of a scan: the work a scan server does for a module, done in this
// process by a bare loop: load, entry point, the same queries, close, free,
// with a host callback that only answers; for a VST 3 module the same calls
// as the server's, with a host context that only answers. What a benchmark's server figures
// are measured against; it must run in a process of the module's platform.
#pragma once

#include <windows.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "probe/vst2.h"
#include "vst3/vst3.h"

namespace Floor {

// The shell id audioMasterCurrentId answers during the entry point.
inline int32_t &CurrentId()
{
    static int32_t id = 0;
    return id;
}

inline intptr_t __cdecl BareHost(AEffect *, int32_t opcode, int32_t, intptr_t, void *, float)
{
    switch (opcode) {
    case audioMasterVersion: return 2400;
    case audioMasterCurrentId: return CurrentId();
    default: return 0;
    }
}

// What the floor finds out, kept as the server keeps it.
struct CResult {
    std::vector<std::string> texts;
    intptr_t category = -1;
    bool wantsMidi = false;
    bool sendsMidi = false;
    bool synthEdit = false;
    intptr_t version = 0;
    std::vector<std::pair<intptr_t, std::string>> shells;
};

// One request on a loaded module: the entry point called for currentId (0:
// the module itself), the queries, the shell's list when it is one, close.
// Returns false when the entry point gives no plug-in.
inline bool Probe(HMODULE module, int32_t currentId, CResult *result)
{
    *result = CResult();
    auto entry = reinterpret_cast<VstEntryProc>(reinterpret_cast<void *>(GetProcAddress(module, "VSTPluginMain")));
    if (!entry)
        entry = reinterpret_cast<VstEntryProc>(reinterpret_cast<void *>(GetProcAddress(module, "main")));
    CurrentId() = currentId;
    AEffect *effect = !GetProcAddress(module, "JBridgeBootstrap") && entry ? entry(BareHost) : nullptr;
    CurrentId() = 0;
    if (!effect || effect->magic != kEffectMagic)
        return false;
    auto ask = [effect](int32_t opcode, const void *ptr) {
        return effect->dispatcher(effect, opcode, 0, 0, const_cast<void *>(ptr), 0.0f);
    };
    result->synthEdit = FindResourceW(module, MAKEINTRESOURCEW(165), L"SE1") != nullptr;
    for (int32_t opcode : {effGetEffectName, effGetVendorString, effGetProductString}) {
        char buffer[512] = {};
        ask(opcode, buffer);
        result->texts.push_back(buffer);
    }
    result->category = ask(effGetPlugCategory, nullptr);
    result->wantsMidi = ask(effCanDo, "receiveVstMidiEvent") != -1 || ask(effCanDo, "receiveVstEvents") != -1;
    result->sendsMidi = ask(effCanDo, "sendVstMidiEvent") != -1 || ask(effCanDo, "sendVstEvents") != -1;
    result->version = ask(effGetVendorVersion, nullptr);
    if (result->category == kPlugCategShell) {
        for (;;) {
            char name[513] = {};
            intptr_t id = ask(effShellGetNextPlugin, name);
            if (!id)
                break;
            auto &shells = result->shells;
            if (std::none_of(shells.begin(), shells.end(), [id](const auto &s) { return s.first == id; }))
                shells.emplace_back(id, name);
        }
    }
    ask(effClose, nullptr);
    return true;
}

// One request done directly: load, Probe, free. Returns false when the
// module does not load or is not a plug-in.
inline bool ScanInProcess(const std::wstring &path, CResult *result)
{
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return false;
    bool ok = Probe(module, 0, result);
    FreeLibrary(module);
    return ok;
}

// A module as a scan takes it: loaded once, probed, and for a shell probed
// again for every plug-in it lists while it stays loaded, then freed.
// Returns the requests this took (1 plus the shell's plug-ins), 0 when the
// module does not load or is not a plug-in.
inline size_t ScanModule(const std::wstring &path)
{
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return 0;
    CResult result, sub;
    size_t requests = 0;
    if (Probe(module, 0, &result)) {
        requests = 1;
        for (const auto &shell : result.shells) {
            Probe(module, static_cast<int32_t>(shell.first), &sub);
            ++requests;
        }
    }
    FreeLibrary(module);
    return requests;
}

// A VST 3 host context that answers its name and nothing else, never freed.
inline Vst3::FUnknown *BareHostContext()
{
    using namespace Vst3;
    struct SHost {
        static tresult VST3_CALL Query(FUnknown *self, const TUID iid, void **object)
        {
            TUID host, unknown;
            ToBytes(kIHostApplicationIid, host);
            ToBytes(kFUnknownIid, unknown);
            bool offered = iid && (Equal(iid, host) || Equal(iid, unknown));
            *object = offered ? self : nullptr;
            return offered ? kResultOk : kNoInterface;
        }
        static uint32_t VST3_CALL Count(FUnknown *) { return 1; }
        static tresult VST3_CALL Name(IHostApplication *, String128 name)
        {
            name[0] = 0;
            return kResultOk;
        }
        static tresult VST3_CALL Create(IHostApplication *, TUID, TUID, void **object)
        {
            *object = nullptr;
            return kResultFalse;
        }
    };
    static const IHostApplicationVtbl table = {{SHost::Query, SHost::Count, SHost::Count}, SHost::Name, SHost::Create};
    static IHostApplication host = {&table};
    return reinterpret_cast<FUnknown *>(&host);
}

// One VST 3 request done directly: load, InitDll, the factory and its
// information, every class through the richest interface, each audio module
// created, initialised, asked for its buses, terminated and released, the
// factory released, ExitDll, free. Returns the classes read, 0 when the
// module does not load or gives no factory.
inline size_t ScanVst3InProcess(const std::wstring &path)
{
    using namespace Vst3;
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return 0;
    auto proc = [module](const char *name) { return reinterpret_cast<void *>(GetProcAddress(module, name)); };
    auto initDll = reinterpret_cast<InitDllProc>(proc("InitDll"));
    auto exitDll = reinterpret_cast<ExitDllProc>(proc("ExitDll"));
    auto getFactory = reinterpret_cast<GetFactoryProc>(proc("GetPluginFactory"));
    size_t classes = 0;
    if (getFactory && (!initDll || initDll())) {
        if (IPluginFactory *factory = getFactory()) {
            PFactoryInfo info = {};
            factory->vtbl->getFactoryInfo(factory, &info);
            TUID iid;
            ToBytes(kIPluginFactory3Iid, iid);
            void *third = nullptr;
            if (factory->vtbl->unknown.queryInterface(reinterpret_cast<FUnknown *>(factory), iid, &third) != kResultOk)
                third = nullptr;
            auto *factory3 = static_cast<IPluginFactory3 *>(third);
            int32_t count = factory->vtbl->countClasses(factory);
            std::vector<PClassInfoW> infos(count > 0 ? count : 0);
            for (int32_t i = 0; i < count; ++i) {
                if (factory3) {
                    factory3->vtbl->getClassInfoUnicode(factory3, i, &infos[i]);
                } else {
                    PClassInfo first = {};
                    factory->vtbl->getClassInfo(factory, i, &first);
                    memcpy(infos[i].cid, first.cid, sizeof first.cid);
                    memcpy(infos[i].category, first.category, sizeof first.category);
                }
                ++classes;
            }
            ToBytes(kIComponentIid, iid);
            for (const PClassInfoW &c : infos) {
                if (strcmp(c.category, kAudioModuleClass) != 0)
                    continue;
                void *object = nullptr;
                if (factory->vtbl->createInstance(factory, reinterpret_cast<const char *>(c.cid),
                                                  reinterpret_cast<const char *>(iid), &object) != kResultOk ||
                    !object)
                    continue;
                auto *component = static_cast<IComponent *>(object);
                if (component->vtbl->initialize(component, BareHostContext()) == kResultOk) {
                    for (int32_t direction : {kInput, kOutput}) {
                        int32_t buses = component->vtbl->getBusCount(component, kAudio, direction);
                        for (int32_t b = 0; b < buses; ++b) {
                            BusInfo bus = {};
                            if (component->vtbl->getBusInfo(component, kAudio, direction, b, &bus) == kResultOk &&
                                bus.busType == kMain)
                                break;
                        }
                        component->vtbl->getBusCount(component, kEvent, direction);
                    }
                    component->vtbl->terminate(component);
                }
                component->vtbl->unknown.release(reinterpret_cast<FUnknown *>(component));
            }
            if (factory3)
                factory3->vtbl->factory2.factory.unknown.release(reinterpret_cast<FUnknown *>(factory3));
            factory->vtbl->unknown.release(reinterpret_cast<FUnknown *>(factory));
        }
        if (exitDll)
            exitDll();
    }
    FreeLibrary(module);
    return classes;
}

}  // namespace Floor
