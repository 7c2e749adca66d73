// What the scan server and its host must agree on: the lines the server
// writes, the handshake, the request grammar, the command line, the stage
// lines, the status window, the dump file's name, the exit codes and the
// error texts a host acts on. Both sides take them from here; neither spells them
// out itself. Header only, with nothing but the language, so that every
// build of either side can include it.
#pragma once

#include <stddef.h>

namespace Protocol {

// An ASCII text as UTF-16 units, made at compile time for the server's wide
// texts: Widen("x").text is L"x".
template <size_t N>
struct CWideText {
    wchar_t text[N];
};

template <size_t N>
constexpr CWideText<N> Widen(const char (&ascii)[N])
{
    CWideText<N> wide{};
    for (size_t i = 0; i < N; ++i)
        wide.text[i] = static_cast<wchar_t>(ascii[i]);
    return wide;
}

// The server is built for each platform: RavoZazora-x86.exe runs 32-bit
// plug-ins, RavoZazora-x64.exe 64-bit ones. Its executable is named
// kServerName, "-" and the platform, ".exe"; its crash dumps start with the
// same name and "-"; every report gives the platform, and so does its
// banner, the first line it writes, at level info: kBanner, " (", the
// platform and ")".
inline constexpr char kServerName[] = "RavoZazora";
inline constexpr char kBanner[] = "Quenmoor Plugin Scan Server";
inline constexpr char kPlatformX86[] = "x86";
inline constexpr char kPlatformX64[] = "x64";
// The name of the platform of the build that includes this header.
#ifdef _WIN64
inline constexpr const char (&kBuildPlatformName)[sizeof kPlatformX64] = kPlatformX64;
#else
inline constexpr const char (&kBuildPlatformName)[sizeof kPlatformX86] = kPlatformX86;
#endif

// Server to host: every line is a level, kLevelSeparator and the text, ended
// by a line feed, in UTF-8. A text never holds a line feed of its own.
inline constexpr char kLevelError[] = "error";  // why a request failed
inline constexpr char kLevelWarn[] = "warn";    // something the server does not handle
inline constexpr char kLevelInfo[] = "info";    // progress; the banner
inline constexpr char kLevelReport[] = ">";     // one line of the report object
inline constexpr char kLevelSeparator[] = ":";

// The handshake: written raw before every read of a request, once after the
// banner and once after each report. The host sends a request only after it.
inline constexpr char kLevelReady[] = "ready";
inline constexpr char kReadyLine[] = "ready:\n";

// Host to server: one request per line, UTF-8, ended by a line feed. A
// request is a module path, optionally followed by kShellIdSeparator and the
// id of one plug-in inside a shell module in hexadecimal (the host writes the
// kShellIdDigits digits the report gives). The path runs to the first
// kShellIdSeparator.
inline constexpr char kShellIdSeparator = '>';
inline constexpr int kShellIdDigits = 8;
// The longest request line served, in bytes without its line feed; a longer
// one is answered with kRequestTooLong and skipped up to its line feed.
inline constexpr int kMaxRequestBytes = 65536;

// Requests for the formats beyond VST 2 take a form that a VST 2 host never
// sends: the format's name, kFormatSeparator and the module's path, as
// "vst3|C:\Plugins\Foo.vst3\Contents\x86_64-win\Foo.vst3" or
// "clap|C:\Plugins\Foo.clap". No Windows path holds kFormatSeparator, so no
// VST 2 request is ever read as one, and what a VST 2 host sees does not
// change. Such a request is answered by its lines and one module report
// (below), then "ready:". The catalogue names the VST 2 form kFormatVst2.
inline constexpr char kFormatSeparator = '|';
inline constexpr char kFormatVst2[] = "vst2";
inline constexpr char kFormatVst3[] = "vst3";
inline constexpr char kFormatClap[] = "clap";

// The module report that answers a request of another format: one JSON
// object on lines at kLevelReport, whose members a program reads. Every
// report has these members; the format's own follow them (a module's
// information, and one object per class or plug-in in "classes").
inline constexpr char kReportFormat[] = "format";      // kFormatVst3, kFormatClap
inline constexpr char kReportPlatform[] = "platform";  // the server's platform
inline constexpr char kReportError[] = "error";        // why the module failed, in words; "" when it did not
inline constexpr char kReportFailure[] = "failure";    // the same for a program: one of the kFailure texts, "" for none
// With kFailureLoad, and only when the system refused the load: the error
// number it gave. A module whose own initialisation refused (VST 3's InitDll,
// CLAP's clap_entry.init) has none, and the member is absent.
inline constexpr char kReportSystemError[] = "systemError";
inline constexpr char kReportClasses[] = "classes";
// Members that the objects of "classes" of both formats have, with one
// meaning: the class's or plug-in's name, vendor, web address and version;
// and, once it was created and initialised, the channels of its main audio
// input and output (0 without one) and whether it takes and gives notes or
// MIDI. A host reads them alike whatever the format.
inline constexpr char kReportName[] = "name";
inline constexpr char kReportVendor[] = "vendor";
inline constexpr char kReportUrl[] = "url";
inline constexpr char kReportVersion[] = "version";
inline constexpr char kReportNumInputs[] = "numInputs";
inline constexpr char kReportNumOutputs[] = "numOutputs";
inline constexpr char kReportWantsMidi[] = "wantsMidi";
inline constexpr char kReportSendsMidi[] = "sendsMidi";
// What a module (or one class or plug-in in it) failed of, as "failure" gives it.
// The module could not be loaded, or its own initialisation refused: a module
// that cannot be used as it is installed (broken, unlicensed, missing a
// resource), not one that is no plug-in.
inline constexpr char kFailureLoad[] = "load-failed";
inline constexpr char kFailureNotAPlugin[] = "not-a-plugin";  // the module is not one of the format's plug-ins
inline constexpr char kFailureExhausted[] = "resources-exhausted";  // as kResourcesExhausted: a fresh server serves it
inline constexpr char kFailureNotCreated[] = "not-created";  // a class or plug-in that would not be created or initialised

// VST 3: a request names the module binary, inside its bundle
// ("vst3|C:\...\Foo.vst3\Contents\x86_64-win\Foo.vst3") or a single-file
// module ("vst3|C:\...\Foo.vst3"). Its module report has, after the common
// members, kVst3FactoryInterface (1, 2 or 3: the richest factory interface
// the module offered, 0 without a factory), kVst3Factory (an object of the
// factory's kReportVendor, kReportUrl, kVst3Email and kVst3Flags) and
// kReportClasses: one object per class in the factory's order, with kVst3Cid
// (32 upper-case hexadecimal digits, as the documentation and moduleinfo.json
// print a class id), kVst3Category, kReportName, kVst3Cardinality,
// kVst3InfoForm (1, 2 or 3: the class information that answered; 0 when none
// did); with form 2 or 3 also kVst3ClassFlags, kVst3SubCategories (the text
// as given, "Fx|Delay"), kReportVendor, kReportVersion and kVst3SdkVersion;
// for an audio module class that was created also kReportNumInputs and
// kReportNumOutputs (channels of the main audio input and output bus),
// kReportWantsMidi and kReportSendsMidi (an event input or output bus); and
// kReportError and kReportFailure of the class.
inline constexpr char kVst3FactoryInterface[] = "factoryInterface";
inline constexpr char kVst3Factory[] = "factory";
inline constexpr char kVst3Email[] = "email";
inline constexpr char kVst3Flags[] = "flags";
inline constexpr char kVst3Cid[] = "cid";
inline constexpr char kVst3Category[] = "category";
inline constexpr char kVst3Cardinality[] = "cardinality";
inline constexpr char kVst3InfoForm[] = "infoForm";
inline constexpr char kVst3ClassFlags[] = "classFlags";
inline constexpr char kVst3SubCategories[] = "subCategories";
inline constexpr char kVst3SdkVersion[] = "sdkVersion";
// A class whose information the factory did not give (kReportFailure of the
// class; its error says why).
inline constexpr char kFailureNoClassInfo[] = "no-class-info";

// CLAP: a request names the .clap file ("clap|C:\...\Foo.clap"). Its module
// report has, after the common members, kClapEntry, only when the module
// exports clap_entry: an object whose kClapVersion is the version it gives
// ("1.2.2"). Then kReportClasses, one object per plug-in the factory lists,
// in its order, with the descriptor's texts (a text the plug-in left null is
// ""): kClapId (its reverse-domain id), kReportName, kReportVendor,
// kReportUrl, kClapManualUrl, kClapSupportUrl, kReportVersion,
// kClapDescription, and kClapFeatures, a list of texts; kReportError and
// kReportFailure (kFailureNotCreated with the reason, or ""); and for a
// plug-in that was created and initialised, kReportNumInputs and
// kReportNumOutputs (the channels of its main audio input and output port,
// 0 without the audio-ports extension or without such a port),
// kReportWantsMidi and kReportSendsMidi (whether a note input or output port
// takes notes or MIDI in any dialect), kClapAudioPorts and kClapNotePorts
// (whether it offers those extensions).
inline constexpr char kClapEntry[] = "entry";
inline constexpr char kClapVersion[] = "clapVersion";
inline constexpr char kClapId[] = "id";
inline constexpr char kClapManualUrl[] = "manualUrl";
inline constexpr char kClapSupportUrl[] = "supportUrl";
inline constexpr char kClapDescription[] = "description";
inline constexpr char kClapFeatures[] = "features";
inline constexpr char kClapAudioPorts[] = "audioPorts";
inline constexpr char kClapNotePorts[] = "notePorts";

// The server's command line: positional arguments, each in its place below
// (0 is the program). The pipe handles and the reference window (an HWND,
// 0 for none) are written in hexadecimal; the dump folder, when there is
// one, is quoted as a command line quotes an argument. Without an input
// handle the server reads standard input and writes standard output.
inline constexpr int kArgumentInput = 1;
inline constexpr int kArgumentOutput = 2;
inline constexpr int kArgumentReferenceWindow = 3;
inline constexpr int kArgumentDumpFolder = 4;
inline constexpr int kArgumentCount = 5;

// Lines at level info that say where a request is; a host names the stage a
// plug-in failed in after the last of them it read. kStageShellFound starts
// a line that goes on with the plug-in's id and name.
inline constexpr char kStageFreeingCached[] = "Freeing cached library...";
inline constexpr char kStageLoading[] = "Loading library...";
inline constexpr char kStageEntryPoint[] = "Calling entry point...";
inline constexpr char kStageShellFound[] = "Found shell:";
inline constexpr char kStageClose[] = "Dispatching effClose...";
inline constexpr char kStageFreeing[] = "Freeing library...";

// The stage lines of a VST 3 request, each written before the call into the
// module it names, between kStageLoading and kStageFreeing (both shared with
// VST 2). kStageVst3ClassInfo goes on with the class's index;
// kStageVst3Create with the class's index, id and name.
inline constexpr char kStageVst3InitDll[] = "Calling InitDll...";
inline constexpr char kStageVst3GetFactory[] = "Calling GetPluginFactory...";
inline constexpr char kStageVst3FactoryInfo[] = "Reading factory information...";
inline constexpr char kStageVst3ClassInfo[] = "Reading class information:";
inline constexpr char kStageVst3Create[] = "Creating component:";
inline constexpr char kStageVst3Initialize[] = "Initializing component...";
inline constexpr char kStageVst3Buses[] = "Reading buses...";
inline constexpr char kStageVst3Terminate[] = "Terminating component...";
inline constexpr char kStageVst3ReleaseComponent[] = "Releasing component...";
inline constexpr char kStageVst3ReleaseFactory[] = "Releasing factory...";
inline constexpr char kStageVst3ExitDll[] = "Calling ExitDll...";

// The stage lines of a CLAP request, each written before the plug-in code it
// names runs, between kStageLoading and kStageFreeing (both shared with
// VST 2), in this order: kStageClapLooking; kStageClapInit;
// kStageClapFactory; kStageClapCount; then for each plug-in of the factory
// kStageClapDescriptor, kStageClapCreate, kStageClapPluginInit,
// kStageClapExtension for "clap.audio-ports", kStageClapAudioPorts,
// kStageClapExtension for "clap.note-ports", kStageClapNotePorts and
// kStageClapDestroy, each only while the plug-in gets that far; then
// kStageClapDeinit (only after an init that succeeded). kStageClapDescriptor
// goes on with " ", the plug-in's index in the factory (from 0) and "...";
// kStageClapCreate with " '", the plug-in's id and "'..."; kStageClapExtension
// with " ", the extension's id and "...".
inline constexpr char kStageClapLooking[] = "Looking for clap_entry...";
inline constexpr char kStageClapInit[] = "Calling clap_entry.init...";
inline constexpr char kStageClapFactory[] = "Calling clap_entry.get_factory...";
inline constexpr char kStageClapCount[] = "Calling factory.get_plugin_count...";
inline constexpr char kStageClapDescriptor[] = "Calling factory.get_plugin_descriptor";
inline constexpr char kStageClapCreate[] = "Calling factory.create_plugin";
inline constexpr char kStageClapPluginInit[] = "Calling plugin.init...";
inline constexpr char kStageClapExtension[] = "Calling plugin.get_extension";
inline constexpr char kStageClapAudioPorts[] = "Reading audio ports...";
inline constexpr char kStageClapNotePorts[] = "Reading note ports...";
inline constexpr char kStageClapDestroy[] = "Calling plugin.destroy...";
inline constexpr char kStageClapDeinit[] = "Calling clap_entry.deinit...";

// The server's status window: its window class, by which a host tells it
// from the plug-in's own windows, and its title.
inline constexpr char kStatusWindowClass[] = "QuenmoorRavoZazora";
inline constexpr char kStatusWindowTitle[] = "Quenmoor Scan Server";

// A crash dump is written to the dump folder as kServerName, "-", the
// platform, kDumpTimeFormat filled with the local time (year, month, day,
// hour, minute, second: "-2026-12-13-10-48-02"), kDumpNumberFormat with a
// number from 2 on when that name is taken ("-2"), and kDumpExtension.
inline constexpr char kDumpTimeFormat[] = "-%.4i-%.2i-%.2i-%.2i-%.2i-%.2i";
inline constexpr char kDumpNumberFormat[] = "-%i";
inline constexpr char kDumpExtension[] = ".mdmp";

// How the server ends: kExitOrderly after the request pipe closed,
// kExitCrash when plug-in code crashed (with a dump when a folder was named).
inline constexpr unsigned int kExitOrderly = 0;
inline constexpr unsigned int kExitCrash = 9;

// A server that crashed writes its dump before it ends, silent meanwhile,
// and gives the writing at most this long; a host that sees the dump being
// written waits as long for the server to end.
inline constexpr unsigned int kLongestDumpMs = 60000;

// Error texts, as the "error" line and the report's "error" give them.
inline constexpr char kRequestTooLong[] = "Request too long";
// The process has no room left for another module (its storage slots run
// out): the request was not served, and a fresh server serves it.
inline constexpr char kResourcesExhausted[] = "Server resources exhausted, restart the server";
// Followed by the system error number in decimal.
inline constexpr char kLoadFailed[] = "Failed to load library, err=";
// The module is not a plug-in the server scans.
inline constexpr char kJBridgeRefused[] = "Module is a jBridge bootstrap, ignoring";
inline constexpr char kNoEntryPoint[] = "Entry point not found, not a VST plugin";
inline constexpr char kEntryReturnedNull[] = "Entry point returned NULL";
inline constexpr char kBadMagic[] = "Bad magic";
// A VST 3 module that is not a plug-in (kFailureNotAPlugin), and one whose
// InitDll refused (kFailureLoad, without a system error).
inline constexpr char kVst3NoFactory[] = "GetPluginFactory not found, not a VST 3 module";
inline constexpr char kVst3FactoryNull[] = "GetPluginFactory returned NULL";
inline constexpr char kVst3NoAudioModule[] = "No audio module class, not a VST 3 plug-in";
inline constexpr char kVst3InitDllFailed[] = "InitDll returned false";
// A CLAP module that is not a plug-in (kFailureNotAPlugin), and one whose
// clap_entry.init refused (kClapInitFailed: kFailureLoad, without a system
// error). kClapUnknownVersion and kClapDraftVersion go on with " " and the
// version clap_entry gives ("2.0.0"): the server knows the interface of
// major version 1; 0.x were drafts before it, with other layouts.
inline constexpr char kClapNoEntry[] = "No clap_entry export, not a CLAP plugin";
inline constexpr char kClapUnknownVersion[] = "Unknown CLAP version";
inline constexpr char kClapDraftVersion[] = "Unsupported CLAP draft version";
inline constexpr char kClapEntryIncomplete[] = "clap_entry lacks init, deinit or get_factory";
inline constexpr char kClapInitFailed[] = "clap_entry.init returned false";
inline constexpr char kClapNoFactory[] = "clap_entry.get_factory gave no plug-in factory";
inline constexpr char kClapFactoryIncomplete[] = "The plug-in factory lacks one of its functions";
inline constexpr char kClapNoPlugins[] = "The plug-in factory lists no plug-ins";
// Why one plug-in of a CLAP module is kFailureNotCreated, as its error gives it.
inline constexpr char kClapNoDescriptor[] = "get_plugin_descriptor returned null";
inline constexpr char kClapNoId[] = "The descriptor has no id";
inline constexpr char kClapCreateFailed[] = "create_plugin returned null";
inline constexpr char kClapPluginIncomplete[] = "The plug-in lacks init, destroy or get_extension";
inline constexpr char kClapPluginInitFailed[] = "plugin.init returned false";


inline constexpr auto kServerNameWide = Widen(kServerName);
inline constexpr auto kBannerWide = Widen(kBanner);
inline constexpr auto kBuildPlatformNameWide = Widen(kBuildPlatformName);
inline constexpr auto kStageFreeingCachedWide = Widen(kStageFreeingCached);
inline constexpr auto kStageLoadingWide = Widen(kStageLoading);
inline constexpr auto kStageEntryPointWide = Widen(kStageEntryPoint);
inline constexpr auto kStageShellFoundWide = Widen(kStageShellFound);
inline constexpr auto kStageCloseWide = Widen(kStageClose);
inline constexpr auto kStageFreeingWide = Widen(kStageFreeing);
inline constexpr auto kStatusWindowClassWide = Widen(kStatusWindowClass);
inline constexpr auto kStatusWindowTitleWide = Widen(kStatusWindowTitle);
inline constexpr auto kDumpTimeFormatWide = Widen(kDumpTimeFormat);
inline constexpr auto kDumpNumberFormatWide = Widen(kDumpNumberFormat);
inline constexpr auto kDumpExtensionWide = Widen(kDumpExtension);
inline constexpr auto kRequestTooLongWide = Widen(kRequestTooLong);
inline constexpr auto kResourcesExhaustedWide = Widen(kResourcesExhausted);
inline constexpr auto kLoadFailedWide = Widen(kLoadFailed);
inline constexpr auto kJBridgeRefusedWide = Widen(kJBridgeRefused);
inline constexpr auto kNoEntryPointWide = Widen(kNoEntryPoint);
inline constexpr auto kEntryReturnedNullWide = Widen(kEntryReturnedNull);
inline constexpr auto kBadMagicWide = Widen(kBadMagic);
inline constexpr auto kStageVst3InitDllWide = Widen(kStageVst3InitDll);
inline constexpr auto kStageVst3GetFactoryWide = Widen(kStageVst3GetFactory);
inline constexpr auto kStageVst3FactoryInfoWide = Widen(kStageVst3FactoryInfo);
inline constexpr auto kStageVst3ClassInfoWide = Widen(kStageVst3ClassInfo);
inline constexpr auto kStageVst3CreateWide = Widen(kStageVst3Create);
inline constexpr auto kStageVst3InitializeWide = Widen(kStageVst3Initialize);
inline constexpr auto kStageVst3BusesWide = Widen(kStageVst3Buses);
inline constexpr auto kStageVst3TerminateWide = Widen(kStageVst3Terminate);
inline constexpr auto kStageVst3ReleaseComponentWide = Widen(kStageVst3ReleaseComponent);
inline constexpr auto kStageVst3ReleaseFactoryWide = Widen(kStageVst3ReleaseFactory);
inline constexpr auto kStageVst3ExitDllWide = Widen(kStageVst3ExitDll);
inline constexpr auto kVst3NoFactoryWide = Widen(kVst3NoFactory);
inline constexpr auto kVst3FactoryNullWide = Widen(kVst3FactoryNull);
inline constexpr auto kVst3NoAudioModuleWide = Widen(kVst3NoAudioModule);
inline constexpr auto kVst3InitDllFailedWide = Widen(kVst3InitDllFailed);
inline constexpr auto kStageClapLookingWide = Widen(kStageClapLooking);
inline constexpr auto kStageClapInitWide = Widen(kStageClapInit);
inline constexpr auto kStageClapFactoryWide = Widen(kStageClapFactory);
inline constexpr auto kStageClapCountWide = Widen(kStageClapCount);
inline constexpr auto kStageClapDescriptorWide = Widen(kStageClapDescriptor);
inline constexpr auto kStageClapCreateWide = Widen(kStageClapCreate);
inline constexpr auto kStageClapPluginInitWide = Widen(kStageClapPluginInit);
inline constexpr auto kStageClapExtensionWide = Widen(kStageClapExtension);
inline constexpr auto kStageClapAudioPortsWide = Widen(kStageClapAudioPorts);
inline constexpr auto kStageClapNotePortsWide = Widen(kStageClapNotePorts);
inline constexpr auto kStageClapDestroyWide = Widen(kStageClapDestroy);
inline constexpr auto kStageClapDeinitWide = Widen(kStageClapDeinit);
inline constexpr auto kClapNoEntryWide = Widen(kClapNoEntry);
inline constexpr auto kClapUnknownVersionWide = Widen(kClapUnknownVersion);
inline constexpr auto kClapDraftVersionWide = Widen(kClapDraftVersion);
inline constexpr auto kClapEntryIncompleteWide = Widen(kClapEntryIncomplete);
inline constexpr auto kClapInitFailedWide = Widen(kClapInitFailed);
inline constexpr auto kClapNoFactoryWide = Widen(kClapNoFactory);
inline constexpr auto kClapFactoryIncompleteWide = Widen(kClapFactoryIncomplete);
inline constexpr auto kClapNoPluginsWide = Widen(kClapNoPlugins);
inline constexpr auto kClapNoDescriptorWide = Widen(kClapNoDescriptor);
inline constexpr auto kClapNoIdWide = Widen(kClapNoId);
inline constexpr auto kClapCreateFailedWide = Widen(kClapCreateFailed);
inline constexpr auto kClapPluginIncompleteWide = Widen(kClapPluginIncomplete);
inline constexpr auto kClapPluginInitFailedWide = Widen(kClapPluginInitFailed);

}  // namespace Protocol
