// Path order and path parts.
#include "host/base/path.h"

#include <windows.h>

namespace ScanHost {

namespace {

// With TRUE, CompareStringOrdinal compares ignoring case and returns CSTR_LESS_THAN, CSTR_EQUAL or
// CSTR_GREATER_THAN (1, 2, 3); subtracting CSTR_EQUAL maps these to -1, 0 and 1.
int CompareIgnoringCase(std::wstring_view a, std::wstring_view b)
{
    int result = CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
    return result - CSTR_EQUAL;
}

}  // namespace

bool PathLess(std::wstring_view a, std::wstring_view b)
{
    int order = CompareIgnoringCase(a, b);
    // Only texts that are equal ignoring case fall to the exact comparison: "A.dll" and "a.dll"
    // tie, and L'A' (0x41) is below L'a' (0x61), so "A.dll" sorts first and the order is total.
    return order != 0 ? order < 0 : a < b;
}

bool PathsEqual(std::wstring_view a, std::wstring_view b)
{
    return CompareIgnoringCase(a, b) == 0;
}

bool PathKeyLess(std::wstring_view a, std::wstring_view b)
{
    // Case variants are neither less nor greater than each other here, which makes this a strict
    // weak order in which they count as one key.
    return !PathsEqual(a, b) && PathLess(a, b);
}

bool PathMatches(std::wstring_view pattern, std::wstring_view path)
{
    // Separators match each other whatever their kind; any other pair is compared as one-character
    // strings ignoring case.
    auto same = [](wchar_t a, wchar_t b) {
        auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
        return (separator(a) && separator(b)) || CompareIgnoringCase({&a, 1}, {&b, 1}) == 0;
    };
    // The last "*" seen and the place in path it was tried at: on a mismatch
    // that star takes one more character, which finds a match if there is one.
    size_t p = 0, t = 0, star = std::wstring_view::npos, tried = 0;
    while (t < path.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            tried = t;
        } else if (p < pattern.size() && (pattern[p] == L'?' || same(pattern[p], path[t]))) {
            ++p;
            ++t;
        } else if (star != std::wstring_view::npos) {
            // Backtrack: the last star swallows one more character and matching resumes just after
            // it. For pattern "a*c" and path "abc": 'a' matches, the star is noted with tried 1,
            // 'c' fails against 'b', so t becomes 2 and 'c' then matches 'c'.
            p = star + 1;
            t = ++tried;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match the empty rest, so "x*" matches "x".
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

bool PathWithin(std::wstring_view path, std::wstring_view within)
{
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (within.empty() || path.size() < within.size() || !PathsEqual(path.substr(0, within.size()), within))
        return false;
    // After a case-insensitive prefix match the boundary must be the end of path or a separator:
    // within "C:\Plug" and path "C:\Plugins\x.dll" meet 'i' and fail, while a within that ends in
    // a separator always passes.
    return path.size() == within.size() || separator(within.back()) || separator(path[within.size()]);
}

std::wstring FolderOf(const std::wstring &path)
{
    // Either separator counts; "C:\a\b.dll" gives "C:\a", and "x.dll" gives an empty folder.
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring NameOf(const std::wstring &path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring JoinPath(const std::wstring &folder, const std::wstring &name)
{
    if (folder.empty())
        return name;
    if (folder.back() == L'\\' || folder.back() == L'/')
        return folder + name;
    return folder + L"\\" + name;
}

std::wstring FullPath(const std::wstring &path)
{
    // An empty path gets its own error code so that callers reading the last error find a reason.
    if (path.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return std::wstring();
    }
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        // GetFullPathNameW returns the length without the terminator when the text fits, or the
        // size needed with the terminator when it does not; a path of 300 characters first returns
        // 301 from the 260-character buffer, the buffer grows to 301, and the second call returns
        // 300.
        DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return std::wstring();
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

std::wstring ExtendedPath(const std::wstring &fullPath)
{
    // Paths already in "\\?\" form or device paths are returned unchanged.
    if (fullPath.rfind(L"\\\\?\\", 0) == 0 || fullPath.rfind(L"\\\\.\\", 0) == 0)
        return fullPath;
    // The two leading backslashes are dropped: "\\server\share\x" becomes
    // "\\?\UNC\server\share\x".
    if (fullPath.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + fullPath.substr(2);
    // Only drive-absolute paths such as "C:\x" get the "\\?\" prefix; relative or drive-relative
    // text passes through unchanged.
    if (fullPath.size() >= 3 && fullPath[1] == L':' && fullPath[2] == L'\\')
        return L"\\\\?\\" + fullPath;
    return fullPath;
}

}  // namespace ScanHost
