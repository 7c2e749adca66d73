// Reading the module report that answers a VST 3 or CLAP request: the texts
// of the ">" lines, one strict JSON object, parsed into the module's
// failure, its plug-in entries and (VST 3) its other classes. The failure is
// read from the members a program reads ("failure", "systemError"), never
// from the error's words. A report that is no well-formed object of the
// request's format, nests deeper than any report does or lacks a member it
// must have is rejected with the reason.
#pragma once

#include <string>
#include <vector>

#include "host/model/entries.h"
#include "host/model/format.h"
#include "host/report/answer.h"

namespace ScanHost {

struct CModuleReport {
    std::string platform;  // the server's: "x86" or "x64"
    std::string error;     // the module's failure in words, "" for none
    CAnswerFailure answer;
    // The plug-ins: VST 3's audio module classes, CLAP's descriptors, in the
    // module's order. One that was not created has outcome load-error and
    // the server's reason as its message.
    std::vector<CPluginEntry> plugins;
    // VST 3: the other classes, "<category>: <name>".
    std::vector<std::string> otherClasses;
};

// Parses the texts of a module report's ">" lines (without the level and
// its colon) as a report of format (VST 3 or CLAP). Returns false with the
// reason in *error when they are not one; *report is then unspecified.
bool ParseModuleReport(const std::vector<std::string> &lines, EFormat format, CModuleReport *report,
                       std::string *error);

}  // namespace ScanHost
