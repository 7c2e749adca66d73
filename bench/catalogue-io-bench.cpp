// Measures the catalogue's share of a scan at several sizes (500, 2,000 and
// 10,000 modules by default): the cost of one module's update when the
// catalogue holds that many (an update that adds the entry, as a first scan
// does, and one that replaces it, as a rescan does) with the bytes each
// update writes, against the document made from scratch; and the work of an
// unchanged second run outside the servers: discovery of the module files
// with their fingerprints, reading the catalogue and the plan. So that the large
// sizes take minutes rather than hours, the catalogue is first filled with
// all but the last 500 entries in one update, and only the last 500 updates
// (and 500 replacements spread over the whole catalogue) are timed; the
// document from scratch is made 10 times. Prints one table with a column per
// size; it checks nothing.
//
//   catalogue-io-bench [MODULES ...]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "bench/disk_writes.h"
#include "host/base/clock.h"
#include "host/base/path.h"
#include "host/catalogue/document.h"
#include "host/catalogue/plan.h"
#include "host/catalogue/store.h"
#include "host/discovery/discovery.h"
#include "host/text/utf8.h"
#include "tests/fixtures/fixture_files.h"

using namespace ScanHost;

namespace {

// A module as a scan records it: one plug-in, every twentieth a shell of ten.
CModuleEntry Entry(const std::wstring &path, size_t number)
{
    CModuleEntry entry;
    entry.path = ToUtf8(path);
    entry.modified = "2026-12-11T14:27:50.1234567Z";
    entry.scanned = CurrentUtcTime();
    size_t plugins = number % 20 == 0 ? 10 : 1;
    entry.message = std::to_string(plugins) + " plug-in" + (plugins == 1 ? "" : "s");
    for (size_t i = 0; i < plugins; ++i) {
        char id[16];
        snprintf(id, sizeof id, "%04X%04X", static_cast<unsigned>(number), static_cast<unsigned>(i));
        CPluginEntry plugin;
        plugin.id = id;
        if (plugins > 1)
            plugin.shellId = id;
        plugin.name = "Fixture Effect " + std::to_string(number);
        plugin.vendor = "Quarry Audio";
        plugin.product = "Fixture";
        plugin.version = "2.1.0.5";
        plugin.numInputs = 2;
        plugin.numOutputs = 2;
        plugin.category = 1;
        entry.plugins.push_back(plugin);
    }
    return entry;
}

// The updates timed at each size, and how often the document is made from
// scratch.
const size_t kTimedUpdates = 500;
const size_t kScratchRuns = 10;

struct CTimes {
    std::vector<double> seconds;

    double Quantile(double q) const
    {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
    }
};

// The figures of one size.
struct CSizeFigures {
    size_t modules = 0;
    CTimes add, replace, scratch;
    double addBytes = 0, replaceBytes = 0;  // written per update
    size_t documentBytes = 0;
    size_t entryBytes = 0;  // the document's size over its entries
    double discovery = 0, reading = 0, planning = 0;  // seconds
    size_t found = 0, toScan = 0;
};

bool Fail(const std::string &error)
{
    fprintf(stderr, "catalogue-io-bench: %s\n", error.c_str());
    return false;
}

bool Measure(size_t count, CSizeFigures *figures)
{
    figures->modules = count;
    FixtureFiles::CTempFolder temp;
    if (temp.path.empty())
        return Fail("no temporary folder");
    const std::wstring modules = temp / L"modules";
    CreateDirectoryW(modules.c_str(), nullptr);
    std::vector<CModuleEntry> entries;
    for (size_t i = 0; i < count; ++i) {
        std::wstring path = modules + L"\\module-" + std::to_wstring(i) + L".dll";
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return Fail("cannot create " + ToUtf8(path));
        CloseHandle(file);
        CModuleEntry entry = Entry(path, i);
        if (std::optional<CFingerprint> fingerprint = ReadFingerprint(path)) {
            entry.size = fingerprint->size;
            entry.modified = fingerprint->modified;
        }
        entries.push_back(entry);
    }
    const std::wstring path = temp / L"catalogue.json";
    std::string warning, error;
    const size_t timed = std::min(count, kTimedUpdates);
    {
        CCatalogue catalogue;
        if (!catalogue.Open(path, &warning, &error))
            return Fail(error);
        std::vector<CModuleEntry> untimed(entries.begin(), entries.end() - timed);
        if (!untimed.empty() && !catalogue.Update(untimed, &error))
            return Fail(error);
        uint64_t before = DiskWrites::WrittenBytes();
        for (size_t i = count - timed; i < count; ++i) {
            double start = Now();
            if (!catalogue.Update(entries[i], &error))
                return Fail(error);
            figures->add.seconds.push_back(Now() - start);
        }
        figures->addBytes = double(DiskWrites::WrittenBytes() - before) / timed;
        before = DiskWrites::WrittenBytes();
        for (size_t i = 0; i < timed; ++i) {
            CModuleEntry entry = entries[i * count / timed];
            entry.scanned = CurrentUtcTime();
            double start = Now();
            if (!catalogue.Update(entry, &error))
                return Fail(error);
            figures->replace.seconds.push_back(Now() - start);
        }
        figures->replaceBytes = double(DiskWrites::WrittenBytes() - before) / timed;
        if (!catalogue.Write(&error))
            return Fail(error);
        figures->documentBytes = catalogue.Text().size();
        figures->entryBytes = figures->documentBytes / count;
    }
    // What each update would cost if it made the whole document anew.
    for (size_t i = 0; i < kScratchRuns; ++i) {
        double start = Now();
        std::string text = CatalogueText(entries);
        figures->scratch.seconds.push_back(Now() - start);
    }

    double start = Now();
    CDiscovery found = DiscoverModules({modules});
    std::vector<CDiscoveredModule> withFingerprints;
    for (size_t i = 0; i < found.modules.size(); ++i)
        withFingerprints.push_back({found.modules[i], found.fingerprints[i]});
    double discovered = Now();
    CCatalogue catalogue;
    if (!catalogue.Open(path, &warning, &error))
        return Fail(error);
    double opened = Now();
    CScanPlan plan = PlanScan(catalogue.Modules(), withFingerprints, CPlanOptions(), FileExists,
                              CPlanScope{found.searched, {}});
    double planned = Now();
    figures->discovery = discovered - start;
    figures->reading = opened - discovered;
    figures->planning = planned - opened;
    figures->found = found.modules.size();
    figures->toScan = plan.scan.size();
    return true;
}

void PrintTable(const std::vector<CSizeFigures> &sizes)
{
    printf("The catalogue's share of a scan, by the modules it holds:\n\n");
    printf("| %-52s |", "modules");
    for (const CSizeFigures &size : sizes)
        printf(" %9zu |", size.modules);
    printf("\n|%s|", std::string(54, '-').c_str());
    for (size_t i = 0; i < sizes.size(); ++i)
        printf("----------:|");
    printf("\n");
    auto row = [&](const char *label, const char *format, auto value) {
        printf("| %-52s |", label);
        for (const CSizeFigures &size : sizes)
            printf(format, value(size));
        printf("\n");
    };
    const char *ms = " %9.2f |";
    row("one update that adds an entry, median ms", ms, [](const CSizeFigures &s) { return s.add.Quantile(0.5) * 1000; });
    row("one update that adds an entry, 90% ms", ms, [](const CSizeFigures &s) { return s.add.Quantile(0.9) * 1000; });
    row("one update that adds an entry, max ms", ms, [](const CSizeFigures &s) { return s.add.Quantile(1) * 1000; });
    row("one update that replaces an entry, median ms", ms,
        [](const CSizeFigures &s) { return s.replace.Quantile(0.5) * 1000; });
    row("one update that replaces an entry, 90% ms", ms,
        [](const CSizeFigures &s) { return s.replace.Quantile(0.9) * 1000; });
    row("bytes written per update that adds", " %9.0f |", [](const CSizeFigures &s) { return s.addBytes; });
    row("bytes written per update that replaces", " %9.0f |", [](const CSizeFigures &s) { return s.replaceBytes; });
    row("bytes of the document per entry", " %9zu |", [](const CSizeFigures &s) { return s.entryBytes; });
    row("bytes of the whole document", " %9zu |", [](const CSizeFigures &s) { return s.documentBytes; });
    row("the whole document made from scratch, median ms", ms,
        [](const CSizeFigures &s) { return s.scratch.Quantile(0.5) * 1000; });
    row("unchanged second run: discovery, fingerprints, ms", " %9.1f |",
        [](const CSizeFigures &s) { return s.discovery * 1000; });
    row("unchanged second run: reading the catalogue, ms", " %9.1f |",
        [](const CSizeFigures &s) { return s.reading * 1000; });
    row("unchanged second run: plan, ms", " %9.1f |", [](const CSizeFigures &s) { return s.planning * 1000; });
    row("unchanged second run: all three, ms", " %9.1f |", [](const CSizeFigures &s) {
        return (s.discovery + s.reading + s.planning) * 1000;
    });
    row("unchanged second run: modules left to scan", " %9zu |", [](const CSizeFigures &s) { return s.toScan; });
    printf("\nBytes written: %s. The median at the largest size is %.2f times the one at the smallest.\n",
           DiskWrites::How()[0] ? DiskWrites::How() : "not counted here", sizes.back().add.Quantile(0.5) /
           sizes.front().add.Quantile(0.5));
}

}  // namespace

int main(int argc, char **argv)
{
    DiskWrites::StartCountingDiskWrites();
    std::vector<size_t> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(strtoul(argv[i], nullptr, 10));
    if (counts.empty())
        counts = {500, 2000, 10000};
    std::vector<CSizeFigures> sizes;
    for (size_t count : counts) {
        if (count == 0)
            return Fail("a size must be a number of modules above 0") ? 0 : 2;
        sizes.emplace_back();
        if (!Measure(count, &sizes.back()))
            return 1;
    }
    PrintTable(sizes);
    return 0;
}
