// The run's events as the user sees them.
#include "host/cli/progress.h"

#include "host/cli/keys.h"
#include "host/cli/summary.h"
#include "host/text/printable.h"

namespace ScanHost::Cli {

void CEventPrinter::Show(const CScanEvent &event)
{
    // A module is in flight for the skip key before anyone hears it started.
    if (event.kind == EScanEvent::Started) {
        std::lock_guard<std::mutex> lock(m_inFlightLock);
        m_inFlight[event.index] = event.path;
    }
    if (m_events)
        m_out.Print(EventJson(event) + "\n");
    switch (event.kind) {
    case EScanEvent::Planned:
        m_toScan = event.toScan;
        m_talk.Print(Count(event.found, "module") + " found, " + std::to_string(event.toScan) + " to scan" +
                     (event.excluded ? ", " + std::to_string(event.excluded) + " excluded" : std::string()) + "\n");
        break;
    case EScanEvent::Started:
        if (m_talk.Terminal())
            ShowProgress();
        break;
    case EScanEvent::Finished:
        ShowFinished(event);
        break;
    case EScanEvent::Warning:
        m_talk.ClearProgress();
        m_talk.Print("warning: " + PrintableText(event.text) + "\n");
        break;
    case EScanEvent::Done:
        m_talk.ClearProgress();
        break;
    }
}

std::string CEventPrinter::LongestInFlight() const
{
    std::lock_guard<std::mutex> lock(m_inFlightLock);
    return m_inFlight.empty() ? std::string() : m_inFlight.begin()->second;
}

void CEventPrinter::ShowProgress()
{
    // The module in flight longest is the one a slow plug-in holds up, and
    // the one the skip key skips; the key comes first, so that a long path
    // cut to the width of the terminal leaves it there.
    std::string line = "[" + std::to_string(m_finished) + "/" + std::to_string(m_toScan) + "]";
    std::lock_guard<std::mutex> lock(m_inFlightLock);
    if (!m_inFlight.empty() && m_keySkips)
        line += std::string(" (") + kSkipKey + " skips)";
    if (!m_inFlight.empty())
        line += " " + m_paths.Shown(m_inFlight.begin()->second);
    if (m_inFlight.size() > 1)
        line += " (+" + std::to_string(m_inFlight.size() - 1) + ")";
    m_talk.Progress(line);
}

void CEventPrinter::ShowFinished(const CScanEvent &event)
{
    {
        std::lock_guard<std::mutex> lock(m_inFlightLock);
        m_inFlight.erase(event.index);
    }
    m_finished = event.done;
    const CModuleEntry &entry = event.module;
    std::string line = "[" + std::to_string(event.done) + "/" + std::to_string(event.toScan) + "] " +
                       OutcomeName(entry.outcome) + " " + Named(m_paths, entry) + ": " + PrintableText(entry.message);
    if (m_talk.Terminal()) {
        m_talk.ClearProgress();
        if (IsFailure(entry.outcome) || entry.outcome == EOutcome::Skipped)
            m_talk.Print(line + "\n");
        ShowProgress();
    } else {
        m_talk.Print(line + "\n");
    }
}

}  // namespace ScanHost::Cli
