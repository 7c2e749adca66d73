// Windows paths as the whole library treats them: the one path order, the
// parts of a path, the full path and its extended-length form. Paths are
// UTF-16; nothing here touches the file system but FullPath, which asks the
// system for the current folder.
#pragma once

#include <string>
#include <string_view>

namespace ScanHost {

// The path order of modules everywhere in the host: ordinal comparison that
// ignores letter case, ties broken by the exact text. PathsEqual says whether
// two paths are the same ignoring letter case.
bool PathLess(std::wstring_view a, std::wstring_view b);
bool PathsEqual(std::wstring_view a, std::wstring_view b);
// The same order with paths that differ only in letter case counted as one
// (a strict order for keys such as the catalogue's).
bool PathKeyLess(std::wstring_view a, std::wstring_view b);

// Whether path is the path within itself or lies inside the folder within,
// ignoring letter case and only on a separator: C:\Plug holds C:\Plug\x.dll
// but not C:\Plugins\x.dll. An empty within holds nothing.
bool PathWithin(std::wstring_view path, std::wstring_view within);

// Whether path matches the wildcard pattern as a whole: "*" stands for any
// run of characters, separators included, "?" for any one character; letter
// case is ignored, and "\\" and "/" are the same separator on either side.
bool PathMatches(std::wstring_view pattern, std::wstring_view path);

// The folder part of a path, without its last separator ("\\" or "/");
// empty when the path has no separator.
std::wstring FolderOf(const std::wstring &path);
// The last part of a path: a file's name.
std::wstring NameOf(const std::wstring &path);

// name in folder: folder, one separator and name; name alone when folder is
// empty, and no second separator when folder ends in one.
std::wstring JoinPath(const std::wstring &folder, const std::wstring &name);

// The full path of path (relative to the current folder when it is relative);
// empty when the system cannot make one, with the reason in the thread's
// last error.
std::wstring FullPath(const std::wstring &path);

// The form of a full path that the file functions accept beyond MAX_PATH
// ("\\?\C:\..." or "\\?\UNC\server\share\..."); other paths are returned as
// they are.
std::wstring ExtendedPath(const std::wstring &fullPath);

}  // namespace ScanHost
