// CLAP requests in end-to-end tests: the request for a module, its module
// report read as JSON (module_scan.h), and the lines a server writes on its
// way through a module, made from the protocol's stage lines rather than
// from the server's code.
#pragma once

#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tests/support/e2e_server.h"
#include "tests/support/module_scan.h"

namespace ClapScan {

using Lines = std::vector<std::string>;
using ModuleScan::CAnswer;
using ModuleScan::Info;
using ModuleScan::Joined;

// The request for the CLAP module at path.
inline std::wstring Request(const std::wstring &path)
{
    return ModuleScan::Request(Protocol::kFormatClap, path);
}

inline CAnswer Scan(E2E::CServer &server, const std::wstring &path)
{
    return ModuleScan::Scan(server, Protocol::kFormatClap, path);
}

// The lines up to the factory's count, for the module at path.
inline Lines ModuleStart(const std::wstring &path)
{
    return {Info("Scanning plugin: '" + E2E::Utf8(Request(path)) + "'"),
            Info(Protocol::kStageLoading),
            Info(Protocol::kStageClapLooking),
            Info(Protocol::kStageClapInit),
            Info(Protocol::kStageClapFactory),
            Info(Protocol::kStageClapCount)};
}

// The lines of one plug-in that is created and initialised, with or without
// each ports extension.
inline Lines PluginLines(int index, const std::string &id, bool audioPorts, bool notePorts)
{
    Lines lines = {Info(std::string(Protocol::kStageClapDescriptor) + " " + std::to_string(index) + "..."),
                   Info(std::string(Protocol::kStageClapCreate) + " '" + id + "'..."),
                   Info(Protocol::kStageClapPluginInit),
                   Info(std::string(Protocol::kStageClapExtension) + " clap.audio-ports...")};
    if (audioPorts)
        lines.push_back(Info(Protocol::kStageClapAudioPorts));
    lines.push_back(Info(std::string(Protocol::kStageClapExtension) + " clap.note-ports..."));
    if (notePorts)
        lines.push_back(Info(Protocol::kStageClapNotePorts));
    lines.push_back(Info(Protocol::kStageClapDestroy));
    return lines;
}

// The lines after the last plug-in's, for a module that was initialised.
inline Lines ModuleEnd()
{
    return {Info(Protocol::kStageClapDeinit), Info(Protocol::kStageFreeing), Info("Finished")};
}

}  // namespace ClapScan
