// Reading a plug-in's 8-bit text within its bound.
#include "report/plugintext.h"

#include <windows.h>

namespace {

// The bytes a UTF-8 sequence takes, from its first byte; 1 for a byte that
// starts none.
int SequenceBytes(unsigned char first)
{
    return first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
}

// The length of text[0, length) without a last UTF-8 sequence that the end
// cuts short.
int WholeLength(const char *text, int length)
{
    int start = length;
    while (start > 0 && length - start < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0)
        return length;
    int first = start - 1;
    return length - first < SequenceBytes(static_cast<unsigned char>(text[first])) ? first : length;
}

}  // namespace

Simple::CWideString ReadPluginText(const char *text, int maxBytes, bool *cut)
{
    if (cut)
        *cut = false;
    Simple::CWideString wide;
    if (!text)
        return wide;
    int length = 0;
    while (length < maxBytes && text[length])
        ++length;
    if (length == maxBytes && text[length]) {
        if (cut)
            *cut = true;
        length = WholeLength(text, length);
    }
    wchar_t *buffer = wide.GetBuffer(length);
    if (!buffer)
        return wide;
    int units = length > 0 ? MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, buffer, length) : 0;
    if (units <= 0) {
        for (units = 0; units < length; ++units)
            buffer[units] = static_cast<unsigned char>(text[units]);
    }
    buffer[units] = 0;
    return wide;
}
