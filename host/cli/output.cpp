// The command line's writes, and its progress line on a terminal.
#include "host/cli/output.h"

#include <windows.h>

namespace ScanHost::Cli {

COutput::COutput(uint32_t which) : m_handle(GetStdHandle(which))
{
    DWORD mode;
    m_terminal = GetFileType(m_handle) == FILE_TYPE_CHAR && GetConsoleMode(m_handle, &mode);
}

void COutput::Print(const std::string &text)
{
    DWORD written;
    if (m_handle && m_handle != INVALID_HANDLE_VALUE)
        WriteFile(m_handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void COutput::Progress(const std::string &text)
{
    std::string line = text;
    size_t width = Width();
    if (line.size() >= width)
        line = line.substr(0, width - 4) + "...";
    Print("\r" + line + std::string(m_shown > line.size() ? m_shown - line.size() : 0, ' ') + "\r" + line);
    m_shown = line.size();
}

void COutput::ClearProgress()
{
    if (m_shown) {
        Print("\r" + std::string(m_shown, ' ') + "\r");
        m_shown = 0;
    }
}

size_t COutput::Width() const
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(m_handle, &info) && info.dwSize.X > 20)
        return static_cast<size_t>(info.dwSize.X) - 1;
    return 79;
}

}  // namespace ScanHost::Cli
