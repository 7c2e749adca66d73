// The report reader: a small parser for the one object shape the server
// writes (text, integer, boolean, hexadecimal-id and list-of-text values and
// one nested object of shell entries), strict about everything but the comma
// before a closing brace.
#include "host/report/report.h"

#include "host/base/overloaded.h"
#include "host/model/fields.h"

#include <algorithm>
#include <limits>
#include <variant>

namespace ScanHost {

namespace {

// The value of the "id" key: eight hexadecimal digits in quotation marks,
// kept as written and as a number.
struct SHexId {};
// The value of the "shells" key: an object of id and name pairs.
struct SShellList {};

// One key of the report and where its value goes: a field of the plug-in's
// entry, or a member of the report's own. Every key but "shells" is required.
struct SKey {
    std::string name;
    std::variant<SHexId, CFieldMember, std::string CReport::*, SShellList> field;
};

// The report's keys: its own, then every VST 2 field of the entry that they
// do not name.
const std::vector<SKey> &Keys()
{
    static const std::vector<SKey> keys = [] {
        std::vector<SKey> made = {
            {"id", SHexId{}},
            {"error", &CReport::error},
            {"platform", CFieldMember(&CPluginEntry::platform)},
            {"shells", SShellList{}},
        };
        const size_t own = made.size();
        for (const CPluginField &field : kPluginFields) {
            bool named = std::any_of(made.begin(), made.begin() + own,
                                     [&](const SKey &key) { return key.name == field.key; });
            if (Carries(field, EFormat::Vst2) && !named)
                made.push_back({field.key, field.member});
        }
        return made;
    }();
    return keys;
}

bool IsShellList(const SKey &key)
{
    return std::holds_alternative<SShellList>(key.field);
}

void AppendUtf8(std::string *out, uint32_t code)
{
    if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xC0 | (code >> 6));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out += static_cast<char>(0xE0 | (code >> 12));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (code >> 18));
        *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Eight hexadecimal digits, as the server writes every id.
bool ParseHexId(const std::string &text, int32_t *id)
{
    if (text.size() != 8)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        int digit = HexDigit(c);
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    *id = static_cast<int32_t>(value);
    return true;
}

class CParser {
public:
    explicit CParser(const std::string &text) : m_text(text) {}

    bool Parse(CReport *report, std::string *error)
    {
        bool ok = ParseReport(report);
        if (!ok)
            *error = m_error;
        return ok;
    }

private:
    bool ParseReport(CReport *report)
    {
        const std::vector<SKey> &keys = Keys();
        std::vector<bool> seen(keys.size(), false);
        if (!Expect('{', "'{' opening the report"))
            return false;
        for (;;) {
            SkipSpace();
            if (Peek() == '}') {
                ++m_at;
                break;
            }
            size_t keyAt = m_at;
            std::string key;
            if (!ParseString(&key, "a key or '}'"))
                return false;
            size_t index = 0;
            while (index < keys.size() && key != keys[index].name)
                ++index;
            if (index == keys.size())
                return FailAt(keyAt, "unknown key \"" + key + "\"");
            if (seen[index])
                return FailAt(keyAt, "key \"" + key + "\" appears twice");
            seen[index] = true;
            if (!Expect(':', "':' after the key"))
                return false;
            if (!ParseValue(keys[index], report))
                return false;
            if (!EndMember())
                return false;
        }
        SkipSpace();
        if (m_at != m_text.size())
            return Fail("text after the report's closing '}'");
        for (size_t index = 0; index < keys.size(); ++index) {
            if (IsShellList(keys[index]))
                report->hasShells = seen[index];
            else if (!seen[index])
                return Fail("the report has no \"" + keys[index].name + "\" key");
        }
        return true;
    }

    bool ParseValue(const SKey &key, CReport *report)
    {
        CPluginEntry &plugin = report->plugin;
        return std::visit(
            COverloaded{
                [&](SHexId) { return ParseIdValue(&plugin.id, &report->id); },
                [&](const CFieldMember &field) { return ParseField(field, &plugin); },
                [&](std::string CReport::*text) { return ParseString(&(report->*text), "a text value"); },
                [&](SShellList) { return ParseShells(&report->shells); },
            },
            key.field);
    }

    bool ParseField(const CFieldMember &field, CPluginEntry *plugin)
    {
        return std::visit(
            COverloaded{
                [&](std::string CPluginEntry::*text) { return ParseString(&(plugin->*text), "a text value"); },
                [&](int32_t CPluginEntry::*number) { return ParseInteger(&(plugin->*number)); },
                [&](uint32_t CPluginEntry::*number) { return ParseInteger(&(plugin->*number)); },
                [&](bool CPluginEntry::*flag) { return ParseBoolean(&(plugin->*flag)); },
                [&](std::vector<std::string> CPluginEntry::*texts) { return ParseTexts(&(plugin->*texts)); },
            },
            field);
    }

    // A list of texts: "[", the texts separated by commas, "]".
    bool ParseTexts(std::vector<std::string> *texts)
    {
        if (!Expect('[', "'[' opening a list"))
            return false;
        texts->clear();
        for (;;) {
            SkipSpace();
            if (Peek() == ']') {
                ++m_at;
                return true;
            }
            std::string text;
            if (!ParseString(&text, "a text or ']'"))
                return false;
            texts->push_back(std::move(text));
            SkipSpace();
            if (Peek() == ',')
                ++m_at;
            else if (Peek() != ']')
                return Fail("expected ',' or ']' after a text");
        }
    }

    // A member ends with a comma or with the closing brace that follows it;
    // the comma may also stand right before the closing brace.
    bool EndMember()
    {
        SkipSpace();
        if (Peek() == ',') {
            ++m_at;
            return true;
        }
        if (Peek() == '}')
            return true;
        return Fail("expected ',' or '}' after a value");
    }

    bool ParseIdValue(std::string *text, int32_t *id)
    {
        size_t at = (SkipSpace(), m_at);
        if (!ParseString(text, "an id in quotation marks"))
            return false;
        if (!ParseHexId(*text, id))
            return FailAt(at, "an id must be eight hexadecimal digits, not \"" + *text + "\"");
        return true;
    }

    bool ParseShells(std::vector<CShellEntry> *shells)
    {
        if (!Expect('{', "'{' opening the shells"))
            return false;
        for (;;) {
            SkipSpace();
            if (Peek() == '}') {
                ++m_at;
                return true;
            }
            CShellEntry entry;
            if (!ParseIdValue(&entry.idText, &entry.id))
                return false;
            if (!Expect(':', "':' after the shell id"))
                return false;
            if (!ParseString(&entry.name, "the shell's name"))
                return false;
            shells->push_back(std::move(entry));
            if (!EndMember())
                return false;
        }
    }

    bool ParseString(std::string *out, const char *what)
    {
        if (!Expect('"', what))
            return false;
        out->clear();
        for (;;) {
            if (m_at == m_text.size())
                return Fail("a text runs to the end of the report");
            char c = m_text[m_at];
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c == '\n')
                return Fail("a text runs past the end of its line");
            if (static_cast<unsigned char>(c) < 0x20)
                return Fail("a control character inside a text");
            if (c != '\\') {
                *out += c;
                ++m_at;
                continue;
            }
            if (++m_at == m_text.size())
                return Fail("a text runs to the end of the report");
            char escape = m_text[m_at++];
            switch (escape) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                uint32_t unit;
                if (!ParseUnit(&unit))
                    return false;
                AppendUtf8(out, CombineSurrogates(unit));
                break;
            }
            default:
                return FailAt(m_at - 2, "unknown escape in a text");
            }
        }
    }

    // Four hexadecimal digits after "\u".
    bool ParseUnit(uint32_t *unit)
    {
        *unit = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = m_at < m_text.size() ? HexDigit(m_text[m_at]) : -1;
            if (digit < 0)
                return Fail("\\u must be followed by four hexadecimal digits");
            *unit = *unit << 4 | static_cast<uint32_t>(digit);
            ++m_at;
        }
        return true;
    }

    // A high surrogate followed by an escaped low one is one character; a
    // surrogate on its own becomes U+FFFD, as when the server writes one.
    uint32_t CombineSurrogates(uint32_t unit)
    {
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return 0xFFFD;
        if (unit < 0xD800 || unit > 0xDBFF)
            return unit;
        if (m_text.compare(m_at, 2, "\\u") != 0)
            return 0xFFFD;
        size_t at = m_at;
        m_at += 2;
        uint32_t low;
        if (!ParseUnit(&low) || low < 0xDC00 || low > 0xDFFF) {
            m_at = at;  // not a pair: the next escape is read on its own
            m_error.clear();
            return 0xFFFD;
        }
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }

    // A decimal integer that fits *out's 32 bits: an optional minus, no
    // leading zero.
    template <typename T>
    bool ParseInteger(T *out)
    {
        SkipSpace();
        size_t at = m_at;
        bool negative = Peek() == '-';
        if (negative)
            ++m_at;
        size_t digitsAt = m_at;
        int64_t value = 0;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
            value = value * 10 + (m_text[m_at] - '0');
            if (value > 0x100000000LL)
                return FailAt(at, "an integer out of the 32-bit range");
            ++m_at;
        }
        size_t digits = m_at - digitsAt;
        if (digits == 0)
            return FailAt(at, "expected an integer");
        if (digits > 1 && m_text[digitsAt] == '0')
            return FailAt(at, "an integer with a leading zero");
        if (Peek() == '.' || Peek() == 'e' || Peek() == 'E')
            return FailAt(at, "expected an integer, not a fraction");
        if (negative)
            value = -value;
        if (value < int64_t(std::numeric_limits<T>::min()) || value > int64_t(std::numeric_limits<T>::max()))
            return FailAt(at, "an integer out of the 32-bit range");
        *out = static_cast<T>(value);
        return true;
    }

    bool ParseBoolean(bool *out)
    {
        SkipSpace();
        if (m_text.compare(m_at, 4, "true") == 0) {
            m_at += 4;
            *out = true;
        } else if (m_text.compare(m_at, 5, "false") == 0) {
            m_at += 5;
            *out = false;
        } else {
            return Fail("expected true or false");
        }
        return true;
    }

    void SkipSpace()
    {
        while (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n')
            ++m_at;
    }

    char Peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }

    bool Expect(char c, const char *what)
    {
        SkipSpace();
        if (Peek() != c)
            return Fail(std::string("expected ") + what);
        ++m_at;
        return true;
    }

    bool Fail(const std::string &message) { return FailAt(m_at, message); }

    // Records the message with the line and column of offset (both from 1).
    bool FailAt(size_t offset, const std::string &message)
    {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < offset && i < m_text.size(); ++i) {
            if (m_text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        m_error = "report line " + std::to_string(line) + ", column " + std::to_string(column) +
                  ": " + message;
        return false;
    }

    const std::string &m_text;
    size_t m_at = 0;
    std::string m_error;
};

}  // namespace

bool ParseReport(const std::vector<std::string> &lines, CReport *report, std::string *error)
{
    std::string text;
    for (const std::string &line : lines) {
        // A line feed inside a line would make two lines of one.
        if (line.find('\n') != std::string::npos) {
            *error = "a report line holds a line feed";
            return false;
        }
        text += line;
        text += '\n';
    }
    CReport parsed;
    if (!CParser(text).Parse(&parsed, error))
        return false;
    *report = std::move(parsed);
    return true;
}

}  // namespace ScanHost
