// The scanner's verdicts as plain functions: the stage a server's lines name,
// which exit codes are crashes, how an answer, a silence or a closed output
// becomes an outcome, and the message each failure gives.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/base/error.h"
#include "host/scanner/verdict.h"

using namespace ScanHost;

namespace {

// The report lines of a server's answer whose "error" is error.
std::vector<std::string> ReportWithError(const std::string &error)
{
    return {"{",
            "  \"id\":        \"00000000\",",
            "  \"name\":      \"\",",
            "  \"vendor\":    \"\",",
            "  \"product\":   \"\",",
            "  \"version\":   \"\",",
            "  \"error\":     \"" + error + "\",",
            "  \"numInputs\": 0,",
            "  \"numOutputs\":0,",
            "  \"wantsMidi\":  false,",
            "  \"sendsMidi\": false,",
            "  \"platform\":  \"x64\",",
            "  \"audio64\":   false,",
            "  \"category\":  -1,",
            "  \"synthEdit\": false,",
            "}"};
}

const std::vector<CServerLine> kInEntryPoint = {{"info", "Loading library..."}, {"info", "Calling entry point..."}};

TEST(ScannerStageTest, TheLastLineThatNamesAStageWins)
{
    struct {
        std::vector<CServerLine> lines;
        const char *stage;
    } cases[] = {
        {{}, ""},
        {{{"info", "Scanning plugin: 'x'"}}, ""},
        {{{"info", "Loading library..."}, {"info", "Looking for entry point in module 10000000"}}, "loading"},
        {{{"info", "Loading library..."}, {"info", "Calling entry point..."}, {"info", "Query host version"}},
         "entry point"},
        {{{"info", "Calling entry point..."}, {"info", "Found shell: 00000001 - A"}}, "shell enumeration"},
        {{{"info", "Found shell: 00000001 - A"}, {"info", "Dispatching effClose..."}}, "close"},
        {{{"info", "Dispatching effClose..."}, {"info", "Freeing library..."}}, "unloading"},
        {{{"info", "Freeing cached library..."}}, "unloading"},
        // A plug-in's own text at another level names nothing.
        {{{"info", "Calling entry point..."}, {"warn", "Loading library..."}}, "entry point"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StageOf(c.lines), c.stage);
}

TEST(ScannerStageTest, CrashExitCodes)
{
    EXPECT_TRUE(IsCrashExitCode(9));
    EXPECT_TRUE(IsCrashExitCode(0xC0000409));
    EXPECT_TRUE(IsCrashExitCode(0xC0000005));
    EXPECT_TRUE(IsCrashExitCode(0x80000003));
    EXPECT_FALSE(IsCrashExitCode(0));
    EXPECT_FALSE(IsCrashExitCode(3));
    EXPECT_FALSE(IsCrashExitCode(5));
    EXPECT_FALSE(IsCrashExitCode(0xFFFFFFFF));  // exit(-1)
    EXPECT_FALSE(IsCrashExitCode(0x80000000));
}

TEST(VerdictTest, AnEndedServerIsACrashOrAnExitByItsCode)
{
    struct {
        std::optional<uint32_t> exitCode;
        EOutcome outcome;
        const char *message;
    } cases[] = {
        {9, EOutcome::Crash, "crashed in the entry point or a query (exit code 9)"},
        {0xC0000409, EOutcome::Crash, "crashed in the entry point or a query (exit code 0xC0000409)"},
        {3, EOutcome::Exit, "ended the server process in the entry point or a query (exit code 3)"},
        {0xFFFFFFFF, EOutcome::Exit, "ended the server process in the entry point or a query (exit code 0xFFFFFFFF)"},
        {std::nullopt, EOutcome::Exit, "ended the server process in the entry point or a query"},
    };
    for (const auto &c : cases) {
        CAttempt attempt = ClosedAttempt(kInEntryPoint, c.exitCode);
        EXPECT_EQ(OutcomeOf(attempt.kind), c.outcome) << c.message;
        EXPECT_EQ(attempt.failure.stage, "entry point");
        EXPECT_EQ(attempt.failure.exitCode, c.exitCode);
        EXPECT_EQ(FailureMessage(attempt, std::chrono::seconds(30)), c.message);
    }
}

TEST(VerdictTest, ACrashSaysWhatItsDumpTells)
{
    CAttempt attempt = ClosedAttempt({{"info", "Dispatching effClose..."}}, 9);
    attempt.crash = "stack overflow in Foo.dll+0x1A2B";
    EXPECT_EQ(FailureMessage(attempt, std::chrono::seconds(30)),
              "crashed in effClose (exit code 9): stack overflow in Foo.dll+0x1A2B");
}

TEST(VerdictTest, ASilentServerHangsUnlessItShowsAWindow)
{
    CAttempt hang = SilentAttempt({{"info", "Loading library..."}}, "");
    EXPECT_EQ(OutcomeOf(hang.kind), EOutcome::Hang);
    EXPECT_EQ(FailureMessage(hang, std::chrono::seconds(4)), "no answer for 4 s while loading");

    CAttempt dialog = SilentAttempt(kInEntryPoint, "\"Demo\": Your trial has expired");
    EXPECT_EQ(OutcomeOf(dialog.kind), EOutcome::Dialog);
    EXPECT_EQ(FailureMessage(dialog, std::chrono::seconds(30)),
              "showed a window in the entry point or a query: \"Demo\": Your trial has expired");

    EXPECT_EQ(FailureMessage(SilentAttempt({}, ""), std::chrono::seconds(30)), "no answer for 30 s");
}

// A server that kept writing past its request's time or caps is a hang that
// says which limit it met, and where; the silence timeout plays no part.
TEST(VerdictTest, AServerKeptBusyHangsAndSaysWhichLimitItMet)
{
    struct {
        EExchangeEnd end;
        size_t mostLines, mostBytes;
        std::chrono::milliseconds limit;
        const char *message;
    } cases[] = {
        {EExchangeEnd::TimeLimit, kMostLinesPerRequest, kMostBytesPerRequest, std::chrono::seconds(300),
         "kept the server busy for the whole limit of 300 s in the entry point or a query"},
        {EExchangeEnd::TimeLimit, kMostLinesPerRequest, kMostBytesPerRequest, std::chrono::milliseconds(2500),
         "kept the server busy for the whole limit of 2.5 s in the entry point or a query"},
        {EExchangeEnd::TooManyLines, kMostLinesPerRequest, kMostBytesPerRequest, std::chrono::seconds(300),
         "wrote more than 100000 lines in the entry point or a query"},
        {EExchangeEnd::TooManyBytes, kMostLinesPerRequest, kMostBytesPerRequest, std::chrono::seconds(300),
         "wrote more than 16 MiB in the entry point or a query"},
        {EExchangeEnd::TooManyBytes, 10, 64 * 1024, std::chrono::seconds(300),
         "wrote more than 64 KiB in the entry point or a query"},
        {EExchangeEnd::LineTooLong, kMostLinesPerRequest, kMostBytesPerRequest, std::chrono::seconds(300),
         "wrote a line longer than 1 MiB in the entry point or a query"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        CExchange exchange;
        exchange.lines = kInEntryPoint;
        exchange.end = c.end;
        exchange.limits.mostLines = c.mostLines;
        exchange.limits.mostBytes = c.mostBytes;
        CAttempt attempt = BusyAttempt(exchange, c.limit);
        EXPECT_EQ(OutcomeOf(attempt.kind), EOutcome::Hang);
        EXPECT_EQ(attempt.failure.stage, "entry point");
        EXPECT_EQ(FailureMessage(attempt, std::chrono::seconds(30)), c.message);
    }
}

TEST(VerdictTest, AnAnswerIsOkNotAPluginOrALoadError)
{
    struct {
        std::string error;
        EOutcome outcome;
        std::string message;  // empty: the message is left as it was
    } cases[] = {
        {"", EOutcome::Ok, ""},
        {"Entry point not found, not a VST plugin", EOutcome::NotAPlugin, "Entry point not found, not a VST plugin"},
        {"Entry point returned NULL", EOutcome::NotAPlugin, "Entry point returned NULL"},
        {"Bad magic", EOutcome::NotAPlugin, "Bad magic"},
        {"Module is a jBridge bootstrap, ignoring", EOutcome::NotAPlugin, "Module is a jBridge bootstrap, ignoring"},
        {"Out of memory", EOutcome::LoadError, "Out of memory"},
        {"Failed to load library, err=193", EOutcome::LoadError, "cannot be loaded: "},
    };
    for (const auto &c : cases) {
        CAttempt attempt = AnsweredAttempt(kInEntryPoint, ReportWithError(c.error));
        ASSERT_TRUE(attempt.reportRead) << attempt.reportError;
        std::string message = "untouched";
        EXPECT_EQ(ClassifyAnswer(attempt, &message), c.outcome) << c.error;
        if (c.outcome == EOutcome::Ok)
            EXPECT_EQ(message, "untouched");
        else
            EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    }
}

TEST(VerdictTest, ALoadFailureNamesTheSystemsErrorAndItsNumber)
{
    CAttempt attempt = AnsweredAttempt({}, ReportWithError("Failed to load library, err=126"));
    EXPECT_EQ(LoadErrorCode(attempt), 126u);
    std::string message;
    EXPECT_EQ(ClassifyAnswer(attempt, &message), EOutcome::LoadError);
    // The system has words for this code: the message gives them, not a
    // bare number.
    ASSERT_NE(WindowsErrorText(126), "error 126");
    EXPECT_EQ(message, "cannot be loaded: " + WindowsErrorText(126) + " (error 126)");

    EXPECT_EQ(LoadErrorCode(AnsweredAttempt({}, ReportWithError("Bad magic"))), std::nullopt);
}

TEST(VerdictTest, AReportThatCannotBeReadIsALoadError)
{
    CAttempt attempt = AnsweredAttempt(kInEntryPoint, {"{", "  \"id\": 5"});
    EXPECT_FALSE(attempt.reportRead);
    std::string message;
    EXPECT_EQ(ClassifyAnswer(attempt, &message), EOutcome::LoadError);
    EXPECT_EQ(message, "the server's report cannot be read: " + attempt.reportError);
    EXPECT_EQ(LoadErrorCode(attempt), std::nullopt);
}

}  // namespace

namespace {

std::vector<CServerLine> WarnLines(size_t distinct, size_t copies)
{
    std::vector<CServerLine> lines{{"info", "Loading library..."}};
    for (size_t copy = 0; copy < copies; ++copy)
        for (size_t i = 0; i < distinct; ++i)
            lines.push_back({"warn", "Unhandled audioMaster opCode - " + std::to_string(1000 + i)});
    lines.push_back({"error", "not a warning"});
    return lines;
}

}  // namespace

TEST(Warnings, EachTextOnceInTheOrderFirstWrittenUpToTheLimit)
{
    std::vector<CServerLine> lines = {{"warn", "Plug-in changed MXCSR from 1F80 to 1D00; restored"},
                                      {"info", "Finished"},
                                      {"warn", "Shell enumeration stopped after 4096 ids"},
                                      {"warn", "Plug-in changed MXCSR from 1F80 to 1D00; restored"},
                                      {"", "warn without its colon"}};
    const std::vector<std::string> expected = {"Plug-in changed MXCSR from 1F80 to 1D00; restored",
                                               "Shell enumeration stopped after 4096 ids"};
    EXPECT_EQ(WarningsOf(lines), expected);
    EXPECT_EQ(AnsweredAttempt(lines, ReportWithError("")).warnings, expected);
    EXPECT_EQ(SilentAttempt(lines, "").warnings, expected);
    EXPECT_EQ(ClosedAttempt(lines, 9u).warnings, expected);
    EXPECT_TRUE(WarningsOf(kInEntryPoint).empty());

    std::vector<std::string> atLimit = WarningsOf(WarnLines(kMostWarnings, 3));
    ASSERT_EQ(atLimit.size(), kMostWarnings);
    EXPECT_EQ(atLimit.back(), "Unhandled audioMaster opCode - " + std::to_string(1000 + kMostWarnings - 1));

    std::vector<std::string> beyond = WarningsOf(WarnLines(kMostWarnings + 50, 2));
    ASSERT_EQ(beyond.size(), kMostWarnings + 1);
    EXPECT_EQ(beyond[kMostWarnings - 1], "Unhandled audioMaster opCode - " + std::to_string(1000 + kMostWarnings - 1));
    EXPECT_EQ(beyond.back(), "and 50 other warnings");
    EXPECT_EQ(WarningsOf(WarnLines(kMostWarnings + 1, 1)).back(), "and 1 other warning");
}
