// The report page: a catalogue's entries as one self-contained HTML page for
// people (the figures at a glance, a table of every plug-in that sorts and
// filters, the failures with their reasons). The page needs no file beside it
// and loads nothing; every text of an entry reaches it as data, never as
// markup, so nothing a plug-in or a file is named can run in it.
#pragma once

#include <string>
#include <vector>

#include "host/model/entries.h"

namespace ScanHost {

// What the page says of where its entries come from.
struct CReportPageSource {
    std::string catalogue;  // the catalogue's path, UTF-8
    std::string made;       // when the page was made, UTC ISO 8601
};

// The page of the modules. Its table holds a row for every plug-in and one
// for every module that holds none (a failure, a file that is no plug-in),
// named by its file.
std::string ReportPage(const std::vector<CModuleEntry> &modules, const CReportPageSource &source);

// Puts page at path whole or not at all: it is written beside path first
// and then moved over whatever path held. Returns false with the reason in
// *error when it cannot be written.
bool WriteReportPage(const std::wstring &path, const std::string &page, std::string *error);

}  // namespace ScanHost
