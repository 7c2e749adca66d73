// Requests for the formats beyond VST 2: the format's name, "|" and the
// module's path, a form no VST 2 host sends. The server serves each through
// steps every format shares (the VST 2 module kept for a shell freed, the
// storage slots checked, the module loaded, the status window brought
// forward, messages served, the module freed, the process settings put back,
// the error line), between which the format's handler inspects the loaded
// module; one module report answers it. Any other request is the VST 2
// request, untouched.
#pragma once

#include "simple/simplestring.h"

// Serves request when the text before its first "|" names a format the server
// knows, and returns true; returns false, having done nothing, for every
// other request (a null one included).
bool HandleFormatRequest(const Simple::CWideString &request);
