// What a scan says on its way, in the one vocabulary every door speaks: a
// small set of events, each one JSON object on one line, the "done" event
// last and exactly once; and the exit codes that end a run.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "host/model/entries.h"

namespace ScanHost {

// How a run ended, as quenmoor-scan exits and the "done" event says.
const int kExitAllScanned = 0;  // every module ok or not a plug-in
const int kExitSomeFailed = 1;  // the catalogue is complete, but some modules failed
const int kExitUsage = 2;       // bad usage
const int kExitCannotRun = 3;   // a needed server cannot be started, the catalogue cannot be opened or written, or the scan failed
const int kExitCancelled = 4;   // cancelled; the catalogue holds what was finished

enum class EScanEvent {
    Planned,   // modules found, and how many are scanned
    Started,   // a module's scan begins
    Finished,  // a module's scan ended with its entry
    Warning,   // something the user should know that does not stop the scan
    Done,      // the run ended: always the last event, exactly once
};

// One event; only the fields of its kind are filled in.
struct CScanEvent {
    EScanEvent kind = EScanEvent::Warning;
    // Planned: modules found, to scan, unchanged and kept, entries dropped
    // because their files are gone or excluded, and files found that an
    // exclude pattern leaves out (not among found). toScan also for Finished.
    size_t found = 0, toScan = 0, kept = 0, dropped = 0, excluded = 0;
    // Started and Finished: the module among those to scan, counted from 0.
    size_t index = 0;
    // Finished: modules finished so far, this one included.
    size_t done = 0;
    std::string path;     // Started: the module's path, UTF-8
    CModuleEntry module;  // Finished: its entry as the catalogue holds it
    std::string text;     // Warning: the text; Done: why the run failed, if it did
    // Done:
    int exitCode = kExitAllScanned;
    bool cancelled = false;
    std::map<std::string, size_t> counts;  // this run's modules, kept and scanned, by outcome name
    std::string catalogue;                 // the catalogue's path, UTF-8
};

// The event as one JSON object, without a line feed:
//   {"event":"planned","found":N,"toScan":N,"kept":N,"dropped":N,"excluded":N}
//   {"event":"started","index":I,"path":"..."}
//   {"event":"finished","index":I,"done":N,"toScan":N,"module":{...}}
//   {"event":"warning","text":"..."}
//   {"event":"done","exitCode":C,"cancelled":B,"counts":{...},"catalogue":"...","error":"..."}
// ("error" only when the run failed with a reason). Texts that are not valid
// UTF-8 have their bad bytes replaced, so the line is always valid JSON.
std::string EventJson(const CScanEvent &event);

}  // namespace ScanHost
