// The names the library gives the threads it starts, so that a debugger, a
// profiler or a benchmark can tell a worker from a channel's reader. Naming
// is best effort: a system that cannot name threads leaves them unnamed.
#pragma once

#include <string>

namespace ScanHost {

// Names the calling thread. Where the system has no SetThreadDescription
// (before Windows 10 1607) or refuses, nothing happens.
void NameThisThread(const wchar_t *name);

// The calling thread under another name while this lives; its own name, as
// far as the system can tell it, comes back at the end of the scope.
class CThreadNameFor {
public:
    explicit CThreadNameFor(const wchar_t *name);
    ~CThreadNameFor();
    CThreadNameFor(const CThreadNameFor &) = delete;
    CThreadNameFor &operator=(const CThreadNameFor &) = delete;

private:
    std::wstring m_own;
};

}  // namespace ScanHost
