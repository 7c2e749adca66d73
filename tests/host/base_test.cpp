// The base room against the system: each kind of handle closed by its own
// call, the Windows error texts, the path helpers, the UTC clock and the
// bounded wait.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/base/threadname.h"
#include "host/text/utf8.h"

using namespace ScanHost;

namespace {

// GetHandleInformation fails on a handle that is no longer open in this process, so a false result
// after the owner's scope shows that the owner closed it.
bool IsOpen(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

// VirtualQuery describes the region that holds the address. A committed region of type MEM_MAPPED
// means a view is still mapped there, and the check turns false once the view is unmapped.
bool IsMapped(const void *address)
{
    MEMORY_BASIC_INFORMATION info = {};
    return VirtualQuery(address, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT &&
           info.Type == MEM_MAPPED;
}

TEST(ScopedHandle, ClosesWhatItHoldsOnceAndOnlyThat)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(event);
    {
        CHandle owner(event);
        EXPECT_TRUE(owner);
        // After the move, only moved holds the event. The event must stay open until moved's scope
        // ends, which shows the emptied owner closed nothing.
        CHandle moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_EQ(moved.Get(), event);
        EXPECT_TRUE(IsOpen(event));
    }
    EXPECT_FALSE(IsOpen(event)) << "the handle outlived its owner";

    HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(kept);
    {
        CHandle owner(kept);
        // Release hands the handle back and leaves owner empty, so leaving the scope closes
        // nothing. The test then closes kept itself.
        EXPECT_EQ(owner.Release(), kept);
    }
    EXPECT_TRUE(IsOpen(kept)) << "a released handle was closed";
    CloseHandle(kept);

    // The value a failed CreateFileW gives is held as none.
    CHandle failed(INVALID_HANDLE_VALUE);
    // INVALID_HANDLE_VALUE is held as nullptr, so a failed open tests false like an empty owner.
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.Get(), nullptr);
}

TEST(ScopedHandle, UnmapsAViewAndClosesASearch)
{
    // A file handle of INVALID_HANDLE_VALUE makes a 65536-byte mapping backed by the paging file,
    // so no file on disk is needed.
    CHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr));
    ASSERT_TRUE(mapping);
    // A length of 0 maps the whole mapping. The view is read-only, which is all IsMapped needs.
    const void *address = MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0);
    ASSERT_TRUE(address);
    {
        CMappedView view(address);
        EXPECT_TRUE(IsMapped(address));
    }
    EXPECT_FALSE(IsMapped(address)) << "the view outlived its owner";

    WIN32_FIND_DATAW found;
    wchar_t system[MAX_PATH];
    // A search of a folder that is not a drive root first yields "." and then "..", so
    // FindNextFileW always has a second entry to return.
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    CFindHandle search(FindFirstFileW((std::wstring(system) + L"\\*").c_str(), &found));
    ASSERT_TRUE(search);
    EXPECT_TRUE(FindNextFileW(search.Get(), &found));
    // A search that found nothing holds none.
    EXPECT_FALSE(CFindHandle(FindFirstFileW(L"Z:\\no such folder\\*", &found)));
}

// Closing what a handle holds leaves the thread's last error as it was, also
// when the close itself fails and sets an error of its own: a caller that
// resets after a failed call reads that call's error.
TEST(ScopedHandle, ResetKeepsTheThreadsLastError)
{
    // Memory of the process's own, which is no view: unmapping it fails.
    void *notAView = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_TRUE(notAView);
    {
        // The view takes ownership of memory that was never mapped, so its Reset calls an unmap
        // that fails and sets an error of its own.
        CMappedView view(notAView);
        SetLastError(ERROR_FILE_NOT_FOUND);
        view.Reset();
        EXPECT_FALSE(view);
        // The error set before Reset must still be there, not the one from the failed unmap.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    // The view did not free the block, so the test releases it. With MEM_RELEASE the size must be
    // 0.
    VirtualFree(notAView, 0, MEM_RELEASE);
}

TEST(WindowsError, TheSystemsWordsOnOneLineOrTheNumber)
{
    // The number alone, "error 2", would mean the system's words were not found.
    const std::string notFound = WindowsErrorText(ERROR_FILE_NOT_FOUND);
    EXPECT_NE(notFound, "error 2");
    EXPECT_FALSE(notFound.empty());
    // The system's message text ends in a line break. The helper must strip it and any trailing
    // space to keep the text on one line.
    EXPECT_EQ(notFound.find_first_of("\r\n"), std::string::npos) << notFound;
    EXPECT_NE(notFound.back(), ' ');
    // A code the system has no words for.
    EXPECT_EQ(WindowsErrorText(0x2000F00Du), "error 536932365");

    // FailureText joins the given context and the system's words with ": ".
    EXPECT_EQ(FailureText("the folder cannot be read", ERROR_FILE_NOT_FOUND), "the folder cannot be read: " + notFound);
    // Text is built as the step, " failed: ", the system's words, then the code in decimal in
    // parentheses. With no words, only the parenthesised number follows, as the next check shows.
    EXPECT_EQ((CError{"CreateProcessW", ERROR_FILE_NOT_FOUND}.Text()),
              "CreateProcessW failed: " + notFound + " (error 2)");
    EXPECT_EQ((CError{"a step", 0x2000F00Du}.Text()), "a step failed: (error 536932365)");

    SetLastError(ERROR_ACCESS_DENIED);
    // Last reads the thread's last error at the moment of the call and stores it with the step
    // name.
    CError last = CError::Last("OpenThing");
    EXPECT_EQ(last.step, "OpenThing");
    EXPECT_EQ(last.code, uint32_t(ERROR_ACCESS_DENIED));
    // IsNotFound counts both a missing file and a missing path as not found.
    EXPECT_TRUE(IsNotFound(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(IsNotFound(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(IsNotFound(ERROR_ACCESS_DENIED));
}

TEST(PathOrder, IgnoresCaseThenFallsBackToTheExactText)
{
    struct {
        const wchar_t *a, *b;
        bool less, equal;
    } const cases[] = {
        {L"a", L"B", true, false},
        {L"B", L"a", false, false},
        {L"A", L"a", true, true},   // the same path: the exact text decides
        {L"a", L"A", false, true},
        {L"a", L"a", false, true},
        // Letters compare as capitals, as the file system compares names.
        {L"Z\\a", L"Z\\_", true, false},
        {L"C:\\\u00dcn\u00ef", L"c:\\\u00fcN\u00cf", true, true},
        {L"C:\\x", L"C:\\x\\y", true, false},
    };
    // Each pair is compared case-insensitively first, with the exact text deciding only a tie. For
    // "Z\a" against "Z\_", the letter compares as 'A' (0x41), which is below '_' (0x5F); compared
    // as 'a' (0x61), it would sort after '_'.
    for (const auto &c : cases) {
        EXPECT_EQ(PathLess(c.a, c.b), c.less) << ToUtf8(c.a) << " < " << ToUtf8(c.b);
        EXPECT_EQ(PathsEqual(c.a, c.b), c.equal) << ToUtf8(c.a) << " = " << ToUtf8(c.b);
        // As keys, two spellings of one path are one key.
        EXPECT_EQ(PathKeyLess(c.a, c.b), c.less && !c.equal) << ToUtf8(c.a) << " < " << ToUtf8(c.b);
    }
}

TEST(PathOrder, ExtendedPathReachesBeyondMaxPath)
{
    EXPECT_EQ(ExtendedPath(L"C:\\x\\y.dll"), L"\\\\?\\C:\\x\\y.dll");
    // A share path drops its two leading backslashes and is placed after \\?\UNC\.
    EXPECT_EQ(ExtendedPath(L"\\\\host\\share\\y.dll"), L"\\\\?\\UNC\\host\\share\\y.dll");
    // A path that already has the prefix, or a device path starting with \\.\, comes back
    // unchanged.
    EXPECT_EQ(ExtendedPath(L"\\\\?\\C:\\y.dll"), L"\\\\?\\C:\\y.dll");
    EXPECT_EQ(ExtendedPath(L"\\\\.\\pipe\\x"), L"\\\\.\\pipe\\x");
}

TEST(PathParts, FolderNameAndJoin)
{
    struct {
        const wchar_t *path, *folder, *name;
    } const parts[] = {
        {L"C:\\x\\y.dll", L"C:\\x", L"y.dll"},
        {L"C:/x/y.dll", L"C:/x", L"y.dll"},
        {L"y.dll", L"", L"y.dll"},
        {L"C:\\x\\", L"C:\\x", L""},
    };
    // The split falls at the last separator, either slash. With no separator the folder is empty,
    // and with a trailing separator the name is empty.
    for (const auto &c : parts) {
        EXPECT_EQ(FolderOf(c.path), c.folder) << ToUtf8(c.path);
        EXPECT_EQ(NameOf(c.path), c.name) << ToUtf8(c.path);
    }
    // A separator is added only when the folder does not already end in one, and an empty folder
    // yields the name alone.
    EXPECT_EQ(JoinPath(L"C:\\x", L"y.dll"), L"C:\\x\\y.dll");
    EXPECT_EQ(JoinPath(L"C:\\", L"y.dll"), L"C:\\y.dll");
    EXPECT_EQ(JoinPath(L"C:/x/", L"y.dll"), L"C:/x/y.dll");
    EXPECT_EQ(JoinPath(L"", L"y.dll"), L"y.dll");
}

TEST(PathParts, FullPathsAreMadeFromTheCurrentFolder)
{
    wchar_t current[MAX_PATH];
    DWORD length = GetCurrentDirectoryW(MAX_PATH, current);
    ASSERT_GT(length, 0u);
    // A relative name resolves against the current folder at the time of the call.
    EXPECT_EQ(FullPath(L"x.dll"), JoinPath(current, L"x.dll"));
    // ".." is collapsed: C:\a\..\b.dll becomes C:\b.dll.
    EXPECT_EQ(FullPath(L"C:\\a\\..\\b.dll"), L"C:\\b.dll");
    // The last error is cleared first, so ERROR_INVALID_NAME after the call can only come from
    // FullPath's own attempt on the empty text.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FullPath(L""), L"");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
}

TEST(UtcClock, FileTimesAreUtcWithTheirFraction)
{
    struct {
        uint64_t fileTime;
        const char *withFraction, *without;
    } const cases[] = {
        {0, "1601-01-01T00:00:00.0000000Z", "1601-01-01T00:00:00Z"},
        {134414728700000000ull + 1234567, "2026-12-11T14:27:50.1234567Z", "2026-12-11T14:27:50Z"},
        {125963423990000000ull + 9999999, "2000-02-29T23:59:59.9999999Z", "2000-02-29T23:59:59Z"},
        {116444736000000000ull + 1, "1970-01-01T00:00:00.0000001Z", "1970-01-01T00:00:00Z"},
    };
    // A file time counts 100 ns ticks from 1601, and the fraction prints the seven digits of the
    // ticks within the second. For example, 116444736000000000 + 1 is one tick past the start of
    // 1970, which gives .0000001. Without the fraction the second is cut, not rounded, so .9999999
    // stays at 23:59:59.
    for (const auto &c : cases) {
        EXPECT_EQ(FormatUtcTime(c.fileTime, true), c.withFraction);
        EXPECT_EQ(FormatUtcTime(c.fileTime, false), c.without);
    }
    // The current time has no fraction: "YYYY-MM-DDThh:mm:ssZ" is 20 characters.
    std::string now = CurrentUtcTime();
    EXPECT_EQ(now.size(), 20u) << now;
    EXPECT_EQ(now.back(), 'Z') << now;
}

TEST(UtcClock, FileTimesAsOneNumberAndWaitsWithinTheirRange)
{
    // The high word goes above the low word in one 64-bit value.
    EXPECT_EQ(FileTimeValue(0x01DC6B2Au, 0x12345678u), 0x01DC6B2A12345678ull);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t before = FileTimeValue(now.dwHighDateTime, now.dwLowDateTime);
    uint64_t read = FileTimeNow();
    EXPECT_GE(read, before);
    // 600000000 ticks of 100 ns are 60 seconds.
    EXPECT_LT(read - before, 600000000ull) << "more than a minute apart";

    // A negative wait becomes 0, and a wait within range comes back as the same number of
    // milliseconds.
    EXPECT_EQ(WaitMilliseconds(std::chrono::milliseconds(-5)), 0u);
    EXPECT_EQ(WaitMilliseconds(std::chrono::milliseconds(1500)), 1500u);
    // A wait beyond 32 bits stops one short of INFINITE, so a long bounded wait never turns into a
    // wait without end.
    EXPECT_EQ(WaitMilliseconds(std::chrono::hours(24 * 365 * 200)), uint32_t(INFINITE - 1));
}

}  // namespace

// The name a thread has as the system tells it; empty where it cannot.
static std::wstring NameOfThisThread()
{
    using GetDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);
    // GetThreadDescription is looked up by name, and where kernel32 has no such export the
    // function returns empty. The cast passes through a plain function pointer type on its way
    // from the looked-up address to the real signature.
    auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR name = nullptr;
    // The description is allocated by the system and must be freed with LocalFree, so it is copied
    // before being freed.
    if (!get || FAILED(get(GetCurrentThread(), &name)) || !name)
        return std::wstring();
    std::wstring copy = name;
    LocalFree(name);
    return copy;
}

TEST(ThreadName, ANameLentForAScopeIsGivenBack)
{
    std::wstring inside, after;
    // The names are set on a thread of the test's own, so the test runner's thread keeps its name.
    std::thread thread([&] {
        NameThisThread(L"qm own");
        {
            // While lent is alive, the thread carries the lent name. When its scope ends, the name
            // set just before comes back.
            CThreadNameFor lent(L"qm lent");
            inside = NameOfThisThread();
        }
        after = NameOfThisThread();
    });
    thread.join();
    EXPECT_EQ(inside, L"qm lent");
    EXPECT_EQ(after, L"qm own");
}
