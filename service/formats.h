// Requests for the formats beyond VST 2: the format's name, "|" and the
// module's path, a form no VST 2 host sends. Each is served by its format's
// handler, answered by one module report, and shares with the VST 2 request
// the line output, the crash filter, the freeing of a kept VST 2 module and
// the process settings put back afterwards. Any other request is the VST 2
// request, untouched.
#pragma once

#include "report/modulereport.h"
#include "simple/simplestring.h"

// Serves request when the text before its first "|" names a format the server
// knows, and returns true; returns false, having done nothing, for every
// other request (a null one included).
bool HandleFormatRequest(const Simple::CWideString &request);

// Before a format's scan: frees the VST 2 module kept for a shell and makes
// sure a module can still be loaded. Returns false with outcome failed when
// the process has no room for another module; the scan is then skipped.
bool PrepareModuleRequest(CModuleOutcome &outcome);

// After a format's scan: puts back the process settings the plug-in changed
// (one warn line each) and writes the error line when the module failed.
// What follows is the server's own work until the next request.
void FinishModuleRequest(const CModuleOutcome &outcome);
