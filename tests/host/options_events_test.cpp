// The words every door shares: options by their long names, and the events
// as JSON lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "host/catalogue/document.h"
#include "host/events.h"
#include "host/options.h"
#include "host/text/utf8.h"

using namespace ScanHost;

namespace {

// One option given by its long name without dashes, the text given for it, and the exact error
// expected.
struct COptionCase {
    const char *name;
    const char *value;
    const char *error;  // empty when the value is taken
};

// The bounds are inclusive: 0.1 and 86400 are taken, 0.05 and 86401 are not. Seconds must be plain
// decimals, so exponents, units and empty text fail, and catalogue-retry alone may be 0. Counts
// must be whole, and a count past the 64-bit range fails with the range message. Switches take
// only 1 or 0, and a path or pattern may not be empty.
const COptionCase kOptionCases[] = {
    {"timeout", "2.5", ""},
    {"timeout", "0.1", ""},
    {"timeout", "0.05", "--timeout takes seconds from 0.1 to 86400, not \"0.05\""},
    {"timeout", "1e3", "--timeout takes seconds from 0.1 to 86400, not \"1e3\""},
    {"timeout", "", "--timeout takes seconds from 0.1 to 86400, not \"\""},
    {"timeout", "30s", "--timeout takes seconds from 0.1 to 86400, not \"30s\""},
    {"request-limit", "86400", ""},
    {"request-limit", "86401", "--request-limit takes seconds from 0.1 to 86400, not \"86401\""},
    {"catalogue-retry", "0", ""},
    {"catalogue-retry", "-1", "--catalogue-retry takes seconds from 0 to 86400, not \"-1\""},
    {"jobs", "64", ""},
    {"jobs", "0", "--jobs takes a whole number from 1 to 64, not \"0\""},
    {"jobs", "2.5", "--jobs takes a whole number from 1 to 64, not \"2.5\""},
    {"modules-per-server", "99999999999999999999", "--modules-per-server takes a whole number from 1 to 1000000, not \"99999999999999999999\""},
    {"rescan", "1", ""},
    {"rescan", "yes", "--rescan takes 1 or 0, not \"yes\""},
    {"standard-folders", "1", ""},
    {"standard-folders", "", "--standard-folders takes 1 or 0, not \"\""},
    {"catalogue", "", "--catalogue takes a path, not an empty text"},
    {"exclude", "*\\Bridged\\*", ""},
    {"exclude", "", "--exclude takes a pattern, not an empty text"},
    {"server", "C:\\s.exe", ""},
    {"colour", "1", "there is no option \"colour\""},
    {"--timeout", "1", "there is no option \"--timeout\""},
};

class ScanOption : public testing::TestWithParam<COptionCase> {};

TEST_P(ScanOption, IsTakenOrRefusedWithItsReason)
{
    CScanSettings settings = DefaultScanSettings();
    std::string error;
    const COptionCase &c = GetParam();
    // The returned result must match whether an error is expected, and the error is compared
    // whole, so a taken value must leave it empty.
    EXPECT_EQ(SetScanOption(&settings, c.name, c.value, &error), std::string(c.error).empty());
    EXPECT_EQ(error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanOption, testing::ValuesIn(kOptionCases));

TEST(ScanOptions, ReachTheirPlacesAndDefaultsFollowTheCatalogue)
{
    CScanSettings settings = DefaultScanSettings();
    std::string error;
    for (const auto &[name, value] : {std::pair<const char *, const char *>{"timeout", "2.5"},
                                      {"request-limit", "10"},
                                      {"catalogue-retry", "0"},
                                      {"jobs", "3"},
                                      {"modules-per-server", "7"},
                                      {"rescan", "1"},
                                      {"retry-failed", "1"},
                                      {"dismiss-dialogs", "1"},
                                      {"standard-folders", "1"},
                                      {"server", "C:\\x86.exe"},
                                      {"exclude", "*\\a\\*"},
                                      {"exclude", "C:\\b.dll"},
                                      {"catalogue", "C:\\Work\\cat.json"}})
        ASSERT_TRUE(SetScanOption(&settings, name, value, &error)) << name << ": " << error;
    // Filled beforehand so the comparison below shows that ResolveScanSettings replaces the list
    // it is given rather than adding to it.
    std::vector<std::wstring> standardFolders{L"not given back"};
    CCatalogueScanOptions options = ResolveScanSettings(settings, L"C:\\Program", &standardFolders);
    EXPECT_EQ(options.scan.timeout.count(), 2500);
    EXPECT_EQ(options.scan.requestLimit.count(), 10000);
    EXPECT_EQ(options.catalogueRetry.count(), 0);
    EXPECT_EQ(options.scan.jobs, 3u);
    EXPECT_EQ(options.scan.modulesPerServer, 7u);
    EXPECT_TRUE(options.plan.rescan);
    EXPECT_TRUE(options.plan.retryFailed);
    EXPECT_TRUE(options.scan.dismissDialogs);
    // No path but the standard folders that exist here, whichever they are.
    EXPECT_TRUE(HasScanPaths(settings));
    EXPECT_EQ(options.paths, standardFolders);
    EXPECT_EQ(options.scan.servers.x86, L"C:\\x86.exe");
    // Only the x86 server was given, so the x64 one is taken from the program folder passed in.
    EXPECT_EQ(options.scan.servers.x64, L"C:\\Program\\RavoZazora-x64.exe");
    EXPECT_EQ(options.cataloguePath, L"C:\\Work\\cat.json");
    // The dump folder follows the catalogue: C:\Work\cat.json gives C:\Work\dumps.
    EXPECT_EQ(options.scan.dumpFolder, L"C:\\Work\\dumps");
    // Each pattern adds to those before.
    EXPECT_EQ(options.exclude, (std::vector<std::wstring>{L"*\\a\\*", L"C:\\b.dll"}));
}

// A path that does not exist is refused with its name and leaves the path list empty.
TEST(ScanOptions, APathThatIsNotThereIsRefused)
{
    CScanSettings settings = DefaultScanSettings();
    std::string error;
    EXPECT_FALSE(AddScanPath(&settings, "C:\\no\\such\\folder", &error));
    EXPECT_EQ(error, "no such file or folder: C:\\no\\such\\folder");
    EXPECT_TRUE(settings.options.paths.empty());
}

// An event with only its kind set, the rest left at their defaults.
CScanEvent Event(EScanEvent kind)
{
    CScanEvent event;
    event.kind = kind;
    return event;
}

// Each kind writes its own members in a fixed order after the event name, as the whole-text
// comparisons require. Backslashes and quotes in a path are escaped, a byte that is no UTF-8
// becomes the replacement character EF BF BD, and the counts come out sorted by key, crash before
// ok.
TEST(ScanEvents, AreOneJsonObjectEachInTheirOwnWords)
{
    CScanEvent planned = Event(EScanEvent::Planned);
    planned.found = 5;
    planned.toScan = 3;
    planned.kept = 2;
    planned.dropped = 1;
    planned.excluded = 4;
    EXPECT_EQ(EventJson(planned),
              R"({"event":"planned","found":5,"toScan":3,"kept":2,"dropped":1,"excluded":4})");

    CScanEvent started = Event(EScanEvent::Started);
    started.index = 2;
    started.path = "C:\\Plug-ins\\\"A\".dll";
    EXPECT_EQ(EventJson(started), R"({"event":"started","index":2,"path":"C:\\Plug-ins\\\"A\".dll"})");

    CScanEvent warning = Event(EScanEvent::Warning);
    warning.text = "bad \xff byte";
    EXPECT_EQ(EventJson(warning), "{\"event\":\"warning\",\"text\":\"bad \xEF\xBF\xBD byte\"}");

    CScanEvent done = Event(EScanEvent::Done);
    // kExitCancelled is written as its number, 4.
    done.exitCode = kExitCancelled;
    done.cancelled = true;
    done.counts = {{"ok", 2}, {"crash", 1}};
    done.catalogue = "C:\\cat.json";
    EXPECT_EQ(EventJson(done), R"({"event":"done","exitCode":4,"cancelled":true,"counts":{"crash":1,"ok":2},)"
                               R"("catalogue":"C:\\cat.json"})");
    // A done event with text set carries it under "error".
    done.text = "the event callback threw: no";
    EXPECT_EQ(nlohmann::json::parse(EventJson(done)).at("error"), "the event callback threw: no");
}

// The module member must equal the catalogue document's object for the same entry, and the whole
// event must stay on one line, as a JSON line needs.
TEST(ScanEvents, FinishedHoldsTheEntryAsTheCatalogueDoes)
{
    CScanEvent finished = Event(EScanEvent::Finished);
    finished.index = 1;
    finished.done = 2;
    finished.toScan = 3;
    finished.module.path = "C:\\Plug-ins\\A.dll";
    finished.module.outcome = EOutcome::Crash;
    finished.module.message = "crashed";
    finished.module.failure.exception = "access violation";
    CPluginEntry plugin;
    plugin.name = "A";
    finished.module.plugins.push_back(plugin);
    nlohmann::json event = nlohmann::json::parse(EventJson(finished));
    EXPECT_EQ(event.at("event"), "finished");
    EXPECT_EQ(event.at("index"), 1);
    EXPECT_EQ(event.at("done"), 2);
    EXPECT_EQ(event.at("toScan"), 3);
    // The catalogue's document of the one entry holds the same object.
    nlohmann::json document = nlohmann::json::parse(CatalogueText({finished.module}));
    EXPECT_EQ(event.at("module"), document.at("modules").at(0));
    EXPECT_EQ(EventJson(finished).find('\n'), std::string::npos);
}

}  // namespace
