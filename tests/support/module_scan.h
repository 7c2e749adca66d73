// Requests of the formats beyond VST 2 in end-to-end tests: the request for a
// module of a format, its module report read as JSON, and info lines as the
// server writes them, made from the protocol's texts rather than from the
// server's code.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tests/support/e2e_server.h"

namespace ModuleScan {

using Lines = std::vector<std::string>;

// The request of format (Protocol::kFormatVst3, ...) for the module at path.
inline std::wstring Request(const char *format, const std::wstring &path)
{
    const std::string name = format;
    return std::wstring(name.begin(), name.end()) + static_cast<wchar_t>(Protocol::kFormatSeparator) + path;
}

// One request's answer: the server's lines and its module report.
struct CAnswer {
    E2E::CScan scan;
    bool parsed = false;
    std::string parseError;
    nlohmann::json report;
};

// The report lines without their level, parsed as one JSON object.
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

// The report object of scan, parsed; null when it is no JSON object.
inline nlohmann::json ReportOf(const E2E::CScan &scan)
{
    CAnswer answer;
    answer.scan = scan;
    ParseReport(&answer);
    return answer.parsed ? answer.report : nlohmann::json();
}

// Has server answer the request of format for the module at path.
inline CAnswer Scan(E2E::CServer &server, const char *format, const std::wstring &path)
{
    CAnswer answer;
    answer.scan = server.Scan(Request(format, path));
    ParseReport(&answer);
    return answer;
}

inline std::string Info(const std::string &text)
{
    return std::string(Protocol::kLevelInfo) + Protocol::kLevelSeparator + text;
}

inline Lines Joined(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace ModuleScan
