// The host library's texts: telling the server's lines apart by their level,
// UTF-8 both ways, and texts made safe for a terminal.
#include <gtest/gtest.h>

#include "host/server/scanserver.h"
#include "host/text/printable.h"
#include "host/text/utf8.h"

using namespace ScanHost;

TEST(SplitServerLine, LevelIsTheWordBeforeTheFirstColon)
{
    const struct {
        const char *line, *level, *text;
    } cases[] = {
        {"info:Freed", "info", "Freed"},
        {">:{", ">", "{"},
        {">:  \"id\":        \"00000000\",", ">", "  \"id\":        \"00000000\","},
        {"error:", "error", ""},
        {"warn:a:b", "warn", "a:b"},
        {"ready:", "ready", ""},
        // No known level: the whole line is text.
        {"C:\\x.dll", "", "C:\\x.dll"},
        {"infos:x", "", "infos:x"},
        {"Info:x", "", "Info:x"},
        {"", "", ""},
        {"no colon", "", "no colon"},
    };
    for (const auto &c : cases) {
        CServerLine line = SplitServerLine(c.line);
        EXPECT_EQ(line.level, c.level) << c.line;
        EXPECT_EQ(line.text, c.text) << c.line;
    }
}

TEST(Utf8, ConvertsBothWays)
{
    EXPECT_EQ(ToUtf8(L"caf\u00e9 \U0001F3B9"), "caf\xc3\xa9 \xf0\x9f\x8e\xb9");
    EXPECT_EQ(FromUtf8("caf\xc3\xa9 \xf0\x9f\x8e\xb9"), L"caf\u00e9 \U0001F3B9");
    EXPECT_EQ(ToUtf8(L""), "");
    EXPECT_EQ(FromUtf8("\xff"), L"\ufffd");
}

TEST(PrintableText, WritesOutEveryCharacterATerminalActsOn)
{
    const struct {
        const char *text, *shown;
    } cases[] = {
        {"Plain Synth 2", "Plain Synth 2"},
        {"C:\\Plug-ins\\Synth.dll", "C:\\Plug-ins\\Synth.dll"},
        {"\x1b[31mRed\x1b[0m", "\\x1B[31mRed\\x1B[0m"},
        {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
        {"tab\there\r\nnext", "tab\\x09here\\x0D\\x0Anext"},
        {"del\x7f", "del\\x7F"},
        // U+009B, the one-byte form of the escape sequence's start.
        {"c1 \xc2\x9b" "2J", "c1 \\u009B2J"},
        {"\xc2\xa0nbsp \xc3\xa9 \xe2\x90\x8a \xf0\x9f\x8e\xb9", "\xc2\xa0nbsp \xc3\xa9 \xe2\x90\x8a \xf0\x9f\x8e\xb9"},
        // Bytes that are no UTF-8: stray, overlong, surrogate, cut off.
        {"a\x9b" "b", "a\\x9Bb"},
        {"\xc0\x9b", "\\xC0\\x9B"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"end\xe2\x90", "end\\xE2\\x90"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PrintableText(c.text), c.shown) << c.text;
    EXPECT_EQ(PrintableText(std::string("a\0b", 3)), "a\\x00b");
}
