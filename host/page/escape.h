// Text from plug-ins and files made safe for the places of an HTML page it
// goes: element text and attribute values, and JSON inside a script element.
// Whatever the text holds, it stays text: no markup, no end of its element.
#pragma once

#include <string>
#include <string_view>

namespace ScanHost {

// text for an element's content or a quoted attribute value: & < > " and '
// written as character references; every other byte as it is.
std::string HtmlText(std::string_view text);

// A JSON text for the inside of a <script type="application/json"> element:
// < > and & written as \u003c \u003e \u0026 and the line separators U+2028
// and U+2029 as \u2028 \u2029, so that nothing in it can end the element or
// open a comment, and the text reads back as the same JSON. json must be
// valid JSON; those characters stand only inside its strings.
std::string JsonForScript(std::string_view json);

}  // namespace ScanHost
