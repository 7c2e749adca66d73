// Reading and closing the windows of a scan server.
#include "host/scanner/dialogs.h"

#include <windows.h>

#include <wchar.h>

#include <algorithm>

#include "host/text/utf8.h"
#include "protocol/protocol.h"

namespace ScanHost {

namespace {

using Clock = std::chrono::steady_clock;

// What is read of a plug-in's windows at the most: enough for any dialog,
// bounded against one that has thousands of controls.
const size_t kMostListed = 8;
const size_t kMostTexts = 16;
const size_t kMostButtons = 32;

std::wstring ClassOf(HWND window)
{
    wchar_t name[256];
    int length = GetClassNameW(window, name, 256);
    return std::wstring(name, length > 0 ? length : 0);
}

std::string TextOf(HWND window)
{
    // For a window of another process the system gives the text it keeps
    // for the window (a dialog's title, a static control's text) without
    // asking the window, so a hung or lying plug-in has no say in it.
    wchar_t text[1024] = {};
    int length = GetWindowTextW(window, text, 1024);
    if (length <= 0)
        return std::string();
    std::string utf8 = ToUtf8(std::wstring_view(text, wcsnlen(text, 1023)));
    // One line: line breaks inside a message box's text become spaces.
    for (char &c : utf8)
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
    return utf8;
}

// A window found, with its handle for the closer.
struct CFound {
    HWND handle;
    CShownWindow shown;
};

struct CSearch {
    DWORD processId;
    std::vector<CFound> windows;
};

BOOL CALLBACK CollectStatic(HWND child, LPARAM parameter)
{
    auto *window = reinterpret_cast<CShownWindow *>(parameter);
    if (window->texts.size() >= kMostTexts)
        return FALSE;
    if (!IsWindowVisible(child) || _wcsicmp(ClassOf(child).c_str(), L"Static") != 0)
        return TRUE;
    std::string text = TextOf(child);
    if (!text.empty())
        window->texts.push_back(text);
    return TRUE;
}

BOOL CALLBACK CollectTopLevel(HWND window, LPARAM parameter)
{
    auto *search = reinterpret_cast<CSearch *>(parameter);
    if (search->windows.size() >= kMostListed)
        return FALSE;
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->processId || !IsWindowVisible(window) || ClassOf(window) == Protocol::kStatusWindowClassWide.text)
        return TRUE;
    CFound found{window, {}};
    found.shown.handle = reinterpret_cast<uintptr_t>(window);
    found.shown.title = TextOf(window);
    EnumChildWindows(window, CollectStatic, reinterpret_cast<LPARAM>(&found.shown));
    search->windows.push_back(found);
    return TRUE;
}

std::vector<CFound> FindWindows(uint32_t processId)
{
    CSearch search{processId, {}};
    EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&search));
    return search.windows;
}

// The push buttons a user could press in a window.
struct CButtons {
    std::vector<HWND> all;
};

BOOL CALLBACK CollectButton(HWND child, LPARAM parameter)
{
    auto *buttons = reinterpret_cast<CButtons *>(parameter);
    if (buttons->all.size() >= kMostButtons)
        return FALSE;
    if (!IsWindowVisible(child) || !IsWindowEnabled(child) || _wcsicmp(ClassOf(child).c_str(), L"Button") != 0)
        return TRUE;
    LONG_PTR type = GetWindowLongPtrW(child, GWL_STYLE) & BS_TYPEMASK;
    if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON)
        buttons->all.push_back(child);
    return TRUE;
}

HWND ButtonWithId(const CButtons &buttons, int id)
{
    for (HWND button : buttons.all)
        if (GetDlgCtrlID(button) == id)
            return button;
    return nullptr;
}

// Presses a button as its click would: the command goes to its parent.
bool Press(HWND button)
{
    HWND parent = GetAncestor(button, GA_PARENT);
    return parent && PostMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                                  reinterpret_cast<LPARAM>(button));
}

bool HasCloseButton(HWND window)
{
    return (GetWindowLongPtrW(window, GWL_STYLE) & WS_SYSMENU) && !(GetClassLongPtrW(window, GCL_STYLE) & CS_NOCLOSE);
}

// The ways of closing a window, in the order they are tried: each declines
// what the window asks, as far as the window lets a user decline.
enum class EWay { CancelButton, NoButton, CloseButton, OnlyButton, CloseMessage, None };

// Tries the first way from *next on that the window has, and moves *next
// past it. Returns false when no way is left or the window is gone.
bool TryToClose(HWND window, EWay *next)
{
    CButtons buttons;
    EnumChildWindows(window, CollectButton, reinterpret_cast<LPARAM>(&buttons));
    for (int way = static_cast<int>(*next); way < static_cast<int>(EWay::None); ++way) {
        *next = static_cast<EWay>(way + 1);
        switch (static_cast<EWay>(way)) {
        case EWay::CancelButton:
            if (HWND cancel = ButtonWithId(buttons, IDCANCEL))
                return Press(cancel);
            break;
        case EWay::NoButton:
            if (HWND no = ButtonWithId(buttons, IDNO))
                return Press(no);
            break;
        case EWay::CloseButton:
            if (HasCloseButton(window))
                return PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0) != FALSE;
            break;
        case EWay::OnlyButton:
            if (buttons.all.size() == 1)
                return Press(buttons.all.front());
            break;
        case EWay::CloseMessage:
            return PostMessageW(window, WM_CLOSE, 0, 0) != FALSE;
        case EWay::None:
            break;
        }
    }
    return false;
}

}  // namespace

std::vector<CShownWindow> WindowsOfProcess(uint32_t processId, const std::vector<uintptr_t> &except)
{
    std::vector<CShownWindow> windows;
    for (CFound &found : FindWindows(processId))
        if (std::find(except.begin(), except.end(), found.shown.handle) == except.end())
            windows.push_back(std::move(found.shown));
    return windows;
}

std::vector<uintptr_t> HandlesOf(const std::vector<CShownWindow> &windows)
{
    std::vector<uintptr_t> handles;
    for (const CShownWindow &window : windows)
        handles.push_back(window.handle);
    return handles;
}

CDialog DialogOf(const CShownWindow &shown)
{
    CDialog dialog;
    dialog.title = shown.title;
    for (size_t i = 0; i < shown.texts.size(); ++i)
        dialog.text += (i == 0 ? "" : "\n") + shown.texts[i];
    return dialog;
}

std::string DescribeWindow(const CShownWindow &window)
{
    std::string text = "\"" + window.title + "\"";
    for (size_t i = 0; i < window.texts.size(); ++i)
        text += (i == 0 ? ": " : " ") + window.texts[i];
    return text;
}

// One window the closer took on.
struct CTaken {
    HWND handle = nullptr;
    CDialog dialog;
    EWay next = EWay::CancelButton;
    bool asked = false;    // a way was posted to it
    bool gone = false;     // it went after being asked
    bool refused = false;  // every way was tried
    Clock::time_point tried;
};

struct CWindowCloser::CState {
    DWORD processId;
    std::vector<uintptr_t> earlier;  // windows of an earlier request, never taken on
    std::vector<CTaken> taken;
};

CWindowCloser::CWindowCloser(uint32_t processId, std::vector<uintptr_t> earlier) : m_state(std::make_unique<CState>())
{
    m_state->processId = processId;
    m_state->earlier = std::move(earlier);
}

CWindowCloser::~CWindowCloser() = default;

template <typename Found>
size_t CWindowCloser::MarkGone(const Found &found)
{
    auto shown = [&](HWND handle) {
        return std::any_of(found.begin(), found.end(), [&](const CFound &one) { return one.handle == handle; });
    };
    size_t gone = 0;
    for (CTaken &taken : m_state->taken) {
        if (taken.asked && !taken.gone && !shown(taken.handle)) {
            taken.gone = true;
            m_closed.push_back(taken.dialog);
            ++gone;
        }
    }
    return gone;
}

size_t CWindowCloser::Settle()
{
    // Only windows asked to close can be seen gone: with none, there is
    // nothing to look for.
    if (std::none_of(m_state->taken.begin(), m_state->taken.end(),
                     [](const CTaken &taken) { return taken.asked && !taken.gone; }))
        return 0;
    return MarkGone(FindWindows(m_state->processId));
}

size_t CWindowCloser::Pending() const
{
    return static_cast<size_t>(std::count_if(m_state->taken.begin(), m_state->taken.end(),
                                             [](const CTaken &taken) { return !taken.gone && !taken.refused; }));
}

size_t CWindowCloser::Look()
{
    std::vector<CFound> found = FindWindows(m_state->processId);
    size_t gone = MarkGone(found);
    Clock::time_point now = Clock::now();
    for (const CFound &one : found) {
        auto taken = std::find_if(m_state->taken.begin(), m_state->taken.end(),
                                  [&](const CTaken &known) { return known.handle == one.handle && !known.gone; });
        // A window may be visible before its controls are made: it is only
        // recorded at first sight, and closed from the next look on, and
        // what it says is read again at every look while it is up.
        if (taken == m_state->taken.end()) {
            const std::vector<uintptr_t> &earlier = m_state->earlier;
            if (m_state->taken.size() >= kMostWindows ||
                std::find(earlier.begin(), earlier.end(), one.shown.handle) != earlier.end())
                continue;
            CTaken fresh;
            fresh.handle = one.handle;
            fresh.dialog = DialogOf(one.shown);
            m_state->taken.push_back(fresh);
            continue;
        }
        CDialog reading = DialogOf(one.shown);
        if (!reading.text.empty() || taken->dialog.text.empty())
            taken->dialog = reading;
        if (taken->refused || (taken->asked && now - taken->tried < kRetryInterval))
            continue;
        taken->tried = now;
        if (TryToClose(one.handle, &taken->next))
            taken->asked = true;
        else if (taken->next == EWay::None)
            taken->refused = true;
    }
    return gone;
}

size_t CWindowCloser::Refusing() const
{
    return static_cast<size_t>(std::count_if(m_state->taken.begin(), m_state->taken.end(),
                                             [](const CTaken &taken) { return taken.refused && !taken.gone; }));
}

CWindowWatch::CWindowWatch(uint32_t processId, std::chrono::milliseconds interval, std::vector<uintptr_t> earlier)
    : m_closer(processId, std::move(earlier)), m_interval(interval), m_next(Clock::now() + interval)
{
}

CWindowWatch::~CWindowWatch() = default;

void CWindowWatch::LookIfDue()
{
    if (Clock::now() < m_next)
        return;
    if (m_closer.Look() > 0)
        m_lastClosed = Clock::now();
    m_busy = m_closer.Pending() > 0;
    m_next = Clock::now() + m_interval;
}

bool CWindowWatch::ClosedWithin(std::chrono::milliseconds span) const
{
    return m_lastClosed && Clock::now() - *m_lastClosed < span;
}

std::vector<CDialog> CWindowWatch::Stop()
{
    if (m_next == Clock::time_point::max())
        return {};
    m_next = Clock::time_point::max();
    // A plug-in goes on the moment its window closes, often before the next
    // look would have seen it go.
    m_closer.Settle();
    return m_closer.Closed();
}

}  // namespace ScanHost
