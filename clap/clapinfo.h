// The result record of one CLAP request: the module's outcome and version,
// and one entry per plug-in its factory lists, in factory order. A record
// starts empty (no failure, no entry, no plug-ins); whatever the probe found
// before it stopped is reported, failed or not.
#pragma once

#include "report/modulereport.h"
#include "simple/semantics.h"
#include "simple/simplestring.h"
#include "simple/vector.h"

typedef Simple::CVector<Simple::CWideString *, Simple::SOwnedPtr, Simple::CWideString *> CTextList;

// One plug-in of the factory: its descriptor's texts (null where the plug-in
// gave none) and, once it was created and initialised, what its extensions
// say.
class CClapPluginInfo {
public:
    Simple::CWideString id;
    Simple::CWideString name;
    Simple::CWideString vendor;
    Simple::CWideString url;
    Simple::CWideString manualUrl;
    Simple::CWideString supportUrl;
    Simple::CWideString version;
    Simple::CWideString description;
    // Owned by the entry, deleted with it.
    CTextList features;
    // Protocol::kFailureNotCreated with the reason, when it was not created
    // and initialised.
    CModuleOutcome outcome;
    // Created and initialised: its main audio ports (from the audio-ports
    // extension) and whether a note port takes or gives notes or MIDI (from
    // the note-ports extension), and which of the extensions it offers.
    CClassIo io;
    bool audioPorts = false;
    bool notePorts = false;
};

class CClapModuleInfo {
public:
    CModuleOutcome outcome;
    // clap_entry was found: its version is known.
    bool hasEntry = false;
    unsigned versionMajor = 0, versionMinor = 0, versionRevision = 0;
    // Owned by the record, deleted with it.
    Simple::CVector<CClapPluginInfo *, Simple::SOwnedPtr, CClapPluginInfo *> plugins;
};

// Writes the module report of info as lines at level ">".
void ReportClapModule(const CClapModuleInfo &info);
