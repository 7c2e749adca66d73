// Error texts in the system's own words.
#include "host/base/error.h"

#include <windows.h>

#include "host/base/handle.h"
#include "host/text/utf8.h"

namespace ScanHost {

namespace {

// The system's message for code, without the line break that ends it; on
// one line when oneLine says so (the breaks inside it become spaces). Empty
// when the system has none.
std::string SystemMessage(uint32_t code, bool oneLine)
{
    wchar_t *text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS | (oneLine ? FORMAT_MESSAGE_MAX_WIDTH_MASK : 0),
                                  nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    CLocalMemory owned(text);
    std::wstring message(text ? text : L"", text ? length : 0);
    while (!message.empty() && (message.back() == L' ' || message.back() == L'\r' || message.back() == L'\n'))
        message.pop_back();
    return ToUtf8(message);
}

}  // namespace

std::string WindowsErrorText(uint32_t code)
{
    std::string message = SystemMessage(code, true);
    return message.empty() ? "error " + std::to_string(code) : message;
}

std::string FailureText(const std::string &what, uint32_t code)
{
    return what + ": " + WindowsErrorText(code);
}

bool IsNotFound(uint32_t code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

CError CError::Last(std::string step)
{
    return {std::move(step), static_cast<uint32_t>(GetLastError())};
}

std::string CError::Text() const
{
    std::string message = SystemMessage(code, false);
    std::string result = step + " failed: ";
    if (!message.empty())
        result += message + " ";
    return result + "(error " + std::to_string(code) + ")";
}

}  // namespace ScanHost
