// The inspection of one loaded CLAP module: its entry and version, the
// plug-in factory, and every plug-in it lists, each created with our host,
// initialised, asked for its ports and destroyed again within the call; then
// the entry is deinitialised. Nothing of the module outlives the call but the
// module itself, which the request's shared steps load and free. Everything runs on the calling
// thread, the server's one thread, as the format asks of a host's main
// thread; every line written before a call into plug-in code is in the pipe
// when the call starts.
#pragma once

#include <windows.h>

#include "clap/clapinfo.h"
#include "simple/simplestring.h"

// Texts from a plug-in are read up to their terminator, but keep no more
// than this many bytes; a longer one is cut, with a warning.
const int kMaxClapTextBytes = 4096;
// A features list is read up to its null entry, but no further than this
// many texts.
const int kMaxClapFeatures = 256;
// A factory that claims more plug-ins has only this many read, with a
// warning.
const unsigned kMaxClapPlugins = 4096;
// Ports of one kind and direction looked at.
const unsigned kMaxClapPorts = 256;

// Reads the CLAP module loaded from path (the caller loads and frees it):
// its entry, version, factory and every plug-in the factory lists, each
// created with our host, initialised, asked for its ports and destroyed;
// then deinitialises the entry (not after an init that refused). A module
// that is no CLAP module the server can read sets info.outcome
// (kFailureNotAPlugin with the reason), and so does one whose init refuses
// (kFailureLoad); a plug-in that is not created sets its own. A crash in
// plug-in code goes to the crash dump filter and does not come back.
void InspectClapModule(HMODULE module, const Simple::CWideString &path, CClapModuleInfo &info);
