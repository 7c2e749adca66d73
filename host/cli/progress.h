// What the command line shows of a run as its events come: on a terminal a
// progress line (done/total, the module in flight longest, how many more are
// in flight beside it) and each failure; elsewhere one line per module;
// warnings always. With --events every event goes to standard output as its
// JSON line first. Called one event at a time.
#pragma once

#include <cstddef>
#include <map>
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
    // The modules finished so far.
    size_t Finished() const { return m_finished; }

private:
    void ShowProgress();
    void ShowFinished(const CScanEvent &event);

    COutput &m_out;
    COutput &m_talk;
    const CPathForm &m_paths;
    const bool m_events;
    std::map<size_t, std::string> m_inFlight;  // by index, which counts up as modules start
    size_t m_finished = 0;
    size_t m_toScan = 0;
};

}  // namespace ScanHost::Cli
