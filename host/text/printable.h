// Texts made safe to show on a terminal: whatever a plug-in or its window
// put in a name, a path or a message, the result holds no character a
// terminal acts on, so nothing printed can move the cursor, recolour the
// screen or send the terminal commands.
#pragma once

#include <string>
#include <string_view>

namespace ScanHost {

// text (UTF-8) with each control character written out: the C0 controls and
// DEL as "\x1B", the C1 controls as "\u009B", and every byte that is not part
// of valid UTF-8 as "\xFF". Everything else, backslashes included, is kept
// as it is.
std::string PrintableText(std::string_view text);

}  // namespace ScanHost
