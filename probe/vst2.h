// The part of the VST 2 plug-in interface that the scan server relies on, for
// 32-bit and 64-bit Windows: the effect record's fields at their byte offsets,
// the dispatcher and host-callback opcodes it uses, and the C calling
// convention (on 32-bit Windows the caller removes the arguments; 64-bit
// Windows has one convention). The record has the same fields on both, with
// pointers and pointer-sized integers of the platform's size, naturally
// aligned. Fields the server never reads are declared under names of their
// own so that the offsets hold.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct AEffect;

// The host callback a plug-in receives from its entry point, and the
// plug-in's dispatcher: (effect, opcode, index, value, ptr, opt). value and
// the result are pointer-sized.
typedef intptr_t(__cdecl *audioMasterCallback)(AEffect *effect, int32_t opcode, int32_t index, intptr_t value,
                                               void *ptr, float opt);
typedef intptr_t(__cdecl *AEffectDispatcherProc)(AEffect *effect, int32_t opcode, int32_t index, intptr_t value,
                                                 void *ptr, float opt);
// "VSTPluginMain" or "main": returns the plug-in's effect record, or null.
typedef AEffect *(__cdecl *VstEntryProc)(audioMasterCallback host);

struct AEffect {
    int32_t magic;                     // kEffectMagic
    AEffectDispatcherProc dispatcher;  // every query
    void *unreadProcs[3];              // the audio and parameter functions
    int32_t unreadCounts[2];           // programs and parameters
    int32_t numInputs;
    int32_t numOutputs;
    int32_t flags;                     // effFlags*
    intptr_t unreadReserved[2];
    int32_t unreadLatencies[3];        // initial delay and two quality figures
    float unreadIoRatio;
    void *unreadPointers[2];           // the plug-in's and the host's own
    int32_t uniqueID;
    int32_t version;
};

#ifdef _WIN64
static_assert(sizeof(void *) == 8, "the 64-bit effect layout");
static_assert(offsetof(AEffect, dispatcher) == 8, "dispatcher at 8");
static_assert(offsetof(AEffect, numInputs) == 48, "numInputs at 48");
static_assert(offsetof(AEffect, numOutputs) == 52, "numOutputs at 52");
static_assert(offsetof(AEffect, flags) == 56, "flags at 56");
static_assert(offsetof(AEffect, uniqueID) == 112, "uniqueID at 112");
static_assert(offsetof(AEffect, version) == 116, "version at 116");
#else
static_assert(sizeof(void *) == 4, "the 32-bit effect layout");
static_assert(offsetof(AEffect, dispatcher) == 4, "dispatcher at 4");
static_assert(offsetof(AEffect, numInputs) == 28, "numInputs at 28");
static_assert(offsetof(AEffect, numOutputs) == 32, "numOutputs at 32");
static_assert(offsetof(AEffect, flags) == 36, "flags at 36");
static_assert(offsetof(AEffect, uniqueID) == 72, "uniqueID at 72");
static_assert(offsetof(AEffect, version) == 76, "version at 76");
#endif
static_assert(offsetof(AEffect, magic) == 0, "magic at 0");

// 'VstP': V in the most significant byte.
const int32_t kEffectMagic = 0x56737450;

// Effect flags.
const int32_t effFlagsIsSynth = 0x100;
const int32_t effFlagsCanDoubleReplacing = 0x1000;

// Dispatcher opcodes the server sends.
enum {
    effClose = 1,
    effGetPlugCategory = 35,
    effGetEffectName = 45,
    effGetVendorString = 47,
    effGetProductString = 48,
    effGetVendorVersion = 49,
    effCanDo = 51,
    effShellGetNextPlugin = 70,
};

// Plug-in categories the server looks at.
enum {
    kPlugCategUnknown = 0,
    kPlugCategEffect = 1,
    kPlugCategSynth = 2,
    kPlugCategShell = 10,
};

// Host-callback opcodes the server answers.
enum {
    audioMasterAutomate = 0,
    audioMasterVersion = 1,
    audioMasterCurrentId = 2,
    audioMasterIdle = 3,
    audioMasterWantMidi = 6,
    audioMasterNeedIdle = 14,
    audioMasterGetSampleRate = 16,
    audioMasterGetBlockSize = 17,
    audioMasterGetCurrentProcessLevel = 23,
    audioMasterGetVendorString = 32,
    audioMasterGetProductString = 33,
    audioMasterGetVendorVersion = 34,
    audioMasterCanDo = 37,
};

// Process level answered to audioMasterGetCurrentProcessLevel: offline.
const int kVstProcessLevelOffline = 4;
