// A catalogue that cannot be written while a scan runs, through the host
// library with real servers: a host application holds the document open
// without sharing, or the journal's place is taken. The scan goes on, the
// entries are kept and written once the catalogue can take them; only a
// catalogue that still cannot be written at the end fails the run.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/base/handle.h"
#include "host/catalogue/document.h"
#include "host/catalogue/store.h"
#include "host/scan.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"
#include "tests/fixtures/fixture_files.h"

using FixtureFiles::CTempFolder;
using FixtureFiles::Stage;
using namespace ScanHost;

namespace {

class CatalogueRetry : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(plugins.path.empty());
        ASSERT_FALSE(work.path.empty());
        for (int i = 0; i < 4; ++i)
            Stage(plugins, "fx_effect", L"effect" + std::to_wstring(i), "name=Effect\n");
        options.paths = {plugins.path};
        options.cataloguePath = work / L"catalogue.json";
        options.scan.servers.x86 = FixtureFiles::ServerExe(Protocol::kPlatformX86);
        options.scan.servers.x64 = FixtureFiles::ServerExe(Protocol::kPlatformX64);
        options.scan.dumpFolder = work / L"dumps";
        options.scan.jobs = 1;
        // A catalogue there already, which the host holds once the scan has read it.
        ASSERT_TRUE(FixtureFiles::WriteFileBytes(options.cataloguePath, CatalogueText({})));
        // The scan waits for each event, so the document is held before any write.
        events = [this](const CScanEvent &event) {
            if (event.kind == EScanEvent::Warning) {
                warnings.push_back(event.text);
                if (releaseOnWarning)
                    held.Reset();
            } else if (event.kind == EScanEvent::Planned) {
                if (holdDocument)
                    held.Reset(CreateFileW(options.cataloguePath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
                if (takeJournalsPlace)
                    CreateDirectoryW((options.cataloguePath + L".journal").c_str(), nullptr);
            } else if (event.kind == EScanEvent::Finished) {
                ++finished;
            }
        };
    }

    // The catalogue as a new client opens it.
    std::vector<CModuleEntry> Reopened()
    {
        CCatalogue catalogue;
        std::string warning, error;
        EXPECT_TRUE(catalogue.Open(options.cataloguePath, &warning, &error)) << error;
        EXPECT_EQ(warning, "");
        return catalogue.Modules();
    }

    // The document alone, as a host that reads only it sees it.
    std::vector<CModuleEntry> DocumentAlone()
    {
        std::string bytes, reason;
        std::vector<CModuleEntry> modules;
        EXPECT_TRUE(FixtureFiles::ReadFileBytes(options.cataloguePath, &bytes));
        EXPECT_EQ(ParseCatalogue(bytes, &modules, &reason), ECatalogueRead::Read) << reason;
        return modules;
    }

    size_t Count(const std::string &part) const
    {
        size_t count = 0;
        for (const std::string &warning : warnings)
            count += warning.find(part) != std::string::npos;
        return count;
    }

    CTempFolder plugins, work;
    CCatalogueScanOptions options;
    ScanEventFn events;
    CCatalogueScanResult result;
    std::string error;
    std::vector<std::string> warnings;
    size_t finished = 0;
    bool holdDocument = false;
    bool releaseOnWarning = false;
    bool takeJournalsPlace = false;
    CHandle held;
};

}  // namespace

TEST_F(CatalogueRetry, ADocumentHeldWithoutSharingIsWrittenOnceReleased)
{
    holdDocument = releaseOnWarning = true;
    EXPECT_EQ(ScanIntoCatalogue(options, events, &result, &error), EScanFailure::None) << error;
    EXPECT_EQ(finished, 4u);
    ASSERT_EQ(Count("cannot be written"), 1u) << testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("the entries are kept and writing is tried again"), std::string::npos) << warnings[0];
    EXPECT_EQ(Count("is written again; nothing was lost"), 1u) << testing::PrintToString(warnings);
    EXPECT_EQ(DocumentAlone().size(), 4u);
    EXPECT_EQ(Reopened().size(), 4u);
}

TEST_F(CatalogueRetry, ADocumentHeldPastTheWindowFailsTheRunWithEveryResultKept)
{
    holdDocument = true;
    options.catalogueRetry = std::chrono::milliseconds(500);
    EXPECT_EQ(ScanIntoCatalogue(options, events, &result, &error), EScanFailure::Catalogue);
    EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
    EXPECT_NE(error.find("(tried again for 0.5 s)"), std::string::npos) << error;
    EXPECT_EQ(Count("cannot be written"), 1u) << testing::PrintToString(warnings);
    EXPECT_EQ(Count("written again"), 0u) << testing::PrintToString(warnings);
    // The results are all there, and in the journal: none is scanned again.
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.modules.size(), 4u);
    EXPECT_EQ(result.scanned, 4u);
    held.Reset();
    EXPECT_EQ(Reopened().size(), 4u);
}

TEST_F(CatalogueRetry, AJournalThatCannotBeWrittenLeavesTheDocumentToTakeEachEntry)
{
    takeJournalsPlace = true;
    EXPECT_EQ(ScanIntoCatalogue(options, events, &result, &error), EScanFailure::None) << error;
    EXPECT_EQ(finished, 4u);
    EXPECT_EQ(warnings, std::vector<std::string>{});
    EXPECT_EQ(DocumentAlone().size(), 4u);
    ASSERT_TRUE(RemoveDirectoryW((options.cataloguePath + L".journal").c_str()));
    EXPECT_EQ(Reopened().size(), 4u);
}
