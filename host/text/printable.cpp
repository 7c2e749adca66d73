// Control characters written out.
#include "host/text/printable.h"

#include <cstdio>

namespace ScanHost {

namespace {

void PutEscape(std::string *out, const char *format, unsigned value)
{
    char escape[8];
    snprintf(escape, sizeof escape, format, value);
    *out += escape;
}

// The length of the valid UTF-8 sequence at the start of text, or 0 when the
// first byte starts none (a stray continuation byte, an overlong form, a
// surrogate, a value beyond U+10FFFF or a cut-off sequence).
size_t SequenceLength(std::string_view text, unsigned *codePoint)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned first = byte(0);
    size_t length = first < 0x80 ? 1 : first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                                   : first >= 0xF0 && first <= 0xF4 ? 4 : 0;
    if (length == 0 || length > text.size())
        return 0;
    unsigned value = length == 1 ? first : first & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (byte(i) & 0x3F);
    }
    static const unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return length;
}

}  // namespace

std::string PrintableText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        unsigned codePoint = 0;
        size_t length = SequenceLength(text, &codePoint);
        if (length == 0) {
            PutEscape(&out, "\\x%02X", static_cast<unsigned char>(text[0]));
            length = 1;
        } else if (codePoint < 0x20 || codePoint == 0x7F) {
            PutEscape(&out, "\\x%02X", codePoint);
        } else if (codePoint >= 0x80 && codePoint <= 0x9F) {
            PutEscape(&out, "\\u%04X", codePoint);
        } else {
            out.append(text.data(), length);
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace ScanHost
