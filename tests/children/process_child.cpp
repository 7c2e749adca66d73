// A child for the host library's process and channel tests: one small job
// per run, chosen by the first argument; handles are given in hexadecimal.
//   echo IN OUT          copies IN to OUT until IN ends
//   write OUT TEXT       writes TEXT to OUT as it is (\n stands for a line feed)
//   flood OUT            writes lines to OUT until a write fails
//   sleep                never ends
//   exit CODE            ends with CODE
//   setevents H...       sets each event; the exit code has bit i set when
//                        the i-th handle was an event of this process
//   spawn OUT            starts "sleep" in a process of its own, writes that
//                        process's id and a line feed to OUT, and never ends
//   box TYPE TITLE TEXT  shows a message box (TYPE ok, okcancel or yesno) and
//                        ends with its answer (IDOK, IDCANCEL, IDNO...)
//   nag COUNT            shows COUNT OK/Cancel boxes one after the other,
//                        titled "Nag 1", "Nag 2"..., and ends with COUNT
//   window TITLE TEXT    shows a window with a static control and ends with 0
//                        once it is destroyed
//   stubborn TITLE TEXT  the same window, which ignores every request to close
//   status TITLE TEXT    shows a window of the scan server's status window
//                        class, then an OK/Cancel box; ends with its answer
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

HANDLE Handle(const wchar_t *text)
{
    return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(wcstoull(text, nullptr, 16)));
}

bool Write(HANDLE output, const std::string &bytes)
{
    DWORD written = 0;
    return WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

std::string Narrow(const wchar_t *text)
{
    std::string narrow;
    for (; *text; ++text) {
        if (text[0] == L'\\' && text[1] == L'n') {
            narrow += '\n';
            ++text;
        } else {
            narrow += static_cast<char>(*text);
        }
    }
    return narrow;
}

int Spawn(HANDLE output)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return 3;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    Write(output, std::to_string(process.dwProcessId) + "\n");
    Sleep(INFINITE);
    return 0;
}

UINT BoxType(const std::wstring &name)
{
    if (name == L"ok")
        return MB_OK;
    if (name == L"yesno")
        return MB_YESNO | MB_ICONQUESTION;
    return MB_OKCANCEL | MB_ICONWARNING;
}

bool g_stubborn = false;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE && g_stubborn)
        return 0;
    if (message == WM_DESTROY)
        PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND ShowWindowOfClass(const wchar_t *className, const wchar_t *title, const wchar_t *text)
{
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = className;
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, className, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 120, nullptr,
                                  nullptr, windowClass.hInstance, nullptr);
    CreateWindowExW(0, L"STATIC", text, WS_CHILD | WS_VISIBLE, 10, 10, 260, 40, window, nullptr,
                    windowClass.hInstance, nullptr);
    return window;
}

int ServeWindow(const wchar_t *title, const wchar_t *text, bool stubborn)
{
    g_stubborn = stubborn;
    if (!ShowWindowOfClass(L"QuenmoorChildWindow", title, text))
        return 3;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"echo" && argc > 3) {
        HANDLE input = Handle(argv[2]), output = Handle(argv[3]);
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(input, chunk, sizeof chunk, &got, nullptr) && got > 0)
            if (!Write(output, std::string(chunk, got)))
                return 4;
        return 0;
    }
    if (mode == L"write" && argc > 3)
        return Write(Handle(argv[2]), Narrow(argv[3])) ? 0 : 4;
    if (mode == L"flood" && argc > 2) {
        for (unsigned line = 0; Write(Handle(argv[2]), "line " + std::to_string(line) + "\n"); ++line) {
        }
        return 0;
    }
    if (mode == L"sleep") {
        Sleep(INFINITE);
        return 0;
    }
    if (mode == L"exit" && argc > 2)
        return _wtoi(argv[2]);
    if (mode == L"setevents") {
        int set = 0;
        for (int i = 2; i < argc; ++i)
            if (SetEvent(Handle(argv[i])))
                set |= 1 << (i - 2);
        return set;
    }
    if (mode == L"spawn" && argc > 2)
        return Spawn(Handle(argv[2]));
    if (mode == L"box" && argc > 4)
        return MessageBoxW(nullptr, argv[4], argv[3], BoxType(argv[2]));
    if (mode == L"nag" && argc > 2) {
        int count = _wtoi(argv[2]);
        for (int i = 1; i <= count; ++i)
            MessageBoxW(nullptr, L"Please register.", (L"Nag " + std::to_wstring(i)).c_str(),
                        MB_OKCANCEL | MB_ICONWARNING);
        return count;
    }
    if ((mode == L"window" || mode == L"stubborn") && argc > 3)
        return ServeWindow(argv[2], argv[3], mode == L"stubborn");
    if (mode == L"status" && argc > 3) {
        if (!ShowWindowOfClass(L"QuenmoorRavoZazora", L"Status", L""))
            return 3;
        return MessageBoxW(nullptr, argv[3], argv[2], MB_OKCANCEL | MB_ICONWARNING);
    }
    return 2;
}
