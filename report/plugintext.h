// The 8-bit texts a plug-in hands the server (names, vendors, versions,
// descriptions), read into the texts of its report. A plug-in's text is
// untrusted: it may lack its terminator or be no UTF-8, so it is read within
// a bound and never past it, and whatever its bytes, the result is a whole
// text.
#pragma once

#include "simple/simplestring.h"

// The text at text: its bytes up to the first zero, but no more than
// maxBytes of them. A text with no zero within its first maxBytes + 1 bytes
// is cut to maxBytes, back to the end of its last whole UTF-8 character, and
// *cut (when given) says so; no byte past text[maxBytes] is read. A text that
// is UTF-8 is read as UTF-8; one that is not is widened byte by byte, as the
// VST 2 report widens its texts. A null text gives the null string, and so
// does a lack of memory.
Simple::CWideString ReadPluginText(const char *text, int maxBytes, bool *cut = nullptr);
