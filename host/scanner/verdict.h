// The scanner's verdicts: what one request to a server came to (an answer,
// a crash, a hang, a window, an exit), the outcome it gives and the message
// that says why, decided from the server's lines, its exit code and its
// report alone (and the system's text for a load error's code); the pool
// that drives the servers feeds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/model/entries.h"
#include "host/report/answer.h"
#include "host/report/modulereport.h"
#include "host/report/report.h"
#include "host/server/scanserver.h"

namespace ScanHost {

enum class EAttempt { Answered, Crash, Hang, Dialog, Exit };

// What one request came to.
struct CAttempt {
    EAttempt kind = EAttempt::Answered;
    // For an answer: the report, when it could be read; for a request of
    // another format than VST 2, only its error, its module report in module.
    CReport report;
    CModuleReport module;
    bool reportRead = false;
    std::string reportError;  // why the report could not be read
    // For an answer whose report was read: how the module fared, as the
    // report says it.
    CAnswerFailure answer;
    std::string window;       // for a dialog: the window's description
    // For a hang that was no silence: what the server was kept doing, "kept
    // the server busy for the whole limit of 300 s", "wrote more than 100000
    // lines"; empty for a silence.
    std::string busy;
    std::string crash;        // for a crash: what its dump tells, "stack overflow in Foo.dll+0x1A2B"
    CFailure failure;
    std::vector<CDialog> dialogs;  // the windows closed meanwhile
    // The server's warnings about the request, as WarningsOf gives them.
    std::vector<std::string> warnings;
};

// The texts of the "warn:" lines among lines, each text once, in the order
// first written; past kMostWarnings distinct texts, one last text says how
// many more there were.
std::vector<std::string> WarningsOf(const std::vector<CServerLine> &lines);
constexpr size_t kMostWarnings = 100;

// The stage named by the last line of a server's output that names one:
// "loading", "entry point", "shell enumeration", "close", "unloading", and
// the steps of VST 3 ("component creation", ...) and CLAP ("plug-in init",
// ...); empty when none does.
std::string StageOf(const std::vector<CServerLine> &lines);

// Whether an exit code is one no orderly end gives: the server's crash exit
// code, an NTSTATUS error code such as 0xC0000409, or the warning code of an
// exception such as a breakpoint (0x80000003).
bool IsCrashExitCode(uint32_t code);

// A request of format the server answered with the report of lines.
CAttempt AnsweredAttempt(const std::vector<CServerLine> &lines, const std::vector<std::string> &report,
                         EFormat format = EFormat::Vst2);
// A request after which the server fell silent: a hang, or a dialog when
// window describes a window the server was showing (empty for none).
CAttempt SilentAttempt(const std::vector<CServerLine> &lines, const std::string &window);
// A request the server did not finish within its limits (its time, its caps
// on lines and bytes, the channel's longest line) while it kept writing: a
// hang that says which; requestLimit is the time it had.
CAttempt BusyAttempt(const CExchange &exchange, std::chrono::milliseconds requestLimit);
// A request after which the server's output closed: a crash or an exit by
// its exit code (nothing when it could not be had, an exit).
CAttempt ClosedAttempt(const std::vector<CServerLine> &lines, std::optional<uint32_t> exitCode);
// A request whose server lost the thread that serves requests while the
// process ran on: a crash with neither an exit code nor a dump, the fault
// having left no room to be handled.
CAttempt AbandonedAttempt(const std::vector<CServerLine> &lines);

// The outcome of an attempt that was no answer; ok for an answer.
EOutcome OutcomeOf(EAttempt kind);

// The message of a failed attempt: "crashed in the entry point or a query
// (exit code 9): stack overflow in Foo.dll+0x1A2B", "no answer for 30 s while
// loading", "showed a window in effClose: ...", "ended the server process
// (exit code 3)", "kept the server busy for the whole limit of 300 s in the
// entry point or a query"; timeout is the silence that counted as a hang.
std::string FailureMessage(const CAttempt &attempt, std::chrono::milliseconds timeout);

// The system error number of a load the system refused, as the server's
// answer gives it; nothing for any other answer.
std::optional<uint32_t> LoadErrorCode(const CAttempt &attempt);

// How an answered request is classified: ok, not a plug-in (the server's own
// verdict that the module is no plug-in it scans), or a load error, with its
// message (left as it is for ok): the system's text for a load it refused,
// the server's error otherwise.
EOutcome ClassifyAnswer(const CAttempt &attempt, std::string *message);

}  // namespace ScanHost
