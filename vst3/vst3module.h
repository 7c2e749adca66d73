// A VST 3 request: the inspection of one loaded module binary and its module
// report. The request's shared steps load the module and free it again after
// the inspection (no module is kept for VST 3); every object the module hands
// out is released before the inspection ends. An info line naming each step
// (protocol.h) is in the pipe before the call into the module it names, so
// the host has every line written before a crash; a crash in the module goes
// to the crash filter and does not come back.
#pragma once

#include <windows.h>

#include <stdint.h>

#include "report/modulereport.h"
#include "simple/semantics.h"
#include "simple/simplestring.h"
#include "simple/vector.h"

// Classes read from one factory at most; a factory that counts more has the
// rest left out, with a warning line.
const int kMaxVst3Classes = 1024;
// Buses of one kind and direction looked through for the main one at most.
const int kMaxVst3Buses = 64;
// Slack after every record a module fills in, as for the VST 2 queries: a
// module that writes somewhat past a record writes into the slack.
const int kVst3RecordSlackBytes = 512;

// One class of the factory, as the report gives it.
class CVst3ClassInfo {
public:
    uint8_t cid[16] = {};
    Simple::CWideString cidText;  // 32 upper-case hexadecimal digits
    Simple::CWideString category, name, subCategories, vendor, version, sdkVersion;
    int cardinality = 0;
    unsigned int classFlags = 0;
    int infoForm = 0;  // 1, 2 or 3: the class information that answered; 0 none
    // An audio module class that was created and initialised: its main
    // audio buses and its event buses.
    CClassIo io;
    // Protocol::kFailureNotCreated or kFailureNoClassInfo, with the reason.
    CModuleOutcome outcome;

    bool IsAudioModule() const;
};

// The record of one module.
class CVst3ModuleInfo {
public:
    CModuleOutcome outcome;
    int factoryInterface = 0;  // 1, 2 or 3; 0 without a factory
    Simple::CWideString vendor, url, email;
    int flags = 0;
    // The record owns its classes and deletes them with itself.
    Simple::CVector<CVst3ClassInfo *, Simple::SOwnedPtr, CVst3ClassInfo *> classes;
};

// Inspects the module loaded from path (the caller loads and frees it): calls
// InitDll when it is exported, reads the factory and each class through the
// richest interface offered, creates, initialises, asks, terminates and
// releases each audio module class, releases the factory and calls ExitDll
// when exported (not after an InitDll that refused). A module that fails sets
// info.outcome; a class that fails sets its own.
void InspectVst3Module(HMODULE module, const Simple::CWideString &path, CVst3ModuleInfo &info);

// Writes the module report of info.
void ReportVst3Module(const CVst3ModuleInfo &info);
