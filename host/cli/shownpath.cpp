// Paths as they are shown.
#include "host/cli/shownpath.h"

#include <windows.h>

#include "host/text/printable.h"
#include "host/text/utf8.h"

namespace ScanHost::Cli {

CPathForm::CPathForm(bool unixPaths)
{
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (unixPaths && kernel32)
        m_unixFileName = reinterpret_cast<UnixFileNameFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "wine_get_unix_file_name")));
}

std::string CPathForm::Shown(const std::string &path) const
{
    if (!m_unixFileName || path.empty())
        return PrintableText(path);
    const std::wstring wide = FromUtf8(path);
    char *mapped = m_unixFileName(wide.c_str());
    if (!mapped)
        return PrintableText(path);
    std::string shown(mapped);
    HeapFree(GetProcessHeap(), 0, mapped);
    return PrintableText(shown);
}

}  // namespace ScanHost::Cli
