// The scanner's verdicts on what a server said and did.
#include "host/scanner/verdict.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include "host/base/error.h"
#include "host/channel/channel.h"
#include "protocol/protocol.h"

namespace ScanHost {

namespace {

// Lines that say where the server is, the stage each one starts, and that
// stage in words for messages.
struct CStageLine {
    // text is the info line the server writes; prefix lets a line that goes on past that text
    // still match; stage is the name StageOf gives back; phrase, with its leading space, is added
    // to failure messages.
    const char *text;
    bool prefix;
    const char *stage;
    const char *phrase;
};
// Stage names that occur twice ("unloading", "factory") carry the same phrase, so StagePhrase,
// which takes the first match, gives the same words whichever entry the stage came from.
const CStageLine kStageLines[] = {
    {Protocol::kStageFreeingCached, false, "unloading", " while unloading"},
    {Protocol::kStageLoading, false, "loading", " while loading"},
    {Protocol::kStageEntryPoint, false, "entry point", " in the entry point or a query"},
    {Protocol::kStageShellFound, true, "shell enumeration", " during shell enumeration"},
    {Protocol::kStageClose, false, "close", " in effClose"},
    {Protocol::kStageFreeing, false, "unloading", " while unloading"},
    {Protocol::kStageVst3InitDll, false, "InitDll", " in InitDll"},
    {Protocol::kStageVst3GetFactory, false, "factory", " while the factory was being got"},
    {Protocol::kStageVst3FactoryInfo, false, "factory information", " while the factory information was read"},
    {Protocol::kStageVst3ClassInfo, true, "class information", " while the class information was read"},
    {Protocol::kStageVst3Create, true, "component creation", " while the component was being created"},
    {Protocol::kStageVst3Initialize, false, "component initialisation", " while the component was being initialised"},
    {Protocol::kStageVst3Buses, false, "buses", " while the buses were read"},
    {Protocol::kStageVst3Terminate, false, "component termination", " while the component was being terminated"},
    {Protocol::kStageVst3ReleaseComponent, false, "component release", " while the component was being released"},
    {Protocol::kStageVst3ReleaseFactory, false, "factory release", " while the factory was being released"},
    {Protocol::kStageVst3ExitDll, false, "ExitDll", " in ExitDll"},
    {Protocol::kStageClapLooking, false, "entry lookup", " while clap_entry was looked up"},
    {Protocol::kStageClapInit, false, "entry init", " in clap_entry.init"},
    {Protocol::kStageClapFactory, false, "factory", " while the factory was being got"},
    {Protocol::kStageClapCount, false, "plug-in count", " while the plug-ins were counted"},
    {Protocol::kStageClapDescriptor, true, "descriptor", " while a plug-in's descriptor was read"},
    {Protocol::kStageClapCreate, true, "plug-in creation", " while the plug-in was being created"},
    {Protocol::kStageClapPluginInit, false, "plug-in init", " while the plug-in was being initialised"},
    {Protocol::kStageClapExtension, true, "extension", " while an extension was asked for"},
    {Protocol::kStageClapAudioPorts, false, "audio ports", " while the audio ports were read"},
    {Protocol::kStageClapNotePorts, false, "note ports", " while the note ports were read"},
    {Protocol::kStageClapDestroy, false, "plug-in destroy", " while the plug-in was being destroyed"},
    {Protocol::kStageClapDeinit, false, "entry deinit", " in clap_entry.deinit"},
};

// Looks a stage name up by a linear scan; an empty or unknown stage gives an empty phrase, so the
// message is left without its "where" part rather than failing.
std::string StagePhrase(const std::string &stage)
{
    for (const CStageLine &known : kStageLines)
        if (stage == known.stage)
            return known.phrase;
    return std::string();
}

std::string ExitCodeText(uint32_t code)
{
    // Small codes read best in decimal ("3"), while status codes such as 0xC0000005 are shown as
    // eight hex digits.
    if (code < 0x10000)
        return std::to_string(code);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return hex;
}

// "300 s", "2.5 s".
std::string SecondsText(std::chrono::milliseconds span)
{
    // A whole number of seconds drops the decimal: 300000 ms gives "300 s", while 2500 ms gives
    // "2.5 s" through the one-decimal branch.
    if (span.count() % 1000 == 0)
        return std::to_string(span.count() / 1000) + " s";
    char text[32];
    snprintf(text, sizeof text, "%.1f s", static_cast<double>(span.count()) / 1000);
    return text;
}

// "16 MiB", "64 KiB", "1000 bytes".
std::string BytesText(size_t bytes)
{
    // A unit is used only when the count is an exact multiple of it: 16777216 gives "16 MiB",
    // 65536 gives "64 KiB", and 1536 is not a multiple of 1024, so it gives "1536 bytes".
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string StageOf(const std::vector<CServerLine> &lines)
{
    // Walks backward, so the stage of the latest stage line wins; lines at levels other than info
    // never name a stage.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->level != Protocol::kLevelInfo)
            continue;
        for (const CStageLine &known : kStageLines) {
            // Prefix entries match lines that start with their text, such as a stage line followed
            // by an id; the others need the whole line to be equal.
            bool match = known.prefix ? line->text.compare(0, strlen(known.text), known.text) == 0
                                      : line->text == known.text;
            if (match)
                return known.stage;
        }
    }
    return std::string();
}

// Checked by example: 0xC0000409 has top nibble C and counts as a crash, 0x80000003 lies in the
// exception range, and 0xFFFFFFFF (-1) or 0x80000005 count as ordinary exits.
bool IsCrashExitCode(uint32_t code)
{
    // NTSTATUS error codes (0xC...), and the warning codes that exceptions
    // raise: guard page, misalignment, breakpoint, single step. -1 and the
    // like are plain exits.
    return code == Protocol::kExitCrash || (code & 0xF0000000u) == 0xC0000000u ||
           (code >= 0x80000001u && code <= 0x80000004u);
}

std::vector<std::string> WarningsOf(const std::vector<CServerLine> &lines)
{
    std::vector<std::string> warnings;
    // The views point into the texts of lines, which stay alive for the whole call; insert's
    // second member is false for a repeat, so repeats are neither kept nor counted in more.
    std::set<std::string_view> seen;
    size_t more = 0;
    for (const CServerLine &line : lines) {
        if (line.level != Protocol::kLevelWarn || !seen.insert(line.text).second)
            continue;
        if (warnings.size() < kMostWarnings)
            warnings.push_back(line.text);
        else
            ++more;
    }
    // With 103 distinct warnings the first 100 are kept and "and 3 other warnings" follows; with
    // 101 the tail reads "and 1 other warning", so at most kMostWarnings + 1 texts come back.
    if (more)
        warnings.push_back("and " + std::to_string(more) + " other warning" + (more == 1 ? "" : "s"));
    return warnings;
}

CAttempt AnsweredAttempt(const std::vector<CServerLine> &lines, const std::vector<std::string> &report,
                         EFormat format)
{
    CAttempt attempt;
    attempt.failure.stage = StageOf(lines);
    attempt.warnings = WarningsOf(lines);
    // For VST 2 the answer is taken only from a report that was read; for the other formats the
    // error and answer are copied from the module report even when parsing failed, so callers must
    // check reportRead first.
    if (format == EFormat::Vst2) {
        attempt.reportRead = ParseReport(report, &attempt.report, &attempt.reportError);
        if (attempt.reportRead)
            attempt.answer = Vst2Answer(attempt.report.error);
    } else {
        attempt.reportRead = ParseModuleReport(report, format, &attempt.module, &attempt.reportError);
        attempt.report.error = attempt.module.error;
        attempt.answer = attempt.module.answer;
    }
    return attempt;
}

CAttempt SilentAttempt(const std::vector<CServerLine> &lines, const std::string &window)
{
    CAttempt attempt;
    attempt.failure.stage = StageOf(lines);
    attempt.warnings = WarningsOf(lines);
    // The window's description alone decides the kind: empty means a hang, any text means a
    // dialog.
    attempt.kind = window.empty() ? EAttempt::Hang : EAttempt::Dialog;
    attempt.window = window;
    return attempt;
}

CAttempt BusyAttempt(const CExchange &exchange, std::chrono::milliseconds requestLimit)
{
    CAttempt attempt;
    attempt.failure.stage = StageOf(exchange.lines);
    attempt.warnings = WarningsOf(exchange.lines);
    attempt.kind = EAttempt::Hang;
    // The cap that was hit is named with its limit, for example "wrote more than 100000 lines";
    // the time limit, and any other end, fall to the default wording.
    switch (exchange.end) {
    case EExchangeEnd::TooManyLines:
        attempt.busy = "wrote more than " + std::to_string(exchange.limits.mostLines) + " lines";
        break;
    case EExchangeEnd::TooManyBytes:
        attempt.busy = "wrote more than " + BytesText(exchange.limits.mostBytes);
        break;
    case EExchangeEnd::LineTooLong:
        attempt.busy = "wrote a line longer than " + BytesText(CChannel::kMostHeld);
        break;
    default:
        attempt.busy = "kept the server busy for the whole limit of " + SecondsText(requestLimit);
        break;
    }
    return attempt;
}

CAttempt ClosedAttempt(const std::vector<CServerLine> &lines, std::optional<uint32_t> exitCode)
{
    CAttempt attempt;
    attempt.failure.stage = StageOf(lines);
    attempt.warnings = WarningsOf(lines);
    attempt.failure.exitCode = exitCode;
    // An exit code that could not be had counts as an exit, never as a crash.
    attempt.kind = exitCode && IsCrashExitCode(*exitCode) ? EAttempt::Crash : EAttempt::Exit;
    return attempt;
}

CAttempt AbandonedAttempt(const std::vector<CServerLine> &lines)
{
    CAttempt attempt;
    attempt.failure.stage = StageOf(lines);
    attempt.warnings = WarningsOf(lines);
    attempt.kind = EAttempt::Crash;
    // No exit code is set here, so FailureMessage prints only this fixed text after the stage
    // phrase.
    attempt.crash = "the thread that called it ended";
    return attempt;
}

EOutcome OutcomeOf(EAttempt kind)
{
    switch (kind) {
    case EAttempt::Crash: return EOutcome::Crash;
    case EAttempt::Hang: return EOutcome::Hang;
    case EAttempt::Dialog: return EOutcome::Dialog;
    case EAttempt::Exit: return EOutcome::Exit;
    // An answer's real outcome comes from ClassifyAnswer; here it just falls through to Ok.
    case EAttempt::Answered: break;
    }
    return EOutcome::Ok;
}

std::string FailureMessage(const CAttempt &attempt, std::chrono::milliseconds timeout)
{
    std::string where = StagePhrase(attempt.failure.stage);
    std::string code = attempt.failure.exitCode ? " (exit code " + ExitCodeText(*attempt.failure.exitCode) + ")"
                                                : std::string();
    // Each message is the verb, then the stage phrase, then the exit code where one applies; a
    // hang that was busy uses its own text, and a silence gives the timeout in whole seconds, so
    // 2500 ms reads "2 s".
    switch (attempt.kind) {
    case EAttempt::Crash:
        return "crashed" + where + code + (attempt.crash.empty() ? std::string() : ": " + attempt.crash);
    case EAttempt::Hang:
        if (!attempt.busy.empty())
            return attempt.busy + where;
        return "no answer for " + std::to_string(timeout.count() / 1000) + " s" + where;
    case EAttempt::Dialog:
        return "showed a window" + where + ": " + attempt.window;
    case EAttempt::Exit:
        return "ended the server process" + where + code;
    case EAttempt::Answered:
        break;
    }
    return std::string();
}

std::optional<uint32_t> LoadErrorCode(const CAttempt &attempt)
{
    // Only a read report whose failure is LoadFailed gives a code; an unread report is never
    // trusted for it.
    if (!attempt.reportRead || attempt.answer.kind != EAnswerFailure::LoadFailed)
        return std::nullopt;
    return attempt.answer.systemError;
}

EOutcome ClassifyAnswer(const CAttempt &attempt, std::string *message)
{
    // The checks run in order: an unreadable report first, then success, which leaves message
    // untouched, then a load refused by the system, which uses the system's text, and last the
    // server's own error.
    if (!attempt.reportRead) {
        *message = "the server's report cannot be read: " + attempt.reportError;
        return EOutcome::LoadError;
    }
    if (attempt.answer.kind == EAnswerFailure::None)
        return EOutcome::Ok;
    if (std::optional<uint32_t> loadError = LoadErrorCode(attempt)) {
        uint32_t code = *loadError;
        *message = "cannot be loaded: " + WindowsErrorText(code) + " (error " + std::to_string(code) + ")";
        return EOutcome::LoadError;
    }
    *message = attempt.report.error;
    // The server's error text is kept for both outcomes; only NotAPlugin is told apart, and every
    // other failure kind becomes a load error.
    return attempt.answer.kind == EAnswerFailure::NotAPlugin ? EOutcome::NotAPlugin : EOutcome::LoadError;
}

}  // namespace ScanHost
