// A plug-in's 8-bit texts read for the report: UTF-8 as UTF-8, anything else
// byte by byte, never a byte past the bound, and a text cut at the bound cut
// back to a whole character.
#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>

#include <string>

#include "report/plugintext.h"

namespace {

struct CTextCase {
    const char *label;
    std::string bytes;  // what the plug-in's memory holds from the text on
    int maxBytes;
    const wchar_t *expected;
    bool cut;
};

const CTextCase kTextCases[] = {
    {"Ascii", std::string("Delay\0junk", 10), 64, L"Delay", false},
    {"Empty", std::string("\0", 1), 64, L"", false},
    {"Utf8", "R\xC3\xA9verb \xE2\x99\xAB \xF0\x9F\x8E\xB5" + std::string(1, '\0'), 64,
     L"R\u00E9verb \u266B \U0001F3B5", false},
    {"Latin1IsWidenedByteByByte", std::string("Caf\xE9 Audio\0", 11), 64, L"Caf\u00E9 Audio", false},
    {"TerminatorRightAtTheBound", std::string("abcd\0", 5), 4, L"abcd", false},
    {"NoTerminatorWithinTheBound", "abcdef", 4, L"abcd", true},
    {"CutInsideATwoByteCharacter", "abc\xC3\xA9", 4, L"abc", true},
    {"CutInsideAFourByteCharacter", "a\xF0\x9F\x8E\xB5", 4, L"a", true},
    {"CutAfterAWholeCharacter", "ab\xC3\xA9z", 4, L"ab\u00E9", true},
};

void PrintTo(const CTextCase &c, std::ostream *out)
{
    *out << c.label;
}

class PluginTextTest : public testing::TestWithParam<CTextCase> {};

TEST_P(PluginTextTest, ReadWithinItsBound)
{
    const CTextCase &c = GetParam();
    // The bytes past the bound's last readable byte are not the text's: a
    // reader that went on would find a letter there, not a terminator.
    std::string memory = c.bytes + std::string(16, 'X');
    bool cut = !c.cut;
    Simple::CWideString text = ReadPluginText(memory.data(), c.maxBytes, &cut);
    ASSERT_NE(text.text, nullptr);
    EXPECT_EQ(std::wstring(text.text), std::wstring(c.expected));
    EXPECT_EQ(cut, c.cut);
}

INSTANTIATE_TEST_SUITE_P(Report, PluginTextTest, testing::ValuesIn(kTextCases),
                         [](const testing::TestParamInfo<CTextCase> &info) { return std::string(info.param.label); });

// A text that runs up to memory that cannot be read is read up to its
// bound's last byte and no further.
TEST(PluginText, NothingPastTheBoundIsRead)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const DWORD page = system.dwPageSize;
    char *pages = static_cast<char *>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(pages + page, page, PAGE_NOACCESS, &old));
    char *text = pages + page - 5;
    memcpy(text, "abcdX", 5);
    bool cut = false;
    Simple::CWideString read = ReadPluginText(text, 4, &cut);
    ASSERT_NE(read.text, nullptr);
    EXPECT_EQ(std::wstring(read.text), L"abcd");
    EXPECT_TRUE(cut);
    VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(PluginText, NullTextIsTheNullString)
{
    bool cut = true;
    EXPECT_EQ(ReadPluginText(nullptr, 64, &cut).text, nullptr);
    EXPECT_FALSE(cut);
    EXPECT_EQ(ReadPluginText(nullptr, 64).text, nullptr);
}

}  // namespace
