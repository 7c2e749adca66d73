// Windows errors in words: the system's one-line message for an error code,
// and CError, a failed step with its code, so that a caller can tell a
// failure worth a retry (a busy or exhausted system) from one that is not (a
// missing program). Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace ScanHost {

// The system's one-line message for a Windows error code, e.g. "The system
// cannot find the file specified."; "error N" when the system has none.
std::string WindowsErrorText(uint32_t code);
// "what: <WindowsErrorText(code)>", e.g. "the folder cannot be read: Access
// denied."
std::string FailureText(const std::string &what, uint32_t code);

// Whether code says that a file or a folder on its path does not exist.
bool IsNotFound(uint32_t code);

struct CError {
    std::string step;   // what failed: a call ("CreateProcessW") or a stage of the exchange
    uint32_t code = 0;  // the Windows error code (ERROR_*)

    // The calling thread's last error for step.
    static CError Last(std::string step);
    // "step failed: <the system's message for code> (error <code>)".
    std::string Text() const;
};

}  // namespace ScanHost
