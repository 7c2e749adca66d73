// The catalogue's store, the file on disk: every update in the file, a client
// killed at any moment, the lock held by another process, a bad, too deep,
// too large or newer catalogue, and a place that cannot hold one.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/base/handle.h"
#include "host/catalogue/document.h"
#include "host/catalogue/store.h"
#include "host/text/utf8.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/catalogue_entries.h"
#include "tests/support/catalogue_file.h"
#include "tests/support/piped_child.h"

using namespace ScanHost;
using namespace CatalogueSupport;

namespace {

// A catalogue_helper process started as the host library starts a child,
// with the channel as its standard handles.
class CHelper {
public:
    bool Start(const wchar_t *mode, const std::wstring &catalogue, const std::wstring &count = std::wstring())
    {
        std::string error;
        std::wstring program = FixtureFiles::WindowsPath(TEST_BIN_DIR "/catalogue_helper.exe");
        std::wstring arguments = std::wstring(mode) + L" " + ScanHost::QuoteArgument(catalogue);
        if (!count.empty())
            arguments += L" " + count;
        bool started = m_child.Start(program, arguments, true, &error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    // The next line the helper wrote; false when its output ended first.
    bool ReadLine(std::string *line)
    {
        line->clear();
        return m_child.channel.ReadLine(line, kHelperLimit) == ScanHost::ERead::Line;
    }

    // Ends the helper at once, as a user or the system might, and waits.
    void Kill()
    {
        m_child.process.Terminate();
        EXPECT_TRUE(m_child.process.WaitExit(kHelperLimit));
    }

    // The helper's exit code; nothing when it did not end in time.
    std::optional<uint32_t> ExitCode() { return m_child.process.WaitExit(kHelperLimit); }

private:
    static constexpr std::chrono::milliseconds kHelperLimit{60000};
    CPipedChild m_child;
};

}  // namespace

TEST_F(CatalogueFile, EveryUpdateIsInTheFileAndOpensAgain)
{
    const std::wstring path = temp / L"new folder\\inner\\catalogue.json";
    std::vector<CModuleEntry> modules = SampleModules();
    {
        CCatalogue catalogue;
        ASSERT_TRUE(catalogue.Open(path, &warning, &error)) << error;
        EXPECT_EQ(warning, "");
        EXPECT_EQ(catalogue.Path(), path);
        EXPECT_TRUE(catalogue.Modules().empty());
        for (size_t i = 0; i < modules.size(); ++i) {
            ASSERT_TRUE(catalogue.Update(modules[i], &error)) << error;
            std::vector<CModuleEntry> expected(modules.begin(), modules.begin() + i + 1);
            EXPECT_EQ(OnDisk(path), InPathOrder(expected)) << "after update " << i;
        }
        // Folded, the document alone holds them all.
        EXPECT_EQ(catalogue.Text(), CatalogueText(modules));
        ASSERT_TRUE(catalogue.Write(&error)) << error;
        std::string bytes;
        ASSERT_TRUE(FixtureFiles::ReadFileBytes(path, &bytes));
        EXPECT_EQ(catalogue.Text(), bytes);
        EXPECT_EQ(bytes, CatalogueText(modules));

        // A path in other letter case replaces its entry.
        CModuleEntry again = modules[0];
        again.path = "c:\\plug-ins\\HANG.DLL";
        again.outcome = EOutcome::Ok;
        ASSERT_TRUE(catalogue.Update(again, &error)) << error;
        std::vector<CModuleEntry> expected = modules;
        expected[0] = again;
        EXPECT_EQ(OnDisk(path), InPathOrder(expected));
        EXPECT_EQ(catalogue.Modules(), InPathOrder(expected));

        ASSERT_TRUE(catalogue.Remove({"C:\\PLUG-INS\\crash.dll", "C:\\Plug-ins\\not there.dll"}, &error)) << error;
        expected.erase(expected.begin() + 2);
        EXPECT_EQ(OnDisk(path), InPathOrder(expected));
        modules = expected;
    }
    EXPECT_FALSE(Exists(path + L".lock"));
    EXPECT_FALSE(Exists(path + L".tmp"));
    // Closed, the journal is folded into the document and gone.
    EXPECT_FALSE(Exists(path + L".journal"));
    std::string bytes;
    ASSERT_TRUE(FixtureFiles::ReadFileBytes(path, &bytes));
    EXPECT_EQ(bytes, CatalogueText(modules));

    CCatalogue reopened;
    ASSERT_TRUE(reopened.Open(path, &warning, &error)) << error;
    EXPECT_EQ(warning, "");
    EXPECT_EQ(reopened.Modules(), InPathOrder(modules));
}

// Killed at random moments: while appending to the journal of a small
// catalogue, and while folding one of 10,000 entries (a fold after every
// entry, so that most kills land in one).
TEST_F(CatalogueFile, AClientKilledAtAnyMomentLeavesAWholeCatalogueWithEveryFinishedEntry)
{
    struct {
        const wchar_t *mode;
        const wchar_t *filled;  // entries the catalogue holds before the first round
        int rounds;
        size_t mostLines;  // lines read before a kill, at most
    } const cases[] = {
        {L"write", L"0", 8, 40},
        // A fold of 10,000 entries takes a large part of a second here.
        {L"fold", L"10000", 4, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(ToUtf8(c.mode));
        const std::wstring path = temp / (std::wstring(c.mode) + L".json");
        std::string line;
        CHelper filler;
        ASSERT_TRUE(filler.Start(L"fill", path, c.filled));
        ASSERT_TRUE(filler.ReadLine(&line));
        ASSERT_EQ(line, "filled");
        ASSERT_EQ(filler.ExitCode(), std::optional<uint32_t>(0));
        std::mt19937 random(20261211);
        size_t finished = std::stoul(ToUtf8(c.filled));
        for (int round = 0; round < c.rounds; ++round) {
            CHelper writer;
            ASSERT_TRUE(writer.Start(c.mode, path));
            size_t lines = std::uniform_int_distribution<size_t>(1, c.mostLines)(random);
            for (size_t i = 0; i < lines; ++i) {
                ASSERT_TRUE(writer.ReadLine(&line)) << "round " << round;
                ASSERT_EQ(line, std::to_string(finished + 1)) << "round " << round;
                finished = std::stoul(line);
            }
            writer.Kill();
            // The writer went on while the lines above were read: take the
            // rest it reported before it died.
            while (writer.ReadLine(&line))
                finished = std::stoul(line);
            // The update after the last one reported may or may not be in;
            // the catalogue is whole and holds every reported one. The next
            // round's writer opens it.
            std::vector<CModuleEntry> modules = OnDisk(path);
            ASSERT_GE(modules.size(), finished) << "round " << round;
            ASSERT_LE(modules.size(), finished + 1) << "round " << round;
            finished = modules.size();
            EXPECT_FALSE(Exists(path + L".lock")) << "round " << round;
        }
        // The client opens it with the entries a host reading the files finds.
        CCatalogue reopened;
        ASSERT_TRUE(reopened.Open(path, &warning, &error)) << error;
        EXPECT_EQ(reopened.Modules(), OnDisk(path));
    }
}

TEST_F(CatalogueFile, ASecondClientIsRefusedAtOnceUntilTheFirstEndsHoweverItEnds)
{
    const std::wstring path = temp / L"catalogue.json";
    CHelper holder;
    ASSERT_TRUE(holder.Start(L"hold", path));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(&line));
    ASSERT_EQ(line, "held");

    CCatalogue second;
    EXPECT_FALSE(second.Open(path, &warning, &error));
    EXPECT_EQ(error, "the catalogue \"" + ToUtf8(path) + "\" is in use by another scan (it holds \"" +
                         ToUtf8(path) + ".lock\")");

    holder.Kill();
    ASSERT_TRUE(second.Open(path, &warning, &error)) << error;

    // And the other way round: this client holds it, another process is refused.
    CHelper third;
    ASSERT_TRUE(third.Start(L"hold", path));
    ASSERT_TRUE(third.ReadLine(&line));
    EXPECT_NE(line.find("is in use by another scan"), std::string::npos) << line;
    EXPECT_EQ(third.ExitCode(), std::optional<uint32_t>(1));
}

TEST_F(CatalogueFile, ALockFileLeftBehindBlocksNothing)
{
    const std::wstring path = temp / L"catalogue.json";
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(path + L".lock", "left by a machine that lost power"));
    CCatalogue catalogue;
    EXPECT_TRUE(catalogue.Open(path, &warning, &error)) << error;
    catalogue.Close();
    EXPECT_FALSE(Exists(path + L".lock"));
}

TEST_F(CatalogueFile, AnUnreadableCatalogueIsMovedAsideAndANewOneStarted)
{
    const std::wstring path = temp / L"catalogue.json";
    const std::string good = CatalogueText(SampleModules());
    struct {
        const char *what;
        std::string bytes;
    } const cases[] = {
        {"truncated", good.substr(0, good.size() - 40)},
        {"garbage", std::string("\0\x01\x02garbage", 10)},
        {"wrong format", "{\"format\": \"other\", \"version\": 1, \"modules\": []}"},
        {"empty", ""},
    };
    std::vector<std::wstring> asideNames;
    for (const auto &c : cases) {
        ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, c.bytes));
        CCatalogue catalogue;
        ASSERT_TRUE(catalogue.Open(path, &warning, &error)) << c.what << ": " << error;
        EXPECT_TRUE(catalogue.Modules().empty()) << c.what;
        EXPECT_FALSE(Exists(path)) << c.what;

        std::vector<std::wstring> names = FixtureFiles::ListFiles(temp.path);
        std::wstring aside;
        for (const std::wstring &name : names)
            if (name.size() > 4 && name.compare(name.size() - 4, 4, L".bad") == 0 &&
                std::find(asideNames.begin(), asideNames.end(), name) == asideNames.end())
                aside = name;
        ASSERT_FALSE(aside.empty()) << c.what;
        asideNames.push_back(aside);
        // "catalogue.json.2026-12-11T14-27-50Z.bad", or with "-2" before ".bad"
        // when that name is taken.
        EXPECT_EQ(aside.compare(0, 15, L"catalogue.json."), 0) << ToUtf8(aside);
        EXPECT_EQ(aside[15 + 4], L'-') << ToUtf8(aside);
        EXPECT_EQ(aside[15 + 13], L'-') << ToUtf8(aside);
        EXPECT_EQ(aside[15 + 19], L'Z') << ToUtf8(aside);
        std::string kept;
        ASSERT_TRUE(FixtureFiles::ReadFileBytes(temp / aside, &kept));
        EXPECT_EQ(kept, c.bytes) << c.what;
        EXPECT_NE(warning.find("could not be read"), std::string::npos) << warning;
        EXPECT_NE(warning.find("moved to \"" + ToUtf8(temp / aside) + "\""), std::string::npos) << warning;

        ASSERT_TRUE(catalogue.Update(SampleModules()[0], &error)) << error;
        EXPECT_EQ(OnDisk(path).size(), 1u) << c.what;
    }
}

// A catalogue that would cost the reader its stack or its memory is one
// that cannot be read: nested a hundred thousand deep, or larger than the
// limit (a sparse file, which costs no disk space).
TEST_F(CatalogueFile, ACatalogueTooDeepOrTooLargeIsMovedAsideUnread)
{
    const std::wstring path = temp / L"catalogue.json";
    const std::string deep = "{\"format\": " + std::string(100000, '[') + std::string(100000, ']') +
                             ", \"version\": 3, \"modules\": []}";
    // Just within the limit of nesting, the document is read and judged.
    const std::string nested = "{\"format\": \"quenmoor-catalogue\", \"version\": 3, \"modules\": [], \"x\": " +
                               std::string(63, '[') + std::string(63, ']') + "}";
    std::vector<CModuleEntry> modules;
    std::string reason;
    EXPECT_EQ(ParseCatalogue(nested, &modules, &reason), ECatalogueRead::Read) << reason;
    EXPECT_EQ(ParseCatalogue(deep, &modules, &reason), ECatalogueRead::Unreadable);
    EXPECT_EQ(reason, "not a catalogue: lists and objects are nested more than 64 deep");

    struct {
        const char *what;
        std::function<bool()> write;
        const char *reason;
    } const cases[] = {
        {"nested 100,000 deep", [&] { return FixtureFiles::WriteFileBytes(path, deep); },
         "(not a catalogue: lists and objects are nested more than 64 deep)"},
        {"larger than 1 GiB",
         [&] {
             CHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
             DWORD done = 0;
             // Where the file system has no sparse files, the file is written
             // out in full.
             DeviceIoControl(file.Get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &done, nullptr);
             LARGE_INTEGER size;
             size.QuadPart = static_cast<LONGLONG>(kLargestCatalogue + 1);
             return file && SetFilePointerEx(file.Get(), size, nullptr, FILE_BEGIN) && SetEndOfFile(file.Get());
         },
         "(it is larger than 1 GiB, the most a catalogue may be)"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(c.write()) << c.what;
        CCatalogue catalogue;
        ASSERT_TRUE(catalogue.Open(path, &warning, &error)) << c.what << ": " << error;
        EXPECT_TRUE(catalogue.Modules().empty()) << c.what;
        EXPECT_FALSE(Exists(path)) << c.what;
        EXPECT_NE(warning.find(std::string("could not be read ") + c.reason + "; it was moved to \""),
                  std::string::npos)
            << warning;
        std::wstring aside;
        for (const std::wstring &name : FixtureFiles::ListFiles(temp.path))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, L".bad") == 0)
                aside = temp / name;
        ASSERT_FALSE(aside.empty()) << c.what;
        EXPECT_NE(warning.find(ToUtf8(aside)), std::string::npos) << warning;
        EXPECT_TRUE(DeleteFileW(aside.c_str())) << c.what;
        ASSERT_TRUE(catalogue.Update(SampleModules()[0], &error)) << error;
        EXPECT_EQ(OnDisk(path).size(), 1u) << c.what;
        catalogue.Close();
        ASSERT_TRUE(DeleteFileW(path.c_str())) << c.what;
    }
}

TEST_F(CatalogueFile, ANewerCatalogueIsRefusedAndLeftAlone)
{
    const std::wstring path = temp / L"catalogue.json";
    const std::string newer = "{\"format\": \"quenmoor-catalogue\", \"version\": 5, \"modules\": {}}";
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, newer));
    CCatalogue catalogue;
    EXPECT_FALSE(catalogue.Open(path, &warning, &error));
    EXPECT_NE(error.find("was written by a newer client: catalogue version 5"), std::string::npos) << error;
    std::string bytes;
    ASSERT_TRUE(FixtureFiles::ReadFileBytes(path, &bytes));
    EXPECT_EQ(bytes, newer);
    EXPECT_EQ(FixtureFiles::ListFiles(temp.path), std::vector<std::wstring>{L"catalogue.json"});
}

TEST_F(CatalogueFile, APlaceThatCannotHoldACatalogueIsAnError)
{
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(temp / L"a file", "x"));
    ASSERT_TRUE(CreateDirectoryW((temp / L"a folder").c_str(), nullptr));
    struct {
        std::wstring path;
        const char *error;
    } const cases[] = {
        {temp / L"a file\\catalogue.json", "cannot be created"},
        {temp / L"a file\\deeper\\catalogue.json", "cannot be created"},
        {temp / L"a folder", "cannot be read"},
    };
    for (const auto &c : cases) {
        CCatalogue catalogue;
        EXPECT_FALSE(catalogue.Open(c.path, &warning, &error)) << ToUtf8(c.path);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_FALSE(Exists(temp / L"a folder.lock"));
}
