// quenmoor-scan --report, started through pipes as a shell starts it: the
// page holds the whole catalogue after the run (the modules kept from an
// earlier run as well as those scanned), replaces an earlier page, and the
// client says where it is; a page that cannot go where it is named is
// refused before anything is scanned.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "host/text/utf8.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/client_run.h"

using FixtureFiles::ReadFileBytes;
using FixtureFiles::Stage;
using ScanHost::ToUtf8;
using namespace ClientRun;

namespace {

class ReportOptionTest : public CClientTest {
protected:
    std::vector<std::wstring> Arguments(const std::vector<std::wstring> &more) const
    {
        return CClientTest::Arguments(L"30", more);
    }
};

TEST_F(ReportOptionTest, HoldsTheWholeCatalogueAfterTheRunAndReplacesAnEarlierPage)
{
    ASSERT_FALSE(Stage(plugins, "fx_effect", L"first", "trace=0\nname=Reported First\n").empty());
    const std::wstring page = work / L"plug-ins.html";
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(page, "an earlier page"));
    CRun before = RunClient(Arguments({plugins.path}));
    ASSERT_EQ(before.exitCode, 0u) << before.output;

    ASSERT_FALSE(Stage(plugins, "fx_noentry", L"helper", "").empty());
    CRun run = RunClient(Arguments({L"--report", page, plugins.path}));
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("Report: " + ToUtf8(page) + "\n"), std::string::npos) << run.output;
    std::string text;
    ASSERT_TRUE(ReadFileBytes(page, &text));
    EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
    // Kept from the first run, and scanned in this one.
    EXPECT_NE(text.find("\"name\":\"Reported First\""), std::string::npos);
    EXPECT_NE(text.find("\"name\":\"helper.dll\""), std::string::npos);
    EXPECT_NE(text.find("\"outcome\":\"not-a-plugin\""), std::string::npos);
    EXPECT_EQ(FixtureFiles::ListFiles(work.path),
              (std::vector<std::wstring>{L"catalogue.json", L"plug-ins.html"}));
}

struct CRefusedCase {
    const char *what;
    std::vector<std::wstring> arguments;  // before the plug-ins' folder; "<work>" is the work folder
    const char *message;
};

TEST_F(ReportOptionTest, APageThatCannotGoWhereItIsNamedIsRefusedBeforeTheScan)
{
    ASSERT_FALSE(Stage(plugins, "fx_effect", L"plug-in", "trace=0\n").empty());
    const CRefusedCase cases[] = {
        {"a missing folder", {L"--report", L"<work>\\missing\\page.html"}, "--report: no such folder: "},
        {"a folder", {L"--report", L"<work>"}, "--report names a folder, not a file: "},
        {"with --raw", {L"--report", L"<work>\\page.html", L"--raw"},
         "--report writes the page of a scan's catalogue: not with --raw"},
    };
    for (const CRefusedCase &c : cases) {
        std::vector<std::wstring> more;
        for (std::wstring argument : c.arguments) {
            if (argument.rfind(L"<work>", 0) == 0)
                argument = work.path + argument.substr(6);
            more.push_back(argument);
        }
        more.push_back(plugins.path);
        CRun run = RunClient(Arguments(more));
        EXPECT_EQ(run.exitCode, 2u) << c.what << ": " << run.output;
        EXPECT_NE(run.output.find(std::string("quenmoor-scan: ") + c.message), std::string::npos)
            << c.what << ": " << run.output;
        EXPECT_TRUE(FixtureFiles::ListFiles(work.path).empty()) << c.what << ": something was written";
    }
}

}  // namespace
