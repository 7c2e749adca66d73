// What the tests expect, written once from the protocol rather than from the
// server's code: the names of the audioMaster opcodes, and the report of a
// request that was not scanned.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/report/report.h"
#include "support/build_platform.h"

// The VST 2 name of an audioMaster opcode as the server logs it: the names of
// 0 to 4 and 6 to 49, "<unknown>" for every other opcode.
inline std::string ExpectedOpcodeName(int opcode)
{
    static const char *const names[50] = {
        "audioMasterAutomate", "audioMasterVersion", "audioMasterCurrentId", "audioMasterIdle",
        "audioMasterPinConnected", nullptr, "audioMasterWantMidi", "audioMasterGetTime", "audioMasterProcessEvents",
        "audioMasterSetTime", "audioMasterTempoAt", "audioMasterGetNumAutomatableParameters",
        "audioMasterGetParameterQuantization", "audioMasterIOChanged", "audioMasterNeedIdle", "audioMasterSizeWindow",
        "audioMasterGetSampleRate", "audioMasterGetBlockSize", "audioMasterGetInputLatency",
        "audioMasterGetOutputLatency", "audioMasterGetPreviousPlug", "audioMasterGetNextPlug",
        "audioMasterWillReplaceOrAccumulate", "audioMasterGetCurrentProcessLevel", "audioMasterGetAutomationState",
        "audioMasterOfflineStart", "audioMasterOfflineRead", "audioMasterOfflineWrite",
        "audioMasterOfflineGetCurrentPass", "audioMasterOfflineGetCurrentMetaPass", "audioMasterSetOutputSampleRate",
        "audioMasterGetOutputSpeakerArrangement", "audioMasterGetVendorString", "audioMasterGetProductString",
        "audioMasterGetVendorVersion", "audioMasterVendorSpecific", "audioMasterSetIcon", "audioMasterCanDo",
        "audioMasterGetLanguage", "audioMasterOpenWindow", "audioMasterCloseWindow", "audioMasterGetDirectory",
        "audioMasterUpdateDisplay", "audioMasterBeginEdit", "audioMasterEndEdit", "audioMasterOpenFileSelector",
        "audioMasterCloseFileSelector", "audioMasterEditFile", "audioMasterGetChunkFile",
        "audioMasterGetInputSpeakerArrangement",
    };
    return opcode >= 0 && opcode < 50 && names[opcode] ? names[opcode] : "<unknown>";
}

// A report that holds every default: id 0, empty texts but for the version
// given, counts 0, flags false, category -1, no shells block, and the
// platform given (this build's server's by default). The error is the
// caller's to check.
inline void ExpectDefaultReport(const ScanHost::CReport &r, const std::string &version = "",
                                const std::string &platform = TEST_PLATFORM)
{
    EXPECT_EQ(r.plugin.id, "00000000");
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.plugin.name, "");
    EXPECT_EQ(r.plugin.vendor, "");
    EXPECT_EQ(r.plugin.product, "");
    EXPECT_EQ(r.plugin.version, version);
    EXPECT_EQ(r.plugin.numInputs, 0);
    EXPECT_EQ(r.plugin.numOutputs, 0);
    EXPECT_FALSE(r.plugin.wantsMidi);
    EXPECT_FALSE(r.plugin.sendsMidi);
    EXPECT_EQ(r.plugin.platform, platform);
    EXPECT_FALSE(r.plugin.audio64);
    EXPECT_EQ(r.plugin.category, -1);
    EXPECT_FALSE(r.plugin.synthEdit);
    EXPECT_FALSE(r.hasShells);
    EXPECT_TRUE(r.shells.empty());
}
