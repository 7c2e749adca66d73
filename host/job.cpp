// One run of the job, step by step.
#include "host/job.h"

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <mutex>

#include "host/base/error.h"
#include "host/base/path.h"
#include "host/catalogue/store.h"
#include "host/catalogue/writer.h"
#include "host/minidump/dumpfiles.h"
#include "host/scanner/dumps.h"
#include "host/scanner/scanner.h"
#include "host/text/utf8.h"

namespace ScanHost {

namespace {

// The whole job on the calling thread, under cancel, with every event but
// Done passed to onEvent one at a time, from the scanner's threads and the
// catalogue writer's: open the catalogue, prepare the dump folder, discover
// and plan, scan, finish. One CJob runs once.
class CJob {
public:
    CJob(const CCatalogueScanOptions &options, const ScanEventFn &onEvent, CCancel &cancel)
        : m_options(options), m_onEvent(onEvent), m_cancel(cancel), m_scanOptions(options.scan)
    {
    }

    // Returns None with *result filled, or the failure with the reason in
    // *error (see ScanIntoCatalogue).
    EScanFailure Run(CCatalogueScanResult *result, std::string *error)
    {
        if (!OpenCatalogue(error))
            return EScanFailure::Catalogue;
        PrepareDumpFolder();
        CScanPlan plan = DiscoverAndPlan(result);
        CCatalogueWriter writer(m_catalogue, m_options.catalogueRetry, [this](const std::string &text) { Warn(text); });
        writer.Drop(plan.dropped);
        std::vector<CModuleEntry> modules = ModulesToScan(plan);
        std::vector<bool> fromFile(modules.size(), false);
        std::vector<CUnscanned> unscanned = Scan(&modules, &fromFile, writer);
        // Written once more at the end, the journal folded into the document,
        // so that a run with nothing to scan still leaves a catalogue behind.
        const bool written = writer.Finish(error);
        return Finish(plan, modules, fromFile, unscanned, written, result, error);
    }

private:
    void Emit(const CScanEvent &event)
    {
        if (m_onEvent) {
            std::lock_guard<std::mutex> lock(m_calls);
            m_onEvent(event);
        }
    }

    void Warn(const std::string &text)
    {
        CScanEvent event;
        event.kind = EScanEvent::Warning;
        event.text = text;
        Emit(event);
    }

    bool OpenCatalogue(std::string *error)
    {
        std::string warning;
        if (!m_catalogue.Open(m_options.cataloguePath, &warning, error))
            return false;
        if (!warning.empty())
            Warn(warning);
        return true;
    }

    // The servers write their dumps into a folder that must be there; one
    // that cannot be made leaves crashes without dumps.
    void PrepareDumpFolder()
    {
        const std::wstring &dumps = m_scanOptions.dumpFolder;
        if (dumps.empty())
            return;
        int made = SHCreateDirectoryExW(nullptr, dumps.c_str(), nullptr);
        if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS) {
            Warn("the dump folder " + ToUtf8(dumps) + " cannot be created (" + WindowsErrorText(made) +
                 "); crashes are scanned without dumps");
            m_scanOptions.dumpFolder.clear();
        }
    }

    // Finds the modules and decides which need a scan; says so in the
    // Planned event.
    CScanPlan DiscoverAndPlan(CCatalogueScanResult *result)
    {
        CDiscovery discovery = DiscoverModules(m_options.paths);
        result->problems = discovery.problems;
        for (const CDiscoveryProblem &problem : discovery.problems)
            Warn(ToUtf8(problem.path) + ": " + problem.reason);
        // Only entries under the paths given are looked for on disk, so that a
        // run never waits on a drive it was not asked to scan.
        std::vector<CDiscoveredModule> found;
        size_t excluded = 0;
        for (size_t i = 0; i < discovery.modules.size(); ++i) {
            if (Excluded(discovery.modules[i]))
                ++excluded;
            else
                found.push_back(
                    {discovery.modules[i], discovery.fingerprints[i], discovery.formats[i], discovery.bundles[i]});
        }
        CPlanScope scope;
        scope.paths = discovery.searched;
        for (const CDiscoveryProblem &problem : discovery.problems)
            if (problem.unread)
                scope.unread.push_back(problem.path);
        CScanPlan plan = PlanScan(m_catalogue.Modules(), found, m_options.plan, FileExists, scope);
        // An excluded module is out of the catalogue, wherever it lies.
        for (const CModuleEntry &entry : m_catalogue.Modules())
            if (Excluded(FromUtf8(entry.path)) &&
                std::find(plan.dropped.begin(), plan.dropped.end(), entry.path) == plan.dropped.end())
                plan.dropped.push_back(entry.path);
        result->kept = plan.kept.size();
        result->dropped = plan.dropped.size();
        result->excluded = excluded;
        CScanEvent event;
        event.kind = EScanEvent::Planned;
        event.found = found.size();
        event.toScan = plan.scan.size();
        event.kept = plan.kept.size();
        event.dropped = plan.dropped.size();
        event.excluded = excluded;
        Emit(event);
        return plan;
    }

    bool Excluded(const std::wstring &path) const
    {
        return std::any_of(m_options.exclude.begin(), m_options.exclude.end(),
                           [&](const std::wstring &pattern) { return PathMatches(pattern, path); });
    }

    static std::vector<CModuleEntry> ModulesToScan(const CScanPlan &plan)
    {
        std::vector<CModuleEntry> modules;
        for (const CDiscoveredModule &module : plan.scan) {
            CModuleEntry entry;
            entry.path = ToUtf8(module.path);
            entry.format = module.format;
            entry.bundle = ToUtf8(module.bundle);
            if (module.fingerprint) {
                entry.size = module.fingerprint->size;
                entry.modified = module.fingerprint->modified;
            }
            modules.push_back(entry);
        }
        return modules;
    }

    // Scans the modules, each finished one going into the catalogue at once.
    std::vector<CUnscanned> Scan(std::vector<CModuleEntry> *modules, std::vector<bool> *fromFile,
                                 CCatalogueWriter &writer)
    {
        CScanner scanner(m_scanOptions, &m_cancel);
        const size_t toScan = modules->size();
        size_t done = 0;
        CScanCallbacks callbacks;
        callbacks.started = [&](size_t index, const std::string &path) {
            CScanEvent event;
            event.kind = EScanEvent::Started;
            event.index = index;
            event.toScan = toScan;
            event.path = path;
            Emit(event);
        };
        callbacks.finished = [&](size_t index, const CModuleEntry &entry, EDecidedBy by) {
            // A skipped module has no result: the catalogue keeps the entry
            // it had, and the next run that finds the module changed, new or
            // to be scanned again scans it.
            if (entry.outcome != EOutcome::Skipped)
                writer.Put(entry);
            CScanEvent event;
            event.kind = EScanEvent::Finished;
            event.index = index;
            event.toScan = toScan;
            event.module = entry;
            // Counted and passed on under one lock, so that "done" counts up.
            std::lock_guard<std::mutex> lock(m_calls);
            (*fromFile)[index] = by == EDecidedBy::File;
            event.done = ++done;
            if (m_onEvent)
                m_onEvent(event);
        };
        return scanner.Scan(modules, callbacks);
    }

    // The run's result: its modules, kept and scanned, in path order, those
    // left unscanned by platform; then, with the catalogue whole on disk,
    // the dumps none of its entries names are cleared.
    EScanFailure Finish(const CScanPlan &plan, const std::vector<CModuleEntry> &modules,
                        const std::vector<bool> &fromFile, const std::vector<CUnscanned> &unscanned, bool written,
                        CCatalogueScanResult *result, std::string *error)
    {
        std::vector<bool> left(modules.size(), false);
        for (const CUnscanned &platform : unscanned) {
            CUnscannedModules paths{platform.platform, platform.reason, {}};
            for (size_t index : platform.modules) {
                left[index] = true;
                paths.paths.push_back(modules[index].path);
            }
            result->unscanned.push_back(std::move(paths));
        }
        result->modules = plan.kept;
        for (size_t index = 0; index < modules.size(); ++index) {
            if (left[index] || modules[index].scanned.empty())
                continue;
            result->modules.push_back(modules[index]);
            if (modules[index].outcome == EOutcome::Skipped)
                continue;
            ++result->scanned;
            result->fromFiles += fromFile[index];
        }
        std::sort(result->modules.begin(), result->modules.end(), [](const CModuleEntry &a, const CModuleEntry &b) {
            return PathLess(FromUtf8(a.path), FromUtf8(b.path));
        });
        result->catalogueText = m_catalogue.Text();
        result->finished = true;
        result->cancelled = m_cancel.Cancelled();
        if (!written)
            return EScanFailure::Catalogue;
        // The dumps none of the entries names (of modules rescanned since, or
        // that crashed only a used server) are of no use to anyone.
        if (!m_scanOptions.dumpFolder.empty())
            ClearUnreferredDumps(m_scanOptions.dumpFolder, ReferredDumps(m_catalogue.Modules()));
        if (result->unscanned.empty())
            return EScanFailure::None;
        error->clear();
        for (const CUnscannedModules &platform : result->unscanned)
            *error += (error->empty() ? "" : "; ") + platform.reason;
        return EScanFailure::Server;
    }

    const CCatalogueScanOptions &m_options;
    const ScanEventFn &m_onEvent;
    CCancel &m_cancel;
    std::mutex m_calls;  // keeps the events one at a time
    CCatalogue m_catalogue;
    CScanOptions m_scanOptions;  // the options' own, with the dump folder as it can be used
};

}  // namespace

int ExitCodeOf(EScanFailure failure, const CCatalogueScanResult &result)
{
    if (failure == EScanFailure::Failed || failure == EScanFailure::Catalogue)
        return kExitCannotRun;
    if (result.cancelled)
        return kExitCancelled;
    if (failure == EScanFailure::Server)
        return kExitCannotRun;
    for (const CModuleEntry &module : result.modules)
        if (HasFailure(module))
            return kExitSomeFailed;
    return kExitAllScanned;
}

EScanFailure RunScan(const CCatalogueScanOptions &options, const ScanEventFn &onEvent, CCancel &cancel,
                     CCatalogueScanResult *result, std::string *error)
{
    CJob job(options, onEvent, cancel);
    return job.Run(result, error);
}

}  // namespace ScanHost
