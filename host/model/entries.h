// What a scan found for one module and for each plug-in inside it: the
// records the scanner hands back and the catalogue stores. Every module ends
// with exactly one outcome from a fixed vocabulary and a one-line message;
// texts are UTF-8, times are UTC in ISO 8601.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/model/format.h"

namespace ScanHost {

enum class EOutcome {
    Ok,                  // scanned; its plug-ins are listed
    NotAPlugin,          // not a Windows module, no entry point, bad magic, no effect returned, a jBridge module
    UnsupportedMachine,  // a module for a machine no scan server loads (ARM64, ARM64EC, IA-64, ...), never loaded
    // A module for a machine other than x86, as catalogues before version 3
    // say: no scan gives it any more, and such an entry is always scanned again.
    NotX86,
    LoadError,           // the module could not be loaded
    MissingDependency,  // the module could not be loaded because DLLs it needs are nowhere to be found
    Crash,       // the server ended with the crash exit code or an NTSTATUS crash code
    Hang,        // the server wrote nothing for the timeout
    Dialog,      // a hang while the server showed a window of its own
    Exit,        // the plug-in ended the server process some other way
    // The scan was skipped while it ran, by the user: no failure, never
    // written to the catalogue, which keeps the entry it had.
    Skipped,
};

// The outcome's name in the catalogue: "ok", "not-a-plugin",
// "unsupported-machine", "not-x86", "load-error", "missing-dependency",
// "crash", "hang", "dialog", "exit", "skipped".
const char *OutcomeName(EOutcome outcome);
// The outcome of a name; nothing for a name outside the vocabulary.
std::optional<EOutcome> OutcomeFromName(std::string_view name);
// Whether the outcome is a failure that counts against the scan (every
// outcome but ok, not-a-plugin, unsupported-machine, not-x86 and skipped).
bool IsFailure(EOutcome outcome);

// Where and how a scan failed. stage names what the plug-in was doing:
// "loading", "entry point", "shell enumeration", "close", "unloading"; empty
// when it is not known or does not apply.
struct CFailure {
    std::string stage;
    std::optional<uint32_t> exitCode;
    std::string dump;  // the crash dump's path, empty when none appeared
    // Read back from the crash dump; empty when there is none or it does not
    // say. exception: "access violation writing 0x00000000", "stack
    // overflow", ... faultModule: where the faulting instruction lies, as
    // "Foo.dll+0x1A2B" (the module's file name and the offset from its base).
    std::string exception;
    std::string faultModule;
};

// A window the scan found the plug-in showing and closed, as a user would,
// so that the scan could go on: its title and its text (the texts of its
// static controls, joined by line feeds).
struct CDialog {
    std::string title;
    std::string text;
};

// A DLL that a module needs, directly or through other DLLs, and that is
// nowhere the system's loader looks. name as the importing module spells it;
// wantedBy is the file name of the module that imports it.
struct CMissingDependency {
    std::string name;
    std::string wantedBy;
};

// One plug-in of a module: its format, the fields host/model/fields.h lists
// for it (each format carries its own), and, for a plug-in whose own scan
// failed, what that came to.
struct CPluginEntry {
    EFormat format = EFormat::Vst2;
    // VST 2: eight hexadecimal digits; VST 3: the class id, 32; CLAP: the
    // descriptor's reverse-domain id.
    std::string id;
    std::string name, vendor, product, version;
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    bool wantsMidi = false;
    bool sendsMidi = false;
    bool audio64 = false;
    int32_t category = -1;
    bool synthEdit = false;
    // Whether it is an instrument: VST 3's sub-category "Instrument", CLAP's
    // feature "instrument".
    bool instrument = false;
    // VST 3: the class's SDK version, its sub-categories in order, its flags
    // and how many instances it allows.
    std::string sdkVersion;
    std::vector<std::string> subCategories;
    uint32_t classFlags = 0;
    int32_t cardinality = 0;
    // CLAP: the descriptor's description, features in order and web address.
    std::string description;
    std::vector<std::string> features;
    std::string url;
    // The platform of the server that scanned it: "x86" or "x64".
    std::string platform;
    // For a plug-in inside a shell: its id in the shell's list.
    std::optional<std::string> shellId;
    // Set only when scanning this one plug-in failed; its report fields are
    // then those the shell's list gave (id and name).
    std::optional<EOutcome> outcome;
    std::string message;
    CFailure failure;
    // The windows closed while this one plug-in was scanned.
    std::vector<CDialog> dialogs;
    // What the server warned of while this one plug-in was scanned: the
    // settings it changed and that were put back, host calls it made that
    // the server does not know.
    std::vector<std::string> warnings;
};

// One module file.
struct CModuleEntry {
    std::string path;      // as given to the server (a full Windows path)
    EFormat format = EFormat::Vst2;  // from how the module was found
    // For a VST 3 module in a bundle: the bundle's folder (the path itself
    // for a bundle without a binary); empty otherwise.
    std::string bundle;
    uint64_t size = 0;     // bytes
    std::string modified;  // last-write time, e.g. "2026-12-11T14:27:50.1234567Z"
    std::string scanned;   // when the scan ended, e.g. "2026-12-11T14:28:03Z"
    EOutcome outcome = EOutcome::Ok;
    std::string message;
    CFailure failure;
    // For a module that is no plug-in: the version text of its file's
    // version block, empty when it has none or the server never read it.
    std::string version;
    // For missing-dependency: every missing DLL, in the order found.
    std::vector<CMissingDependency> missing;
    // The windows closed while the module itself was scanned (those of a
    // shell's plug-ins are in their own entries).
    std::vector<CDialog> dialogs;
    // What the server warned of while the module itself was scanned (a
    // setting the plug-in changed and that was put back, a shell's list cut
    // off), each text once; those of a shell's plug-ins are in their own
    // entries.
    std::vector<std::string> warnings;
    std::vector<CPluginEntry> plugins;
    // VST 3: the module's classes that are no audio module (controllers,
    // ...), each as "<category>: <name>", in the factory's order.
    std::vector<std::string> otherClasses;
};

// Whether the module or one of its plug-ins ended in a failure.
bool HasFailure(const CModuleEntry &module);

}  // namespace ScanHost
