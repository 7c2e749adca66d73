// What the command line shows of a run as its events come: on a terminal a
// progress line (done/total, the module in flight longest, how many more are
// in flight beside it) and each failure; elsewhere one line per module;
// warnings always; skipped modules on a terminal too. With --events every
// event goes to standard output as its JSON line first. Show is called one
// event at a time; LongestInFlight from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "host/cli/output.h"
#include "host/cli/shownpath.h"
#include "host/events.h"

namespace ScanHost::Cli {

class CEventPrinter {
public:
    // out: standard output, which takes the events' JSON lines when events
    // says so; talk: where the text for people goes; paths: the form paths
    // are shown in. All three outlive the printer.
    CEventPrinter(COutput &out, COutput &talk, const CPathForm &paths, bool events)
        : m_out(out), m_talk(talk), m_paths(paths), m_events(events)
    {
    }

    void Show(const CScanEvent &event);
    // The progress line names the key that skips (host/cli/keys.h).
    void SayKeySkips() { m_keySkips = true; }
    // The path of the module in flight longest, as its started event gave
    // it; empty when none is.
    std::string LongestInFlight() const;
    // The modules finished so far.
    size_t Finished() const { return m_finished; }

private:
    void ShowProgress();
    void ShowFinished(const CScanEvent &event);

    COutput &m_out;
    COutput &m_talk;
    const CPathForm &m_paths;
    const bool m_events;
    mutable std::mutex m_inFlightLock;         // guards m_inFlight, which LongestInFlight reads
    std::map<size_t, std::string> m_inFlight;  // by index, which counts up as modules start
    bool m_keySkips = false;
    size_t m_finished = 0;
    size_t m_toScan = 0;
};

}  // namespace ScanHost::Cli
