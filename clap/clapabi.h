// The part of the CLAP plug-in interface that the scan server calls, and that
// our CLAP fixture implements, for 32-bit and 64-bit Windows: the entry a
// module exports, the plug-in factory, the descriptor, the host record we
// hand to a plug-in, the plug-in record and the audio-ports and note-ports
// extensions. A plain C interface: every function takes the C calling
// convention, pointers are the platform's size and every record is naturally
// aligned; the checks below hold each offset the server relies on. Members
// the server never calls are declared under names of their own so that the
// offsets hold.
#pragma once

#include <stddef.h>
#include <stdint.h>

// An identifier of a port; kClapInvalidId for none.
typedef uint32_t clap_id;
const clap_id kClapInvalidId = 0xFFFFFFFFu;

// The interface version a module, a descriptor or a host was built with. 1.x
// is the stable interface whose records are declared here; 0.x were the
// format's drafts before it, with records of other layouts.
struct clap_version {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
};

const uint32_t kClapVersionMajor = 1;
// The version these declarations follow, as a host or plug-in of ours gives it.
const clap_version kClapVersionDeclared = {kClapVersionMajor, 2, 2};

// The host as a plug-in sees it. The texts are UTF-8 and live as long as the
// host; the functions may be called from any of the plug-in's threads.
struct clap_host {
    clap_version clap_version;
    void *host_data;
    const char *name;
    const char *vendor;
    const char *url;
    const char *version;
    // The host's extension of that id, or null when it offers none.
    const void *(__cdecl *get_extension)(const clap_host *host, const char *extension_id);
    void(__cdecl *request_restart)(const clap_host *host);
    void(__cdecl *request_process)(const clap_host *host);
    void(__cdecl *request_callback)(const clap_host *host);
};

// One plug-in of a module, as its factory describes it. Every text is UTF-8
// and may be null; features is a list of texts that ends with a null one.
struct clap_plugin_descriptor {
    clap_version clap_version;
    const char *id;  // reverse-domain text, e.g. "com.example.reverb"
    const char *name;
    const char *vendor;
    const char *url;
    const char *manual_url;
    const char *support_url;
    const char *version;
    const char *description;
    const char *const *features;
};

// A plug-in instance made by the factory. init must be called before
// anything else; destroy frees it, whether or not init succeeded.
struct clap_plugin {
    const clap_plugin_descriptor *desc;
    void *plugin_data;
    bool(__cdecl *init)(const clap_plugin *plugin);
    void(__cdecl *destroy)(const clap_plugin *plugin);
    void *unreadProcessing[6];  // activate to process, which a scan never calls
    // The plug-in's extension of that id, or null when it has none.
    const void *(__cdecl *get_extension)(const clap_plugin *plugin, const char *id);
    void *unreadOnMainThread;
};

// The plug-in factory, as get_factory gives it for kClapPluginFactoryId.
struct clap_plugin_factory {
    uint32_t(__cdecl *get_plugin_count)(const clap_plugin_factory *factory);
    // The descriptor of the plug-in at index, or null.
    const clap_plugin_descriptor *(__cdecl *get_plugin_descriptor)(const clap_plugin_factory *factory,
                                                                   uint32_t index);
    // A new instance of the plug-in with that id, or null.
    const clap_plugin *(__cdecl *create_plugin)(const clap_plugin_factory *factory, const clap_host *host,
                                                const char *plugin_id);
};

// The record a module exports as clap_entry. init takes the module's path
// (UTF-8) and must succeed before get_factory; deinit undoes it.
struct clap_plugin_entry {
    clap_version clap_version;
    bool(__cdecl *init)(const char *plugin_path);
    void(__cdecl *deinit)();
    const void *(__cdecl *get_factory)(const char *factory_id);
};

// The fixed size of the name in a port's information, terminator included.
const int kClapNameSize = 256;

// One audio port of a plug-in.
struct clap_audio_port_info {
    clap_id id;
    char name[kClapNameSize];
    uint32_t flags;  // kClapAudioPort*
    uint32_t channel_count;
    const char *port_type;
    clap_id in_place_pair;
};

// The main port of its direction: there is at most one of each.
const uint32_t kClapAudioPortIsMain = 1u << 0;

struct clap_plugin_audio_ports {
    uint32_t(__cdecl *count)(const clap_plugin *plugin, bool is_input);
    // Fills info for the port at index; false when there is none.
    bool(__cdecl *get)(const clap_plugin *plugin, uint32_t index, bool is_input, clap_audio_port_info *info);
};

// The ways a note port carries notes (bits of the dialects).
const uint32_t kClapNoteDialectClap = 1u << 0;     // the format's own note events
const uint32_t kClapNoteDialectMidi = 1u << 1;     // MIDI 1
const uint32_t kClapNoteDialectMidiMpe = 1u << 2;  // MIDI 1 with per-note expression
const uint32_t kClapNoteDialectMidi2 = 1u << 3;    // MIDI 2

// One note port of a plug-in.
struct clap_note_port_info {
    clap_id id;
    uint32_t supported_dialects;
    uint32_t preferred_dialect;
    char name[kClapNameSize];
};

struct clap_plugin_note_ports {
    uint32_t(__cdecl *count)(const clap_plugin *plugin, bool is_input);
    // Fills info for the port at index; false when there is none.
    bool(__cdecl *get)(const clap_plugin *plugin, uint32_t index, bool is_input, clap_note_port_info *info);
};

// The name of the exported entry, and the ids of the factory and the
// extensions the server asks for.
const char kClapEntryExport[] = "clap_entry";
const char kClapPluginFactoryId[] = "clap.plugin-factory";
const char kClapExtAudioPorts[] = "clap.audio-ports";
const char kClapExtNotePorts[] = "clap.note-ports";

static_assert(sizeof(clap_version) == 12, "version: three 32-bit numbers");
static_assert(offsetof(clap_plugin_entry, clap_version) == 0, "entry: version first");
static_assert(offsetof(clap_plugin_descriptor, clap_version) == 0, "descriptor: version first");
static_assert(offsetof(clap_host, clap_version) == 0, "host: version first");
static_assert(offsetof(clap_plugin, desc) == 0, "plugin: descriptor first");
static_assert(offsetof(clap_plugin_factory, get_plugin_count) == 0, "factory: count first");
static_assert(offsetof(clap_audio_port_info, name) == 4, "audio port: name at 4");
static_assert(offsetof(clap_audio_port_info, flags) == 260, "audio port: flags at 260");
static_assert(offsetof(clap_audio_port_info, channel_count) == 264, "audio port: channels at 264");
static_assert(offsetof(clap_note_port_info, supported_dialects) == 4, "note port: dialects at 4");
static_assert(offsetof(clap_note_port_info, preferred_dialect) == 8, "note port: preferred at 8");
static_assert(offsetof(clap_note_port_info, name) == 12, "note port: name at 12");
static_assert(sizeof(clap_note_port_info) == 268, "note port: 268 bytes");
static_assert(sizeof(bool) == 1, "a C bool is one byte");
#ifdef _WIN64
static_assert(sizeof(void *) == 8, "the 64-bit layouts");
static_assert(offsetof(clap_plugin_entry, init) == 16, "entry: init at 16");
static_assert(offsetof(clap_plugin_entry, deinit) == 24, "entry: deinit at 24");
static_assert(offsetof(clap_plugin_entry, get_factory) == 32, "entry: get_factory at 32");
static_assert(sizeof(clap_plugin_entry) == 40, "entry: 40 bytes");
static_assert(offsetof(clap_plugin_factory, get_plugin_descriptor) == 8, "factory: descriptor at 8");
static_assert(offsetof(clap_plugin_factory, create_plugin) == 16, "factory: create at 16");
static_assert(offsetof(clap_plugin_descriptor, id) == 16, "descriptor: id at 16");
static_assert(offsetof(clap_plugin_descriptor, name) == 24, "descriptor: name at 24");
static_assert(offsetof(clap_plugin_descriptor, vendor) == 32, "descriptor: vendor at 32");
static_assert(offsetof(clap_plugin_descriptor, url) == 40, "descriptor: url at 40");
static_assert(offsetof(clap_plugin_descriptor, manual_url) == 48, "descriptor: manual_url at 48");
static_assert(offsetof(clap_plugin_descriptor, support_url) == 56, "descriptor: support_url at 56");
static_assert(offsetof(clap_plugin_descriptor, version) == 64, "descriptor: version at 64");
static_assert(offsetof(clap_plugin_descriptor, description) == 72, "descriptor: description at 72");
static_assert(offsetof(clap_plugin_descriptor, features) == 80, "descriptor: features at 80");
static_assert(sizeof(clap_plugin_descriptor) == 88, "descriptor: 88 bytes");
static_assert(offsetof(clap_host, host_data) == 16, "host: host_data at 16");
static_assert(offsetof(clap_host, name) == 24, "host: name at 24");
static_assert(offsetof(clap_host, vendor) == 32, "host: vendor at 32");
static_assert(offsetof(clap_host, url) == 40, "host: url at 40");
static_assert(offsetof(clap_host, version) == 48, "host: version at 48");
static_assert(offsetof(clap_host, get_extension) == 56, "host: get_extension at 56");
static_assert(offsetof(clap_host, request_restart) == 64, "host: request_restart at 64");
static_assert(offsetof(clap_host, request_process) == 72, "host: request_process at 72");
static_assert(offsetof(clap_host, request_callback) == 80, "host: request_callback at 80");
static_assert(sizeof(clap_host) == 88, "host: 88 bytes");
static_assert(offsetof(clap_plugin, init) == 16, "plugin: init at 16");
static_assert(offsetof(clap_plugin, destroy) == 24, "plugin: destroy at 24");
static_assert(offsetof(clap_plugin, get_extension) == 80, "plugin: get_extension at 80");
static_assert(sizeof(clap_plugin) == 96, "plugin: 96 bytes");
static_assert(offsetof(clap_audio_port_info, port_type) == 272, "audio port: type at 272");
static_assert(offsetof(clap_audio_port_info, in_place_pair) == 280, "audio port: pair at 280");
static_assert(sizeof(clap_audio_port_info) == 288, "audio port: 288 bytes");
static_assert(offsetof(clap_plugin_audio_ports, get) == 8, "audio ports: get at 8");
static_assert(offsetof(clap_plugin_note_ports, get) == 8, "note ports: get at 8");
#else
static_assert(sizeof(void *) == 4, "the 32-bit layouts");
static_assert(offsetof(clap_plugin_entry, init) == 12, "entry: init at 12");
static_assert(offsetof(clap_plugin_entry, deinit) == 16, "entry: deinit at 16");
static_assert(offsetof(clap_plugin_entry, get_factory) == 20, "entry: get_factory at 20");
static_assert(sizeof(clap_plugin_entry) == 24, "entry: 24 bytes");
static_assert(offsetof(clap_plugin_factory, get_plugin_descriptor) == 4, "factory: descriptor at 4");
static_assert(offsetof(clap_plugin_factory, create_plugin) == 8, "factory: create at 8");
static_assert(offsetof(clap_plugin_descriptor, id) == 12, "descriptor: id at 12");
static_assert(offsetof(clap_plugin_descriptor, name) == 16, "descriptor: name at 16");
static_assert(offsetof(clap_plugin_descriptor, vendor) == 20, "descriptor: vendor at 20");
static_assert(offsetof(clap_plugin_descriptor, url) == 24, "descriptor: url at 24");
static_assert(offsetof(clap_plugin_descriptor, manual_url) == 28, "descriptor: manual_url at 28");
static_assert(offsetof(clap_plugin_descriptor, support_url) == 32, "descriptor: support_url at 32");
static_assert(offsetof(clap_plugin_descriptor, version) == 36, "descriptor: version at 36");
static_assert(offsetof(clap_plugin_descriptor, description) == 40, "descriptor: description at 40");
static_assert(offsetof(clap_plugin_descriptor, features) == 44, "descriptor: features at 44");
static_assert(sizeof(clap_plugin_descriptor) == 48, "descriptor: 48 bytes");
static_assert(offsetof(clap_host, host_data) == 12, "host: host_data at 12");
static_assert(offsetof(clap_host, name) == 16, "host: name at 16");
static_assert(offsetof(clap_host, vendor) == 20, "host: vendor at 20");
static_assert(offsetof(clap_host, url) == 24, "host: url at 24");
static_assert(offsetof(clap_host, version) == 28, "host: version at 28");
static_assert(offsetof(clap_host, get_extension) == 32, "host: get_extension at 32");
static_assert(offsetof(clap_host, request_restart) == 36, "host: request_restart at 36");
static_assert(offsetof(clap_host, request_process) == 40, "host: request_process at 40");
static_assert(offsetof(clap_host, request_callback) == 44, "host: request_callback at 44");
static_assert(sizeof(clap_host) == 48, "host: 48 bytes");
static_assert(offsetof(clap_plugin, init) == 8, "plugin: init at 8");
static_assert(offsetof(clap_plugin, destroy) == 12, "plugin: destroy at 12");
static_assert(offsetof(clap_plugin, get_extension) == 40, "plugin: get_extension at 40");
static_assert(sizeof(clap_plugin) == 48, "plugin: 48 bytes");
static_assert(offsetof(clap_audio_port_info, port_type) == 268, "audio port: type at 268");
static_assert(offsetof(clap_audio_port_info, in_place_pair) == 272, "audio port: pair at 272");
static_assert(sizeof(clap_audio_port_info) == 276, "audio port: 276 bytes");
static_assert(offsetof(clap_plugin_audio_ports, get) == 4, "audio ports: get at 4");
static_assert(offsetof(clap_plugin_note_ports, get) == 4, "note ports: get at 4");
#endif
