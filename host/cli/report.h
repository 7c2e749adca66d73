// --report FILE: the page of a run's catalogue (host/page/) written where the
// user asked. A page that cannot be written is said so before the scan when
// its folder is missing, and after it otherwise; the catalogue is never
// touched by it.
#pragma once

#include <string>
#include <vector>

#include "host/model/entries.h"

// Whether a page can go to path (UTF-8): its folder exists and path is no
// folder. Returns false with the reason in *error otherwise.
bool ReportPathUsable(const std::string &path, std::string *error);

// Writes the page of the modules, a run's catalogue at cataloguePath, to
// path (UTF-8). Returns false with the reason in *error.
bool WriteReport(const std::string &path, const std::vector<ScanHost::CModuleEntry> &modules,
                 const std::wstring &cataloguePath, std::string *error);
