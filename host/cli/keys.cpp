// The skip key, read from the console's input buffer.
#include "host/cli/keys.h"

#include <windows.h>

#include <system_error>

namespace ScanHost::Cli {

CKeyWatch::CKeyWatch(std::function<void()> onSkip) : m_onSkip(std::move(onSkip))
{
    m_input.Reset(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    if (!m_input || !GetConsoleMode(m_input.Get(), &m_mode))
        return;
    m_stop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_stop)
        return;
    // Each key is taken as it is pressed, not echoed and not held for a line;
    // Ctrl-C still reaches the control handler.
    SetConsoleMode(m_input.Get(), m_mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    try {
        m_thread = std::thread([this] { Watch(); });
    } catch (const std::system_error &) {
        // No skip key then; the scan runs all the same.
        SetConsoleMode(m_input.Get(), m_mode);
    }
}

CKeyWatch::~CKeyWatch()
{
    if (m_thread.joinable()) {
        SetEvent(m_stop.Get());
        m_thread.join();
        SetConsoleMode(m_input.Get(), m_mode);
    }
}

void CKeyWatch::Watch()
{
    const HANDLE waits[] = {m_stop.Get(), m_input.Get()};
    INPUT_RECORD records[32];
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            return;
        // The records are taken from the buffer, so that the keys are not
        // echoed or left for the shell once the program ends.
        DWORD read = 0;
        if (!ReadConsoleInputW(m_input.Get(), records, static_cast<DWORD>(std::size(records)), &read))
            return;
        for (DWORD i = 0; i < read; ++i) {
            const KEY_EVENT_RECORD &key = records[i].Event.KeyEvent;
            if (records[i].EventType == KEY_EVENT && key.bKeyDown &&
                (key.uChar.UnicodeChar == kSkipKey || key.uChar.UnicodeChar == kSkipKey - 'a' + 'A'))
                m_onSkip();
        }
    }
}

}  // namespace ScanHost::Cli
