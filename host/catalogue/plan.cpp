// Planning an incremental scan.
#include "host/catalogue/plan.h"

#include <windows.h>

#include <algorithm>
#include <map>

#include "host/base/error.h"
#include "host/base/path.h"
#include "host/text/utf8.h"

namespace ScanHost {

CScanPlan PlanScan(const std::vector<CModuleEntry> &entries, const std::vector<CDiscoveredModule> &found,
                   const CPlanOptions &options, const std::function<bool(const std::string &path)> &exists,
                   const CPlanScope &scope)
{
    auto less = [](const std::wstring &a, const std::wstring &b) { return PathKeyLess(a, b); };
    std::map<std::wstring, size_t, decltype(less)> byPath(less);
    for (size_t i = 0; i < entries.size(); ++i)
        byPath.emplace(FromUtf8(entries[i].path), i);

    std::vector<const CDiscoveredModule *> ordered;
    for (const CDiscoveredModule &module : found)
        ordered.push_back(&module);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const CDiscoveredModule *a, const CDiscoveredModule *b) { return PathLess(a->path, b->path); });

    CScanPlan plan;
    std::vector<bool> matched(entries.size(), false);
    const std::wstring *previous = nullptr;
    for (const CDiscoveredModule *module : ordered) {
        if (previous && PathsEqual(*previous, module->path))
            continue;
        previous = &module->path;
        auto entry = byPath.find(module->path);
        if (entry != byPath.end()) {
            matched[entry->second] = true;
            const CModuleEntry &old = entries[entry->second];
            bool unchanged = module->fingerprint && module->fingerprint->size == old.size &&
                             module->fingerprint->modified == old.modified;
            // A module earlier clients could only call not-x86 is scanned
            // now, by the server of its own machine; a skipped one holds no
            // result.
            bool stale = old.outcome == EOutcome::NotX86 || old.outcome == EOutcome::Skipped;
            if (unchanged && !stale && !options.rescan && !(options.retryFailed && HasFailure(old))) {
                plan.kept.push_back(old);
                continue;
            }
        }
        plan.scan.push_back(*module);
    }
    // An entry the walk missed under a folder it could not read may be
    // there all the same.
    auto within = [](const std::wstring &path, const std::vector<std::wstring> &places) {
        return std::any_of(places.begin(), places.end(),
                           [&](const std::wstring &place) { return PathWithin(path, place); });
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        if (matched[i])
            continue;
        const std::wstring path = FromUtf8(entries[i].path);
        if (within(path, scope.paths) && !within(path, scope.unread) && !exists(entries[i].path))
            plan.dropped.push_back(entries[i].path);
    }
    return plan;
}

bool FileExists(const std::string &path)
{
    if (GetFileAttributesW(ExtendedPath(FullPath(FromUtf8(path))).c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    return !IsNotFound(GetLastError());
}

}  // namespace ScanHost
