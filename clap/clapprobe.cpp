// The inspection of a CLAP module: entry, version, factory, and each plug-in
// created, initialised, asked for its ports and destroyed; the host record
// plug-ins are created with.
#include "clap/clapprobe.h"

#include <windows.h>

#include <string.h>

#include <new>

#include "clap/clapabi.h"
#include "protocol/protocol.h"
#include "report/plugintext.h"
#include "service/log.h"
#include "service/plugincall.h"

namespace {

// A port's information is filled by the plug-in into a record with room to
// spare behind it, so that one that writes past its name's fixed size (a
// name without its terminator, say) writes into the spare room rather than
// into the server's own state.
const int kPortSlackBytes = 512;

// What our host answers of itself. The server offers no extension, and its
// request calls need nothing done: it never activates a plug-in.
const void *__cdecl HostGetExtension(const clap_host *, const char *)
{
    return nullptr;
}

void __cdecl HostRequest(const clap_host *) {}

const clap_host kHost = {
    kClapVersionDeclared,
    nullptr,             // host_data
    "Quenmoor",          // name
    "Halvorn Software",  // vendor
    "",                  // url: none
    "3",                 // version
    HostGetExtension,
    HostRequest,         // request_restart
    HostRequest,         // request_process
    HostRequest,         // request_callback
};

// A plug-in's text in UTF-16, with a warning when it was cut.
Simple::CWideString ReadText(const char *text, unsigned index, const wchar_t *what)
{
    bool cut;
    Simple::CWideString wide = ReadPluginText(text, kMaxClapTextBytes, &cut);
    if (cut)
        LogWarn(L"Plug-in %u: its %s is longer than %i bytes; cut\n", index, what, kMaxClapTextBytes);
    return wide;
}

// Reads the features list up to its null entry, at most kMaxClapFeatures.
void ReadFeatures(const char *const *features, unsigned index, CTextList &list)
{
    if (!features)
        return;
    int count = 0;
    for (; features[count]; ++count) {
        if (count == kMaxClapFeatures) {
            LogWarn(L"Plug-in %u: its features list is longer than %i; cut\n", index, kMaxClapFeatures);
            return;
        }
        Simple::CWideString *feature = new (std::nothrow) Simple::CWideString(ReadText(features[count], index,
                                                                                       L"feature"));
        if (!feature || !list.Add(feature)) {
            delete feature;
            LogWarn(L"Plug-in %u: features list stopped: out of memory\n", index);
            return;
        }
    }
}

void ReadDescriptor(const clap_plugin_descriptor &descriptor, unsigned index, CClapPluginInfo &plugin)
{
    plugin.id = ReadText(descriptor.id, index, L"id");
    plugin.name = ReadText(descriptor.name, index, L"name");
    plugin.vendor = ReadText(descriptor.vendor, index, L"vendor");
    plugin.url = ReadText(descriptor.url, index, L"url");
    plugin.manualUrl = ReadText(descriptor.manual_url, index, L"manual url");
    plugin.supportUrl = ReadText(descriptor.support_url, index, L"support url");
    plugin.version = ReadText(descriptor.version, index, L"version");
    plugin.description = ReadText(descriptor.description, index, L"description");
    ReadFeatures(descriptor.features, index, plugin.features);
}

// The extension id, or null when the plug-in has none.
const void *GetExtension(const clap_plugin *plugin, const char *id)
{
    BeforePluginCall(L"%s %S...\n", Protocol::kStageClapExtensionWide.text, id);
    const void *extension = plugin->get_extension(plugin, id);
    AfterPluginCall();
    return extension;
}

// The first port of a direction, among at most kMaxClapPorts, that the
// plug-in describes and that matches; false when none does. TPorts is the
// ports extension, TInfo the record its get fills.
template <class TInfo, class TPorts, class TMatch>
bool FindPort(const clap_plugin *plugin, const TPorts *ports, bool isInput, TMatch matches, TInfo *found)
{
    uint32_t count = ports->count(plugin, isInput);
    for (uint32_t index = 0; index < count && index < kMaxClapPorts; ++index) {
        struct {
            TInfo info;
            char slack[kPortSlackBytes];
        } port;
        memset(&port, 0, sizeof port);
        if (ports->get(plugin, index, isInput, &port.info) && matches(port.info)) {
            *found = port.info;
            return true;
        }
    }
    return false;
}

// The channels of the main audio port of a direction; 0 without one.
int MainChannels(const clap_plugin *plugin, const clap_plugin_audio_ports *ports, bool isInput)
{
    clap_audio_port_info main;
    auto isMain = [](const clap_audio_port_info &port) { return (port.flags & kClapAudioPortIsMain) != 0; };
    return FindPort(plugin, ports, isInput, isMain, &main) ? static_cast<int>(main.channel_count) : 0;
}

// Whether a note port of a direction takes or gives notes in any dialect.
bool CarriesNotes(const clap_plugin *plugin, const clap_plugin_note_ports *ports, bool isInput)
{
    const uint32_t kAnyDialect =
        kClapNoteDialectClap | kClapNoteDialectMidi | kClapNoteDialectMidiMpe | kClapNoteDialectMidi2;
    clap_note_port_info notes;
    auto carries = [kAnyDialect](const clap_note_port_info &port) { return (port.supported_dialects & kAnyDialect) != 0; };
    return FindPort(plugin, ports, isInput, carries, &notes);
}

// Asks an initialised plug-in for its audio and note ports.
void ReadPorts(const clap_plugin *plugin, CClapPluginInfo &info)
{
    auto audio = static_cast<const clap_plugin_audio_ports *>(GetExtension(plugin, kClapExtAudioPorts));
    if (audio && audio->count && audio->get) {
        info.audioPorts = true;
        BeforePluginCall(L"%s\n", Protocol::kStageClapAudioPortsWide.text);
        info.io.numInputs = MainChannels(plugin, audio, true);
        info.io.numOutputs = MainChannels(plugin, audio, false);
        AfterPluginCall();
    }
    auto notes = static_cast<const clap_plugin_note_ports *>(GetExtension(plugin, kClapExtNotePorts));
    if (notes && notes->count && notes->get) {
        info.notePorts = true;
        BeforePluginCall(L"%s\n", Protocol::kStageClapNotePortsWide.text);
        info.io.wantsMidi = CarriesNotes(plugin, notes, true);
        info.io.sendsMidi = CarriesNotes(plugin, notes, false);
        AfterPluginCall();
    }
}

void NotCreated(CClapPluginInfo &plugin, const wchar_t *why)
{
    plugin.outcome.Fail(Protocol::kFailureNotCreated, Simple::CWideString(why));
}

// Creates the plug-in of id (its descriptor's own text) with our host,
// initialises it, reads its ports and destroys it. Returns false with the
// reason in info.outcome when it was not created and initialised.
bool InspectPlugin(const clap_plugin_factory *factory, const char *id, CClapPluginInfo &info)
{
    BeforePluginCall(L"%s '%s'...\n", Protocol::kStageClapCreateWide.text, info.id.text);
    const clap_plugin *plugin = factory->create_plugin(factory, &kHost, id);
    AfterPluginCall();
    if (!plugin) {
        NotCreated(info, Protocol::kClapCreateFailedWide.text);
        return false;
    }
    // Without destroy the plug-in cannot be let go of: it is left as it is.
    if (!plugin->init || !plugin->destroy || !plugin->get_extension) {
        NotCreated(info, Protocol::kClapPluginIncompleteWide.text);
        if (!plugin->destroy)
            return false;
    } else {
        BeforePluginCall(L"%s\n", Protocol::kStageClapPluginInitWide.text);
        bool initialised = plugin->init(plugin);
        AfterPluginCall();
        if (initialised) {
            info.io.created = true;
            ReadPorts(plugin, info);
        } else {
            NotCreated(info, Protocol::kClapPluginInitFailedWide.text);
        }
    }
    BeforePluginCall(L"%s\n", Protocol::kStageClapDestroyWide.text);
    plugin->destroy(plugin);
    AfterPluginCall();
    return info.io.created;
}

// Reads the descriptor of the plug-in at index and inspects the plug-in;
// appends its entry to info. False when memory ran out.
bool ReadPlugin(const clap_plugin_factory *factory, uint32_t index, CClapModuleInfo &info)
{
    CClapPluginInfo *plugin = new (std::nothrow) CClapPluginInfo;
    if (!plugin || !info.plugins.Add(plugin)) {
        delete plugin;
        return false;
    }
    BeforePluginCall(L"%s %u...\n", Protocol::kStageClapDescriptorWide.text, index);
    const clap_plugin_descriptor *descriptor = factory->get_plugin_descriptor(factory, index);
    AfterPluginCall();
    if (!descriptor) {
        NotCreated(*plugin, Protocol::kClapNoDescriptorWide.text);
        return true;
    }
    ReadDescriptor(*descriptor, index, *plugin);
    if (!descriptor->id) {
        NotCreated(*plugin, Protocol::kClapNoIdWide.text);
        return true;
    }
    InspectPlugin(factory, descriptor->id, *plugin);
    return true;
}

// The path as the entry takes it: UTF-8.
Simple::CByteString Utf8Path(const Simple::CWideString &path)
{
    Simple::CByteString utf8;
    int length = path.GetLength();
    char *buffer = utf8.GetBuffer(3 * length);
    if (!buffer)
        return utf8;
    int bytes = length > 0 ? WideCharToMultiByte(CP_UTF8, 0, path.text, length, buffer, 3 * length, nullptr, nullptr)
                           : 0;
    buffer[bytes] = 0;
    return utf8;
}

bool NotAPlugin(CClapModuleInfo &info, const Simple::CWideString &error)
{
    info.outcome.Fail(Protocol::kFailureNotAPlugin, error);
    return false;
}

// Whether the entry's version is one whose records the server knows; if not,
// the reason in info.
bool KnownVersion(CClapModuleInfo &info)
{
    const wchar_t *unknown = info.versionMajor == 0                   ? Protocol::kClapDraftVersionWide.text
                             : info.versionMajor != kClapVersionMajor ? Protocol::kClapUnknownVersionWide.text
                                                                      : nullptr;
    if (!unknown)
        return true;
    NotAPlugin(info, Simple::CWideString::Format(L"%s %u.%u.%u", unknown, info.versionMajor, info.versionMinor,
                                                 info.versionRevision));
    return false;
}

// With the entry initialised: the factory and its plug-ins.
bool ReadFactory(const clap_plugin_entry *entry, CClapModuleInfo &info)
{
    BeforePluginCall(L"%s\n", Protocol::kStageClapFactoryWide.text);
    auto factory = static_cast<const clap_plugin_factory *>(entry->get_factory(kClapPluginFactoryId));
    AfterPluginCall();
    if (!factory)
        return NotAPlugin(info, Protocol::kClapNoFactoryWide.text);
    if (!factory->get_plugin_count || !factory->get_plugin_descriptor || !factory->create_plugin)
        return NotAPlugin(info, Protocol::kClapFactoryIncompleteWide.text);

    BeforePluginCall(L"%s\n", Protocol::kStageClapCountWide.text);
    uint32_t count = factory->get_plugin_count(factory);
    AfterPluginCall();
    if (count == 0)
        return NotAPlugin(info, Protocol::kClapNoPluginsWide.text);
    if (count > kMaxClapPlugins) {
        LogWarn(L"The plug-in factory lists %u plug-ins; reading the first %u\n", count, kMaxClapPlugins);
        count = kMaxClapPlugins;
    }
    for (uint32_t index = 0; index < count; ++index) {
        if (!ReadPlugin(factory, index, info)) {
            LogWarn(L"Plug-in list stopped after %u: out of memory\n", index);
            break;
        }
    }
    return true;
}

}  // namespace

void InspectClapModule(HMODULE module, const Simple::CWideString &path, CClapModuleInfo &info)
{
    // Looking an export up may load the module it is forwarded to, and so
    // run plug-in code.
    BeforePluginCall(L"%s\n", Protocol::kStageClapLookingWide.text);
    auto entry = reinterpret_cast<const clap_plugin_entry *>(
        reinterpret_cast<void *>(GetProcAddress(module, kClapEntryExport)));
    AfterPluginCall();
    if (!entry) {
        NotAPlugin(info, Protocol::kClapNoEntryWide.text);
        return;
    }
    info.hasEntry = true;
    info.versionMajor = entry->clap_version.major;
    info.versionMinor = entry->clap_version.minor;
    info.versionRevision = entry->clap_version.revision;
    // The records of another version need not have the layout declared here.
    if (!KnownVersion(info))
        return;
    if (!entry->init || !entry->deinit || !entry->get_factory) {
        NotAPlugin(info, Protocol::kClapEntryIncompleteWide.text);
        return;
    }

    Simple::CByteString utf8Path = Utf8Path(path);
    BeforePluginCall(L"%s\n", Protocol::kStageClapInitWide.text);
    bool initialised = entry->init(utf8Path.text ? utf8Path.text : "");
    AfterPluginCall();
    if (!initialised) {
        info.outcome.Fail(Protocol::kFailureLoad, Simple::CWideString(Protocol::kClapInitFailedWide.text));
        return;
    }

    ReadFactory(entry, info);

    BeforePluginCall(L"%s\n", Protocol::kStageClapDeinitWide.text);
    entry->deinit();
    AfterPluginCall();
}
