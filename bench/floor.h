// The floor of a scan: the work a scan server does for a module, done in this
// process by a bare loop: load, entry point, the same queries, close, free,
// with a host callback that only answers. What a benchmark's server figures
// are measured against; it must run in a process of the module's platform.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "probe/vst2.h"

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

}  // namespace Floor
