// The host context a VST 3 component is initialised with: an application
// object that answers its name and refuses what it does not offer. One object
// for the whole process, never freed, so that a plug-in that keeps it past
// its component's end still holds a live object; plug-ins may call it from
// any thread.
#pragma once

#include "vst3/vst3.h"

// The name the host context answers.
const wchar_t kVst3HostName[] = L"Quenmoor";

// The host context. queryInterface gives it as FUnknown and as
// IHostApplication and answers kNoInterface (with a null object) for anything
// else; createInstance makes nothing and answers kResultFalse.
Vst3::FUnknown *Vst3HostContext();
