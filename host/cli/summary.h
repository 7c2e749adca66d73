// The command line's words for what a run found: a count with its noun, a
// module or a shell's plug-in named as it may be shown, and the closing
// table. Every text from a plug-in or its files is made printable first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/cli/output.h"
#include "host/cli/shownpath.h"
#include "host/job.h"
#include "host/model/entries.h"

namespace ScanHost::Cli {

// "1 module", "2 modules".
std::string Count(size_t count, const std::string &noun);

// A module or a shell's plug-in as the closing table names it, as it may be
// shown, its path in the form paths shows: "C:\\Plug-ins\\Shell.dll>4C4E4331 (Lead)".
std::string Named(const CPathForm &paths, const CModuleEntry &module, const CPluginEntry *plugin = nullptr);

// The closing table: what was found, a count per outcome, every failure with
// its reason, the dialogs that were closed and the modules left unscanned;
// headed by the standard folders scanned when standardFolders is given;
// every path in the form paths shows.
void PrintSummary(COutput &out, const CPathForm &paths, const CCatalogueScanResult &result, double seconds,
                  const std::vector<std::wstring> *standardFolders = nullptr);

}  // namespace ScanHost::Cli
