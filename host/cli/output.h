// Where the command line writes: standard output or standard error, with a
// progress line that is replaced in place on a terminal and cleared before
// any other text. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ScanHost::Cli {

class COutput {
public:
    // which: STD_OUTPUT_HANDLE or STD_ERROR_HANDLE. A handle that is not
    // there takes the text and drops it.
    explicit COutput(uint32_t which);

    void Print(const std::string &text);
    // Replaces the progress line on a terminal.
    void Progress(const std::string &text);
    // Clears the progress line before other text is printed.
    void ClearProgress();
    bool Terminal() const { return m_terminal; }

private:
    size_t Width() const;

    void *m_handle;
    bool m_terminal = false;
    size_t m_shown = 0;
};

}  // namespace ScanHost::Cli
