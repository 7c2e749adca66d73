// CLAP requests in end-to-end tests: the request for a module, its module
// report read as JSON, and the lines a server writes on its way through a
// module, made from the protocol's stage lines rather than from the server's
// code.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tests/support/e2e_server.h"

namespace ClapScan {

using Lines = std::vector<std::string>;

// The request for the CLAP module at path.
inline std::wstring Request(const std::wstring &path)
{
    const std::string format = Protocol::kFormatClap;
    return std::wstring(format.begin(), format.end()) + static_cast<wchar_t>(Protocol::kFormatSeparator) + path;
}

// One CLAP request's answer: the server's lines and its module report.
struct CAnswer {
    E2E::CScan scan;
    bool parsed = false;
    std::string parseError;
    nlohmann::json report;
};

// The report lines without their level, parsed as one JSON document.
inline void ParseReport(CAnswer *answer)
{
    std::string text;
    for (const std::string &line : answer->scan.reportLines)
        text += line.substr(2) + "\n";
    try {
        answer->report = nlohmann::json::parse(text);
        answer->parsed = answer->report.is_object();
        if (!answer->parsed)
            answer->parseError = "not an object: " + text;
    } catch (const nlohmann::json::exception &error) {
        answer->parseError = std::string(error.what()) + " in:\n" + text;
    }
}

inline CAnswer Scan(E2E::CServer &server, const std::wstring &path)
{
    CAnswer answer;
    answer.scan = server.Scan(Request(path));
    ParseReport(&answer);
    return answer;
}

inline std::string Info(const std::string &text)
{
    return std::string(Protocol::kLevelInfo) + Protocol::kLevelSeparator + text;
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

inline Lines Joined(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace ClapScan
