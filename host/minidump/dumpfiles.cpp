// The servers' dump files in a folder: their names, listing them, clearing
// the ones no entry needs.
#include "host/minidump/dumpfiles.h"

#include <windows.h>

#include <climits>
#include <set>

#include "host/base/clock.h"
#include "host/base/handle.h"
#include "host/base/path.h"
#include "protocol/protocol.h"

namespace ScanHost {

std::vector<CListedDump> ListDumps(const std::wstring &folder)
{
    std::vector<CListedDump> dumps;
    WIN32_FIND_DATAW found;
    CFindHandle search(FindFirstFileW((folder + L"\\*" + Protocol::kDumpExtensionWide.text).c_str(), &found));
    if (!search)
        return dumps;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            dumps.push_back({JoinPath(folder, found.cFileName),
                             FileTimeValue(found.ftCreationTime.dwHighDateTime, found.ftCreationTime.dwLowDateTime)});
    } while (FindNextFileW(search.Get(), &found));
    return dumps;
}

namespace {

// Reads a name from its start, one part at a time: each Take moves past what
// it matched, or returns false when the name does not go on so (the reader is
// then of no further use).
class CNameReader {
public:
    explicit CNameReader(std::wstring_view name) : m_name(name) {}

    bool AtEnd() const { return m_at == m_name.size(); }
    bool Peek(wchar_t c) const { return m_at < m_name.size() && m_name[m_at] == c; }

    bool Take(const char *text)
    {
        for (; *text; ++text, ++m_at)
            if (m_at == m_name.size() || m_name[m_at] != static_cast<unsigned char>(*text))
                return false;
        return true;
    }

    // A number from low to high in exactly that many decimal digits, or in 1
    // to 9 digits without a leading zero when digits is 0.
    bool TakeNumber(size_t digits, long low, long high)
    {
        size_t begin = m_at;
        long value = 0;
        while (m_at < m_name.size() && m_name[m_at] >= L'0' && m_name[m_at] <= L'9' &&
               (digits ? m_at - begin < digits : m_at - begin < 9))
            value = value * 10 + (m_name[m_at++] - L'0');
        size_t taken = m_at - begin;
        if (taken == 0 || (digits && taken != digits) || (!digits && m_name[begin] == L'0'))
            return false;
        return value >= low && value <= high;
    }

    // The text a printf format with literal characters, "%i" and "%.Ni"
    // makes, each number checked against the next of ranges.
    bool TakeFormatted(const char *format, const long (*ranges)[2])
    {
        for (const char *c = format; *c; ++c) {
            if (*c != '%') {
                char literal[2] = {*c, 0};
                if (!Take(literal))
                    return false;
                continue;
            }
            size_t digits = 0;
            if (c[1] == '.') {
                digits = static_cast<size_t>(c[2] - '0');
                c += 2;
            }
            if (c[1] != 'i' || !TakeNumber(digits, (*ranges)[0], (*ranges)[1]))
                return false;
            ++c;
            ++ranges;
        }
        return true;
    }

private:
    std::wstring_view m_name;
    size_t m_at = 0;
};

// The parts of a dump's time stamp, from year to second, as the server fills
// them from the local time.
const long kTimeRanges[][2] = {{1601, 9999}, {1, 12}, {1, 31}, {0, 23}, {0, 59}, {0, 59}};
// The number after a taken name: from 2 on.
const long kNumberRanges[][2] = {{2, INT_MAX}};

}  // namespace

bool IsServerDumpName(std::wstring_view name)
{
    CNameReader reader(name);
    if (!reader.Take(Protocol::kServerName) || !reader.Take("-"))
        return false;
    CNameReader x86 = reader;
    if (x86.Take(Protocol::kPlatformX86))
        reader = x86;
    else if (!reader.Take(Protocol::kPlatformX64))
        return false;
    if (!reader.TakeFormatted(Protocol::kDumpTimeFormat, kTimeRanges))
        return false;
    if (!reader.Peek(L'.') && !reader.TakeFormatted(Protocol::kDumpNumberFormat, kNumberRanges))
        return false;
    return reader.Take(Protocol::kDumpExtension) && reader.AtEnd();
}

std::vector<std::wstring> ClearUnreferredDumps(const std::wstring &folder, const std::vector<std::wstring> &referred)
{
    std::vector<std::wstring> removed;
    std::wstring fullFolder = FullPath(folder);
    if (fullFolder.empty())
        return removed;
    std::set<std::wstring, bool (*)(std::wstring_view, std::wstring_view)> keep(PathKeyLess);
    for (const std::wstring &path : referred) {
        std::wstring full = FullPath(path);
        if (!full.empty())
            keep.insert(full);
    }
    // Listed in full before any is removed, so that removing never meets a
    // listing under way.
    std::vector<std::wstring> unreferred;
    WIN32_FIND_DATAW found;
    CFindHandle search(FindFirstFileW(JoinPath(fullFolder, L"*").c_str(), &found));
    if (!search)
        return removed;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !IsServerDumpName(found.cFileName))
            continue;
        std::wstring path = JoinPath(fullFolder, found.cFileName);
        if (!keep.count(path))
            unreferred.push_back(path);
    } while (FindNextFileW(search.Get(), &found));
    for (const std::wstring &path : unreferred)
        if (DeleteFileW(path.c_str()))
            removed.push_back(path);
    return removed;
}

}  // namespace ScanHost
