// The window closer against a child that shows message boxes and windows of
// its own: each kind closed the way a user declines it, with what it said
// recorded, and the child going on; a window that refuses to close left up;
// the server's status window never touched; a nag in a loop taken on only so
// far; and the watch whose looks the thread that waits takes when due.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/process/childprocess.h"
#include "host/scanner/dialogs.h"
#include "host/text/utf8.h"

using namespace ScanHost;

namespace {

const std::chrono::milliseconds kLimit{60000};
const std::chrono::milliseconds kLook{100};

CChildLaunch Launch(const std::wstring &arguments)
{
    CChildLaunch launch;
    launch.program = FromUtf8(TEST_BIN_DIR) + L"/process-child.exe";
    launch.arguments = arguments;
    return launch;
}

// Waits until done() holds or the limit passes, looking again every kLook;
// returns whether it held. For what a watch does on its own thread.
bool WaitUntil(const std::function<bool()> &done)
{
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(kLook);
    }
    return true;
}

// Looks with the closer until done() holds or the limit passes; returns
// whether done() held.
bool LookUntil(CWindowCloser &closer, const std::function<bool()> &done)
{
    return WaitUntil([&]() {
        closer.Look();
        return done();
    });
}

struct CClosingCase {
    const char *name;
    const wchar_t *arguments;
    uint32_t answer;  // the child's exit code: what the box answered
    const char *title;
    const char *text;
};

void PrintTo(const CClosingCase &c, std::ostream *out)
{
    *out << c.name;
}

const CClosingCase kClosingCases[] = {
    // Cancel is what a user presses to decline.
    {"okcancel", L"box okcancel \"Trial version\" \"Please register this copy.\"", IDCANCEL, "Trial version",
     "Please register this copy."},
    // A Yes/No question has no Cancel and no close button: No declines.
    {"yesno", L"box yesno \"Update\" \"Download the new version now?\"", IDNO, "Update",
     "Download the new version now?"},
    // A window of the plug-in's own goes through its close button.
    {"window", L"window \"Activation\" \"Enter your serial\"", 0, "Activation", "Enter your serial"},
    // The status window is the server's: only the box is closed.
    {"status", L"status \"Demo\" \"Saving is disabled.\"", IDCANCEL, "Demo", "Saving is disabled."},
};

class WindowCloserClosing : public testing::TestWithParam<CClosingCase> {};

TEST_P(WindowCloserClosing, RecordsTheWindowAndTheChildGoesOn)
{
    const CClosingCase &test = GetParam();
    CChildProcess child;
    CError error;
    ASSERT_TRUE(child.Start(Launch(test.arguments), &error)) << error.Text();
    CWindowCloser closer(child.ProcessId());
    bool ended = LookUntil(closer, [&]() { return !child.IsRunning(); });
    ASSERT_TRUE(ended) << "the window was not closed";
    EXPECT_EQ(child.WaitExit(kLimit), std::optional<uint32_t>(test.answer));
    closer.Look();
    ASSERT_EQ(closer.Closed().size(), 1u);
    EXPECT_EQ(closer.Closed()[0].title, test.title);
    EXPECT_EQ(closer.Closed()[0].text, test.text);
    EXPECT_EQ(closer.Refusing(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowCloserClosing, testing::ValuesIn(kClosingCases),
                         [](const testing::TestParamInfo<CClosingCase> &info) { return std::string(info.param.name); });

// An OK box has nothing to decline with; it goes with whatever it answers
// to its close button, and the child goes on.
TEST(WindowCloser, ClosesABoxWithOnlyOk)
{
    CChildProcess child;
    CError error;
    ASSERT_TRUE(child.Start(Launch(L"box ok \"Welcome\" \"Thank you for trying.\""), &error)) << error.Text();
    CWindowCloser closer(child.ProcessId());
    ASSERT_TRUE(LookUntil(closer, [&]() { return !child.IsRunning(); }));
    std::optional<uint32_t> answer = child.WaitExit(kLimit);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer == IDOK || *answer == IDCANCEL) << *answer;
    closer.Look();
    ASSERT_EQ(closer.Closed().size(), 1u);
    EXPECT_EQ(closer.Closed()[0].title, "Welcome");
}

TEST(WindowCloser, LeavesAWindowThatRefusesToClose)
{
    CChildProcess child;
    CError error;
    ASSERT_TRUE(child.Start(Launch(L"stubborn \"Licence\" \"Enter your key\""), &error)) << error.Text();
    CWindowCloser closer(child.ProcessId());
    ASSERT_TRUE(LookUntil(closer, [&]() { return closer.Refusing() == 1; }));
    // Left as it is: still up, nothing recorded as closed.
    for (int i = 0; i < 5; ++i) {
        closer.Look();
        std::this_thread::sleep_for(kLook);
    }
    EXPECT_TRUE(closer.Closed().empty());
    EXPECT_TRUE(child.IsRunning());
    std::vector<CShownWindow> shown = WindowsOfProcess(child.ProcessId());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(DescribeWindow(shown[0]), "\"Licence\": Enter your key");
    child.Terminate();
}

TEST(WindowCloser, TakesOnANagInALoopOnlySoFar)
{
    const size_t most = CWindowCloser::kMostWindows;
    CChildProcess child;
    CError error;
    ASSERT_TRUE(child.Start(Launch(L"nag " + std::to_wstring(most + 4)), &error)) << error.Text();
    CWindowCloser closer(child.ProcessId());
    ASSERT_TRUE(LookUntil(closer, [&]() { return closer.Closed().size() == most; }));
    // The next box comes up and stays.
    ASSERT_TRUE(LookUntil(closer, [&]() { return !WindowsOfProcess(child.ProcessId()).empty(); }));
    for (int i = 0; i < 10; ++i) {
        closer.Look();
        std::this_thread::sleep_for(kLook);
    }
    EXPECT_EQ(closer.Closed().size(), most);
    EXPECT_TRUE(child.IsRunning());
    for (size_t i = 0; i < closer.Closed().size(); ++i)
        EXPECT_EQ(closer.Closed()[i].title, "Nag " + std::to_string(i + 1));
    std::vector<CShownWindow> shown = WindowsOfProcess(child.ProcessId());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Nag " + std::to_string(most + 1));
    child.Terminate();
}

// A window already up when the closer starts belongs to an earlier request:
// it is neither taken on nor asked to close, while one that was not up
// before is.
TEST(WindowCloser, LeavesTheWindowsOfAnEarlierRequestAlone)
{
    CChildProcess child;
    CError error;
    ASSERT_TRUE(child.Start(Launch(L"window \"Splash\" \"Loading\""), &error)) << error.Text();
    std::vector<CShownWindow> before;
    ASSERT_TRUE(WaitUntil([&]() { return !(before = WindowsOfProcess(child.ProcessId())).empty(); }));
    ASSERT_EQ(before.size(), 1u);
    EXPECT_NE(before[0].handle, 0u);
    EXPECT_TRUE(WindowsOfProcess(child.ProcessId(), HandlesOf(before)).empty());

    CWindowCloser later(child.ProcessId(), HandlesOf(before));
    for (int look = 0; look < 3; ++look)
        later.Look();
    EXPECT_EQ(later.Pending(), 0u);
    EXPECT_TRUE(later.Closed().empty());
    EXPECT_TRUE(child.IsRunning());

    CWindowCloser fresh(child.ProcessId());
    ASSERT_TRUE(LookUntil(fresh, [&]() { return !child.IsRunning(); })) << "the window was not closed";
    fresh.Look();
    ASSERT_EQ(fresh.Closed().size(), 1u);
    EXPECT_EQ(DialogOf(before[0]).title, "Splash");
    EXPECT_EQ(fresh.Closed()[0].text, "Loading");
}

TEST(WindowWatch, ClosesWhenItsLooksAreDueAndSaysWhen)
{
    CChildProcess child;
    CError error;
    ASSERT_TRUE(child.Start(Launch(L"nag 2"), &error)) << error.Text();
    CWindowWatch watch(child.ProcessId(), std::chrono::milliseconds(100));
    ASSERT_TRUE(WaitUntil([&]() {
        watch.LookIfDue();
        return !child.IsRunning();
    })) << "the windows were not closed";
    EXPECT_EQ(child.WaitExit(kLimit), std::optional<uint32_t>(2));
    ASSERT_TRUE(watch.ClosedWithin(kLimit)) << "no close was seen";
    // The child has ended, so nothing closes any more: the close drops out of
    // a short span as the span passes, and stays within a long one.
    const std::chrono::milliseconds kShort{300};
    EXPECT_TRUE(WaitUntil([&]() {
        watch.LookIfDue();
        return !watch.ClosedWithin(kShort);
    })) << "the close stayed within the last " << kShort.count() << " ms";
    EXPECT_TRUE(watch.ClosedWithin(kLimit));
    std::vector<CDialog> closed = watch.Stop();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].title, "Nag 1");
    EXPECT_EQ(closed[1].title, "Nag 2");
    EXPECT_EQ(closed[1].text, "Please register.");
    EXPECT_TRUE(watch.Stop().empty());
    EXPECT_EQ(watch.NextLook(), CWindowWatch::Clock::time_point::max());
}

// The first look comes one interval after the watch starts: a window up
// before then is not even taken on, so an answer within the first interval
// costs no look.
TEST(WindowWatch, TakesNoLookBeforeTheFirstInterval)
{
    CChildProcess child;
    CError error;
    ASSERT_TRUE(child.Start(Launch(L"box okcancel \"Trial version\" \"Please register.\""), &error)) << error.Text();
    CWindowWatch watch(child.ProcessId(), kLimit);
    EXPECT_GT(watch.NextLook(), CWindowWatch::Clock::now() + kLimit / 2);
    ASSERT_TRUE(WaitUntil([&]() {
        watch.LookIfDue();
        return !WindowsOfProcess(child.ProcessId()).empty();
    }));
    watch.LookIfDue();
    EXPECT_FALSE(watch.Busy());
    EXPECT_TRUE(watch.Stop().empty());
    EXPECT_TRUE(child.IsRunning());
    EXPECT_EQ(WindowsOfProcess(child.ProcessId()).size(), 1u);
    child.Terminate();
}

// A plug-in goes on the moment its window closes, and the scan stops the
// watch as soon as the server answers: the window closed last is in the list
// all the same.
TEST(WindowWatch, AWindowClosedJustBeforeTheStopIsListed)
{
    CChildProcess child;
    CError error;
    ASSERT_TRUE(child.Start(Launch(L"nag 1"), &error)) << error.Text();
    // Looks far apart: the child ends long before the look after the close.
    CWindowWatch watch(child.ProcessId(), std::chrono::milliseconds(2000));
    ASSERT_TRUE(WaitUntil([&]() {
        watch.LookIfDue();
        return !child.IsRunning();
    })) << "the window was not closed";
    EXPECT_EQ(child.WaitExit(kLimit), std::optional<uint32_t>(1));
    std::vector<CDialog> closed = watch.Stop();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].title, "Nag 1");
}

// A window that refuses every way of closing: the watch takes it on and is
// busy with it while it is up, tries every way and gives up, and all the
// while says that nothing was closed.
TEST(WindowWatch, IsBusyWithARefusingWindowAndSaysNothingWasClosed)
{
    CChildProcess child;
    CError error;
    ASSERT_TRUE(child.Start(Launch(L"stubborn \"Licence\" \"Enter your key\""), &error)) << error.Text();
    CWindowWatch watch(child.ProcessId(), std::chrono::milliseconds(50));
    ASSERT_TRUE(WaitUntil([&]() {
        watch.LookIfDue();
        return watch.Busy();
    })) << "the watch never took the window on";
    EXPECT_FALSE(watch.ClosedWithin(kLimit));
    ASSERT_TRUE(WaitUntil([&]() {
        watch.LookIfDue();
        return !watch.Busy();
    })) << "the watch never gave up on the window";
    EXPECT_FALSE(watch.ClosedWithin(kLimit));
    EXPECT_TRUE(watch.Stop().empty());
    EXPECT_EQ(WindowsOfProcess(child.ProcessId()).size(), 1u);
    EXPECT_TRUE(child.IsRunning());
    child.Terminate();
}

}  // namespace
