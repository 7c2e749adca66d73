// One slot of the scanner's pool: at most one server at a time, of one
// platform, driven request by request. A module's scan is one request (a
// shell's, one more for each plug-in in it and one that frees it), each
// decided from what the server said and did; a failure in a server that had
// served other modules first is tried once more in a fresh one. A CWorker is
// used by one thread; the options, dumps, search and cancel it is given
// outlive it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/model/entries.h"
#include "host/model/platform.h"
#include "host/pe/peimage.h"
#include "host/report/report.h"
#include "host/scanner/cancel.h"
#include "host/scanner/options.h"
#include "host/scanner/verdict.h"
#include "host/server/scanserver.h"

namespace ScanHost {

class CDumpFolder;
class CDependencySearch;

// The module's entry with its file's own fields (path, size, modified) kept:
// all that a scan finds is found anew.
CModuleEntry FreshEntry(const CModuleEntry &entry);
// The entry of a module skipped after its scan took that long: its file's
// fields, the outcome skipped and "skipped after 12.3 s".
CModuleEntry SkippedEntry(const CModuleEntry &entry, std::chrono::duration<double> took);

class CWorker {
public:
    CWorker(const CScanOptions &options, CDumpFolder &dumps, CDependencySearch &dependencies, CCancel &cancel);
    ~CWorker();  // ends its server, if any
    CWorker(const CWorker &) = delete;
    CWorker &operator=(const CWorker &) = delete;

    // Scans one module of platform into *entry, which the look at its file
    // has sent to that platform's server, with the headers it read (or
    // nullptr). Returns false with the reason in *error when no server of
    // that platform could be started, and false when the scan was cancelled
    // or the module skipped: the module this worker scans under the cancel
    // (CCancel::BeginModule, with the worker as owner) stops at any step
    // once it is skipped.
    bool ScanModule(CModuleEntry *entry, EPlatform platform, const CPeImage *headers, std::string *error);

private:
    // The server's life: one of this worker's platform running and under
    // the cancel, or false with the reason; ended with what it was doing.
    bool EnsureServer(std::string *error);
    void Retire();

    // A request and its retry in a fresh server: false with the reason when
    // no server could be started, and false when the scan was cancelled.
    bool RequestWithRetry(const std::string &request, CAttempt *attempt, std::string *error);
    void ScanShell(CModuleEntry *entry, const CReport &shell, std::string *error, bool *started);
    // What a VST 3 or CLAP module's report adds to its entry, which the
    // answer says was scanned.
    static void TakeModuleReport(const CModuleReport &report, CModuleEntry *entry);
    // The warnings of a VST 3 bundle's moduleinfo.json: one that cannot be
    // read, or where it and the loaded module differ.
    static void CheckModuleInfo(CModuleEntry *entry);
    // What an unloaded shell module's last request adds to its entry.
    void FreeShell(CModuleEntry *entry, bool *started);

    // One request, in the steps it takes: the exchange while the plug-in's
    // windows are watched, the wait for a dump that is being written, what
    // the exchange came to, and the crash's dump claimed. The server is
    // retired after every request but an answer that leaves no window up.
    CAttempt Request(const std::string &request);
    CExchange ExchangeUnderWatch(const std::string &request, std::vector<CDialog> *dialogs);
    // sent: when the request was sent, as a system time in 100 ns units.
    void WaitOutDump(uint32_t processId, uint64_t sent, CExchange *exchange);
    CAttempt AttemptOf(const CExchange &exchange, uint32_t processId, EFormat format);
    void ClaimCrash(uint32_t processId, CAttempt *attempt);
    // After an answer: the windows still up are the request's own.
    void TakeLeftWindows(uint32_t processId, CAttempt *attempt);
    // The limits of a request sent now.
    CExchangeLimits LimitsFromNow() const;

    const CScanOptions &m_options;
    CDumpFolder &m_dumps;
    CDependencySearch &m_dependencies;
    CCancel &m_cancel;
    EPlatform m_platform = kBuildPlatform;
    std::unique_ptr<CScanServer> m_server;
    unsigned m_modules = 0;   // modules the current server began
    unsigned m_requests = 0;  // requests it was sent
};

}  // namespace ScanHost
