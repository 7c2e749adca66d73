// The floor of a CLAP scan: the work the scan server does for a CLAP module,
// done in this process by a bare loop: load, clap_entry's init, the factory,
// each plug-in's descriptor, creation with a host that only answers, init,
// audio and note ports, destroy, then deinit and free. What a benchmark's
// server figures for CLAP are measured against; it must run in a process of
// the module's platform.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "clap/clapabi.h"

namespace ClapFloor {

inline const void *__cdecl NoExtension(const clap_host *, const char *)
{
    return nullptr;
}

inline void __cdecl NoRequest(const clap_host *) {}

inline const clap_host &BareHost()
{
    static const clap_host host = {kClapVersionDeclared, nullptr, "Floor", "Floor", "", "1",
                                   NoExtension, NoRequest, NoRequest, NoRequest};
    return host;
}

// What the floor finds out of one plug-in, kept as the server keeps it.
struct CPlugin {
    std::vector<std::string> texts;
    std::vector<std::string> features;
    uint32_t inputs = 0, outputs = 0;
    bool wantsMidi = false, sendsMidi = false;
};

inline std::string Text(const char *text)
{
    return text ? text : "";
}

// The main audio port's channels of a direction.
inline uint32_t MainChannels(const clap_plugin *plugin, const clap_plugin_audio_ports *ports, bool isInput)
{
    uint32_t count = ports->count(plugin, isInput);
    for (uint32_t i = 0; i < count; ++i) {
        clap_audio_port_info info = {};
        if (ports->get(plugin, i, isInput, &info) && (info.flags & kClapAudioPortIsMain))
            return info.channel_count;
    }
    return 0;
}

inline bool CarriesNotes(const clap_plugin *plugin, const clap_plugin_note_ports *ports, bool isInput)
{
    uint32_t count = ports->count(plugin, isInput);
    for (uint32_t i = 0; i < count; ++i) {
        clap_note_port_info info = {};
        if (ports->get(plugin, i, isInput, &info) && info.supported_dialects)
            return true;
    }
    return false;
}

// One request done directly: load, the whole inspection, free. Returns false
// when the module does not load or is not a CLAP module with a factory.
inline bool ScanInProcess(const std::wstring &path, std::vector<CPlugin> *plugins)
{
    plugins->clear();
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return false;
    auto entry = reinterpret_cast<const clap_plugin_entry *>(
        reinterpret_cast<void *>(GetProcAddress(module, kClapEntryExport)));
    std::string utf8(path.size() * 3 + 1, '\0');
    utf8.resize(WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, &utf8[0], static_cast<int>(utf8.size()), nullptr,
                                    nullptr));
    bool ok = entry && entry->clap_version.major == kClapVersionMajor && entry->init(utf8.c_str());
    if (ok) {
        auto factory = static_cast<const clap_plugin_factory *>(entry->get_factory(kClapPluginFactoryId));
        uint32_t count = factory ? factory->get_plugin_count(factory) : 0;
        for (uint32_t i = 0; i < count; ++i) {
            const clap_plugin_descriptor *descriptor = factory->get_plugin_descriptor(factory, i);
            if (!descriptor)
                continue;
            CPlugin found;
            for (const char *text : {descriptor->id, descriptor->name, descriptor->vendor, descriptor->url,
                                     descriptor->manual_url, descriptor->support_url, descriptor->version,
                                     descriptor->description})
                found.texts.push_back(Text(text));
            for (const char *const *feature = descriptor->features; feature && *feature; ++feature)
                found.features.push_back(*feature);
            const clap_plugin *plugin = factory->create_plugin(factory, &BareHost(), descriptor->id);
            if (plugin) {
                if (plugin->init(plugin)) {
                    auto audio = static_cast<const clap_plugin_audio_ports *>(
                        plugin->get_extension(plugin, kClapExtAudioPorts));
                    if (audio) {
                        found.inputs = MainChannels(plugin, audio, true);
                        found.outputs = MainChannels(plugin, audio, false);
                    }
                    auto notes = static_cast<const clap_plugin_note_ports *>(
                        plugin->get_extension(plugin, kClapExtNotePorts));
                    if (notes) {
                        found.wantsMidi = CarriesNotes(plugin, notes, true);
                        found.sendsMidi = CarriesNotes(plugin, notes, false);
                    }
                }
                plugin->destroy(plugin);
            }
            plugins->push_back(found);
        }
        entry->deinit();
        ok = factory != nullptr;
    }
    FreeLibrary(module);
    return ok;
}

}  // namespace ClapFloor
