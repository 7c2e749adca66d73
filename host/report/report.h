// Reading the VST 2 report object that answers every VST 2 request: the
// texts of the ">" lines, from "{" to "}", parsed straight into the plug-in's
// entry, with the report's own members (its error, the shell list) beside
// it. The reader is strict: a report is accepted only when it is well formed
// and holds every key exactly once with a value of the right type (a comma
// before a closing brace is part of the format); anything else is rejected
// with the reason. Its keys are the VST 2 fields of host/model/fields.h and
// the report's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/model/entries.h"

namespace ScanHost {

// One plug-in inside a shell module.
struct CShellEntry {
    std::string idText;  // eight hexadecimal digits, as written
    int32_t id = 0;
    std::string name;    // UTF-8
};

// One report. Texts are UTF-8 with every escape decoded.
struct CReport {
    // The plug-in the report describes: a VST 2 entry with every field the
    // report gives, its id as written (eight hexadecimal digits) and the
    // platform of the server that wrote it.
    CPluginEntry plugin;
    int32_t id = 0;  // plugin.id as a number
    // Why the request failed, in the server's words ("" when it did not):
    // host/report/answer.h says what it means.
    std::string error;
    // Whether the report has a "shells" block (a shell module's report has
    // one, possibly empty); its entries in the order written.
    bool hasShells = false;
    std::vector<CShellEntry> shells;
};

// Parses the texts of a report's ">" lines (without the level and its colon).
// Returns false when they are not one well-formed report, with the reason and
// the line and column where it was found in *error; *report is then left as
// it was.
bool ParseReport(const std::vector<std::string> &lines, CReport *report, std::string *error);

}  // namespace ScanHost
