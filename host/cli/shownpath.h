// How the command line shows a Windows path to people: as it is, or, with
// --unix-paths under Wine, as the Unix path Wine's own mapping gives it where
// there is one. Either way made safe for a terminal. Only what is printed for
// people changes: the catalogue, the events and the C interface keep Windows
// paths.
#pragma once

#include <string>

namespace ScanHost::Cli {

class CPathForm {
public:
    // unixPaths: Unix paths where the system maps them, asked of Wine's kernel32
    // at run time; on Windows, which has no such mapping, every path is shown
    // as it is.
    explicit CPathForm(bool unixPaths);

    // path (UTF-8, Windows form) as it is shown: its Unix form when asked
    // for and Wine maps it, the path as it is otherwise; control characters
    // written out.
    std::string Shown(const std::string &path) const;

private:
    // Wine's own export: the Unix path a Windows path maps to, in memory of
    // the process heap that the caller frees; null where there is none.
    // Plain C calling convention on either platform.
    using UnixFileNameFn = char *(*)(const wchar_t *);

    UnixFileNameFn m_unixFileName = nullptr;  // when asked for and Wine is there
};

}  // namespace ScanHost::Cli
