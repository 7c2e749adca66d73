// The plan of an incremental scan: which modules are kept, scanned or
// dropped, from the catalogue's entries and the fingerprints of the files
// found, and the fingerprint itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/base/fingerprint.h"
#include "host/base/path.h"
#include "host/catalogue/plan.h"
#include "host/text/utf8.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/catalogue_entries.h"

using namespace ScanHost;
using namespace CatalogueSupport;

// ---------------------------------------------------------------- the plan

TEST(ScanPlan, KeepsUnchangedModulesAndScansTheRest)
{
    // The two stamps differ only in the seventh fractional digit, so a change of one
    // 100-nanosecond step must still count as changed.
    const char *const t1 = "2026-12-11T14:27:50.1234567Z";
    const char *const t2 = "2026-12-11T14:27:50.1234568Z";
    // An entry of the previous catalogue. When pluginOutcome is set, the entry gets a single
    // plug-in with that outcome, as a shell module would have.
    struct COld {
        const char *path;
        uint64_t size;
        const char *modified;
        EOutcome outcome;
        std::optional<EOutcome> pluginOutcome;
    };
    struct CFound {
        const char *path;
        uint64_t size;
        // The existing comment covers it.
        const char *modified;  // no fingerprint when null
    };
    using Paths = std::vector<std::string>;
    // In each case, kept lists entry paths as the catalogue stored them, scan lists discovered
    // paths, and dropped lists entry paths. The retry case shows NotAPlugin is not a failure,
    // while a failed plug-in makes an Ok shell rescan. A not-found entry whose file still exists
    // appears in no list.
    struct {
        const char *what;
        std::vector<COld> entries;
        std::vector<CFound> found;
        // The rescan case sets the first flag and the retry-failed case sets the second.
        CPlanOptions options;
        Paths existing;  // files that exist besides those found
        Paths kept, scan, dropped;
    } const cases[] = {
        {"new modules are scanned, in path order", {}, {{"C:\\b.dll", 1, t1}, {"C:\\A.dll", 1, t1}}, {}, {}, {},
         {"C:\\A.dll", "C:\\b.dll"}, {}},
        {"unchanged modules are kept whatever their outcome",
         {{"C:\\a.dll", 1, t1, EOutcome::Ok, {}}, {"C:\\b.dll", 2, t1, EOutcome::Crash, {}},
          {"C:\\c.dll", 3, t1, EOutcome::Hang, {}}},
         {{"C:\\a.dll", 1, t1}, {"C:\\b.dll", 2, t1}, {"C:\\c.dll", 3, t1}}, {}, {},
         {"C:\\a.dll", "C:\\b.dll", "C:\\c.dll"}, {}, {}},
        {"a changed size or time is scanned",
         {{"C:\\a.dll", 1, t1, EOutcome::Ok, {}}, {"C:\\b.dll", 2, t1, EOutcome::Ok, {}}},
         {{"C:\\a.dll", 5, t1}, {"C:\\b.dll", 2, t2}}, {}, {}, {}, {"C:\\a.dll", "C:\\b.dll"}, {}},
        {"a module without a fingerprint is scanned", {{"C:\\a.dll", 1, t1, EOutcome::Ok, {}}},
         {{"C:\\a.dll", 1, nullptr}}, {}, {}, {}, {"C:\\a.dll"}, {}},
        {"rescan scans everything",
         {{"C:\\a.dll", 1, t1, EOutcome::Ok, {}}, {"C:\\b.dll", 2, t1, EOutcome::Crash, {}}},
         {{"C:\\a.dll", 1, t1}, {"C:\\b.dll", 2, t1}}, {true, false}, {}, {}, {"C:\\a.dll", "C:\\b.dll"}, {}},
        {"retry-failed scans unchanged failures, a failed plug-in of a shell too",
         {{"C:\\a.dll", 1, t1, EOutcome::Ok, {}},
          {"C:\\b.dll", 1, t1, EOutcome::Crash, {}},
          {"C:\\c.dll", 1, t1, EOutcome::NotAPlugin, {}},
          {"C:\\d.dll", 1, t1, EOutcome::LoadError, {}},
          {"C:\\e.dll", 1, t1, EOutcome::Ok, EOutcome::Hang},
          {"C:\\f.dll", 1, t1, EOutcome::Ok, EOutcome::NotAPlugin},
          {"C:\\g.dll", 1, t1, EOutcome::Dialog, {}},
          {"C:\\h.dll", 1, t1, EOutcome::Exit, {}}},
         {{"C:\\a.dll", 1, t1}, {"C:\\b.dll", 1, t1}, {"C:\\c.dll", 1, t1}, {"C:\\d.dll", 1, t1},
          {"C:\\e.dll", 1, t1}, {"C:\\f.dll", 1, t1}, {"C:\\g.dll", 1, t1}, {"C:\\h.dll", 1, t1}},
         {false, true}, {}, {"C:\\a.dll", "C:\\c.dll", "C:\\f.dll"},
         {"C:\\b.dll", "C:\\d.dll", "C:\\e.dll", "C:\\g.dll", "C:\\h.dll"}, {}},
        {"a path found in other letter case is the same module", {{"C:\\Plug-ins\\A.dll", 1, t1, EOutcome::Ok, {}}},
         {{"c:\\plug-ins\\a.DLL", 1, t1}}, {}, {}, {"C:\\Plug-ins\\A.dll"}, {}, {}},
        {"a path found twice is planned once", {}, {{"C:\\a.dll", 1, t1}, {"C:\\A.DLL", 1, t1}}, {}, {}, {},
         {"C:\\A.DLL"}, {}},
        {"an unchanged not-x86 module of an older catalogue is scanned, by the server of its machine now",
         {{"C:\\a.dll", 1, t1, EOutcome::NotX86, {}}, {"C:\\b.dll", 1, t1, EOutcome::UnsupportedMachine, {}}},
         {{"C:\\a.dll", 1, t1}, {"C:\\b.dll", 1, t1}}, {}, {}, {"C:\\b.dll"}, {"C:\\a.dll"}, {}},
        {"an unchanged module an entry calls skipped holds no result and is scanned",
         {{"C:\\a.dll", 1, t1, EOutcome::Skipped, {}}}, {{"C:\\a.dll", 1, t1}}, {}, {}, {}, {"C:\\a.dll"}, {}},
        {"entries this run did not find are dropped only when their file is gone",
         {{"C:\\a.dll", 1, t1, EOutcome::Ok, {}}, {"D:\\kept.dll", 1, t1, EOutcome::Ok, {}},
          {"C:\\gone.dll", 1, t1, EOutcome::Crash, {}}},
         {{"C:\\a.dll", 1, t1}}, {}, {"D:\\kept.dll"}, {"C:\\a.dll"}, {}, {"C:\\gone.dll"}},
    };
    for (const auto &c : cases) {
        std::vector<CModuleEntry> entries;
        for (const COld &old : c.entries) {
            CModuleEntry entry = Module(old.path, old.outcome, "");
            entry.size = old.size;
            entry.modified = old.modified;
            if (old.pluginOutcome) {
                CPluginEntry plugin;
                plugin.id = "00000001";
                plugin.outcome = old.pluginOutcome;
                entry.plugins.push_back(plugin);
            }
            entries.push_back(entry);
        }
        std::vector<CDiscoveredModule> found;
        for (const CFound &module : c.found) {
            // A module found with null modified gets no fingerprint, so it cannot match any entry.
            CDiscoveredModule discovered{FromUtf8(module.path), std::nullopt};
            if (module.modified)
                discovered.fingerprint = CFingerprint{module.size, module.modified};
            found.push_back(discovered);
        }
        std::vector<std::string> asked;
        CScanPlan plan = PlanScan(
            entries, found, c.options,
            [&](const std::string &path) {
                asked.push_back(path);
                return std::find(c.existing.begin(), c.existing.end(), path) != c.existing.end();
            },
            CPlanScope{{L"C:\\", L"D:\\"}, {}});

        Paths kept, scan;
        for (const CModuleEntry &entry : plan.kept)
            kept.push_back(entry.path);
        for (const CDiscoveredModule &module : plan.scan)
            scan.push_back(ToUtf8(module.path));
        EXPECT_EQ(kept, c.kept) << c.what;
        EXPECT_EQ(scan, c.scan) << c.what;
        EXPECT_EQ(plan.dropped, c.dropped) << c.what;
        // Only entries this run did not find are looked for on disk.
        for (const std::string &path : asked)
            EXPECT_TRUE(std::none_of(c.found.begin(), c.found.end(),
                                     [&](const CFound &module) { return PathsEqual(FromUtf8(module.path),
                                                                                   FromUtf8(path)); }))
                << c.what << ": " << path;
    }
}

// Only the entries under the paths a run was given are looked for on disk:
// an entry equal to a given file or inside a given folder, in any letter case
// and only on a separator; and none under a folder the run could not read.
TEST(ScanPlan, OnlyEntriesUnderThePathsGivenAreLookedForAndDropped)
{
    const char *t1 = "2026-12-11T14:27:50.1234567Z";
    // A folder without a trailing separator, a single file, a drive root and a UNC share.
    const std::vector<std::wstring> given = {L"C:\\Plug", L"C:\\Single.dll", L"E:\\", L"\\\\server\\share"};
    // An entry is probed only if it equals the given file or continues a given folder at a
    // separator, so C:\Plug does not cover C:\Plugins or C:\Plug.dll. A forward slash also counts.
    // An unread folder hides its subtree in any letter case, but not a sibling such as lockedness.
    const struct {
        const char *entry;
        std::vector<std::wstring> unread;
        bool probed;
    } cases[] = {
        {"C:\\Plug\\gone.dll", {}, true},
        {"C:\\Plug\\deep\\er\\gone.dll", {}, true},
        {"c:\\plug\\GONE.DLL", {}, true},
        {"C:\\Plug/gone.dll", {}, true},
        {"C:\\Single.dll", {}, true},
        {"C:\\SINGLE.DLL", {}, true},
        {"E:\\gone.dll", {}, true},
        {"\\\\server\\share\\gone.dll", {}, true},
        {"C:\\Plugins\\x.dll", {}, false},
        {"C:\\Plug.dll", {}, false},
        {"C:\\Single.dll.bak", {}, false},
        {"C:\\x.dll", {}, false},
        {"D:\\Plug\\x.dll", {}, false},
        {"\\\\server\\shared\\x.dll", {}, false},
        {"\\\\other\\share\\x.dll", {}, false},
        {"C:\\Plug\\locked\\x.dll", {L"C:\\Plug\\locked"}, false},
        {"C:\\Plug\\LOCKED\\deep\\x.dll", {L"C:\\Plug\\locked"}, false},
        {"C:\\Plug\\lockedness\\x.dll", {L"C:\\Plug\\locked"}, true},
        {"C:\\Plug\\x.dll", {L"C:\\Plug"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        CModuleEntry old = Module(c.entry, EOutcome::Ok, "");
        old.size = 1;
        old.modified = t1;
        // This entry is also found with the same fingerprint, so it is always kept and gives a
        // fixed kept list to check.
        CModuleEntry found = Module("C:\\Plug\\found.dll", EOutcome::Ok, "");
        found.size = 1;
        found.modified = t1;
        std::vector<std::string> asked;
        // The probe always says the file is gone, so every entry probed must also be dropped.
        CScanPlan plan = PlanScan({old, found}, {{FromUtf8(found.path), CFingerprint{1, t1}}}, {},
                                  [&](const std::string &path) {
                                      asked.push_back(path);
                                      return false;
                                  },
                                  CPlanScope{given, c.unread});
        EXPECT_EQ(asked, c.probed ? std::vector<std::string>{c.entry} : std::vector<std::string>{});
        EXPECT_EQ(plan.dropped, c.probed ? std::vector<std::string>{c.entry} : std::vector<std::string>{});
        ASSERT_EQ(plan.kept.size(), 1u);
        EXPECT_EQ(plan.kept[0].path, found.path);
    }

    // A run given no paths looks for nothing.
    std::vector<std::string> asked;
    CModuleEntry old = Module("C:\\Plug\\gone.dll", EOutcome::Ok, "");
    CScanPlan plan = PlanScan(
        {old}, {}, {},
        [&](const std::string &path) {
            asked.push_back(path);
            return false;
        },
        CPlanScope());
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(plan.dropped.empty());
}

TEST(ScanPlan, KeptEntriesAreWhole)
{
    CModuleEntry entry = SampleModules()[1];
    // The fingerprint uses the entry's own size and time, so the module counts as unchanged and is
    // kept.
    CScanPlan plan = PlanScan({entry}, {{FromUtf8(entry.path), CFingerprint{entry.size, entry.modified}}}, {},
                              [](const std::string &) { return true; }, CPlanScope());
    ASSERT_EQ(plan.kept.size(), 1u);
    // The kept entry must equal the old one field for field, plug-ins included, not a copy rebuilt
    // from the discovery.
    EXPECT_EQ(plan.kept[0], entry);
}

TEST(ScanPlan, FileExistsSaysNotFoundOnlyForMissingFiles)
{
    FixtureFiles::CTempFolder temp;
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(temp / L"here.dll", "x"));
    EXPECT_TRUE(FileExists(ToUtf8(temp / L"here.dll")));
    EXPECT_FALSE(FileExists(ToUtf8(temp / L"gone.dll")));
    // A path whose folder is missing is also reported as not found.
    EXPECT_FALSE(FileExists(ToUtf8(temp / L"no folder\\gone.dll")));
}

// ---------------------------------------------------------------- fingerprints

TEST(CatalogueTimes, FingerprintIsSizeAndLastWriteTimeEvenOfAFileHeldOpen)
{
    FixtureFiles::CTempFolder temp;
    // A name with a non-ASCII letter checks that the fingerprint is read through the wide path.
    const std::wstring path = temp / L"m\u00f6dule.dll";
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, std::string(1234, 'x')));
    // Share mode 0 lets no other handle share the file. Write-attribute access is needed for
    // SetFileTime below.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // FILETIME counts 100-nanosecond units, so the added 1234567 is the sub-second part, which
    // must come back as the seven fractional digits .1234567.
    uint64_t when = 134414728700000000ull + 1234567;
    FILETIME time = {static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
    // Only the last-write time is set, because the creation and access arguments are null.
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &time));

    // Held open with no sharing, the file's attributes can still be read.
    std::optional<CFingerprint> fingerprint = ReadFingerprint(path);
    // The handle is closed before any ASSERT could return from the test and leave it open.
    CloseHandle(file);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->size, 1234u);
    EXPECT_EQ(fingerprint->modified, "2026-12-11T14:27:50.1234567Z");
    // A missing file gives no fingerprint rather than a zero-sized one.
    EXPECT_FALSE(ReadFingerprint(temp / L"gone.dll"));
}
