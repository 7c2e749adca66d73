// The catalogue's journal: each change a line of its own, read back over the
// document it names; a journal cut short, left over, unreadable or too large,
// each handled as its case says; and the fold into the document once the
// journal outgrows it.
#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "host/base/handle.h"
#include "host/catalogue/document.h"
#include "host/catalogue/journal.h"
#include "host/catalogue/store.h"
#include "host/text/utf8.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/catalogue_entries.h"
#include "tests/support/catalogue_file.h"

using namespace ScanHost;
using namespace CatalogueSupport;
using Json = nlohmann::json;

namespace {

// What a client ended before it folded leaves: a document of the sample
// modules, and a journal of one change of each kind over it.
struct CLeftBehind {
    // Both hold the exact bytes read from disk while the catalogue was still open, before closing
    // could fold the journal away.
    std::string document, journal;
    std::vector<CModuleEntry> modules;  // the catalogue the two make
};

// Leaves a catalogue open with a folded document and an unfolded journal, then reads both files.
// The helper checks with EXPECT rather than ASSERT because gtest's ASSERT macros return from the
// function and so only compile in functions returning void.
CLeftBehind LeaveBehind(const std::wstring &folder)
{
    CLeftBehind left;
    const std::wstring path = folder + L"\\source.json";
    std::string warning, error;
    CCatalogue catalogue;
    EXPECT_TRUE(catalogue.Open(path, &warning, &error)) << error;
    EXPECT_TRUE(catalogue.Update(SampleModules(), &error)) << error;
    // Write folds the sample modules into the document, so the three changes that follow are
    // expected to reach the journal only.
    EXPECT_TRUE(catalogue.Write(&error)) << error;
    // The same module as the first sample entry, under its path in other letter case, so it
    // replaces that entry rather than adding one.
    CModuleEntry replaced = SampleModules()[0];
    replaced.path = "c:\\plug-ins\\HANG.DLL";
    replaced.outcome = EOutcome::Ok;
    EXPECT_TRUE(catalogue.Update(Module("C:\\Plug-ins\\Added.dll", EOutcome::Ok, "1 plug-in"), &error)) << error;
    EXPECT_TRUE(catalogue.Update(replaced, &error)) << error;
    // The same path in other letter case as a sample entry. With one add, one replacement and one
    // remove, the module count ends where it began.
    EXPECT_TRUE(catalogue.Remove({"C:\\PLUG-INS\\crash.dll"}, &error)) << error;
    EXPECT_TRUE(FixtureFiles::ReadFileBytes(path, &left.document));
    EXPECT_TRUE(FixtureFiles::ReadFileBytes(path + L".journal", &left.journal));
    // The catalogue's own view after the changes, which any reader of document plus journal must
    // reproduce.
    left.modules = catalogue.Modules();
    return left;
}

// Splits on '\n' and returns only lines ended by one, so text after the last newline is dropped.
// For example, "a\nb\nc" gives {"a", "b"}, and empty text gives none.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    // `end` is assigned in the condition before each use, and each next search starts one past the
    // newline just found.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

}  // namespace

TEST_F(CatalogueFile, ChangesInTheJournalAreReadAsTheyWereMadeAndTheDocumentStaysWhole)
{
    // The files come from source.json but are later copied to catalogue.json. The reopen then
    // shows that the header ties the journal to the document's bytes, not to its name.
    CLeftBehind left = LeaveBehind(temp.path);
    // The document is as the fold left it; the changes are in the journal.
    EXPECT_EQ(left.document, CatalogueText(SampleModules()));
    std::vector<std::string> lines = Lines(left.journal);
    // One header line and one line per change, in the order the changes were made.
    ASSERT_EQ(lines.size(), 4u) << left.journal;
    // The header records the journal's format and version, and a digest of the exact document the
    // changes apply over.
    EXPECT_EQ(Json::parse(lines[0]), (Json{{"format", "quenmoor-catalogue-journal"},
                                           {"version", 4},
                                           {"document", DocumentDigest(left.document)}}));
    // A put keeps the path as the caller gave it, including the letter case of the replacement.
    EXPECT_EQ(Json::parse(lines[1])["put"]["path"], "C:\\Plug-ins\\Added.dll");
    EXPECT_EQ(Json::parse(lines[2])["put"]["path"], "c:\\plug-ins\\HANG.DLL");
    // A remove line holds only the path, not a whole entry.
    EXPECT_EQ(Json::parse(lines[3]), (Json{{"remove", "C:\\PLUG-INS\\crash.dll"}}));
    EXPECT_EQ(left.modules.size(), SampleModules().size());

    const std::wstring path = temp / L"catalogue.json";
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, left.document));
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(path + L".journal", left.journal));
    // OnDisk, reading the two files without a client, must agree with the client's own view.
    EXPECT_EQ(OnDisk(path), left.modules);
    {
        CCatalogue reopened;
        ASSERT_TRUE(reopened.Open(path, &warning, &error)) << error;
        // No warning, because the journal's digest matches the document it sits beside.
        EXPECT_EQ(warning, "");
        EXPECT_EQ(reopened.Modules(), left.modules);
        EXPECT_EQ(reopened.Text(), CatalogueText(left.modules));
        // Opening writes nothing.
        std::string bytes;
        ASSERT_TRUE(FixtureFiles::ReadFileBytes(path, &bytes));
        EXPECT_EQ(bytes, left.document);
    }
    // Closed, they are folded into the document.
    std::string bytes;
    // The reopened catalogue went out of scope above, and its close folded the journal.
    ASSERT_TRUE(FixtureFiles::ReadFileBytes(path, &bytes));
    EXPECT_EQ(bytes, CatalogueText(left.modules));
    // After folding, the journal file is deleted, not left empty.
    EXPECT_FALSE(Exists(path + L".journal"));
}

TEST_F(CatalogueFile, AJournalCutShortOrLeftOverOrUnreadableIsHandledAsItsCaseSays)
{
    // Every case below writes this same document beside a journal built from the pieces that
    // follow.
    const CLeftBehind left = LeaveBehind(temp.path);
    const std::vector<std::string> lines = Lines(left.journal);
    // The header keeps its newline, so header + changes rebuilds the whole journal.
    const std::string header = lines[0] + "\n";
    const std::string changes = left.journal.substr(header.size());
    // The first half of the first change, with no newline. At the end it is a torn last write; in
    // the middle, followed by "\n", it is a whole line that is not JSON.
    const std::string half = lines[1].substr(0, lines[1].size() / 2);
    std::vector<CModuleEntry> documentOnly;
    // The modules of the document alone, expected whenever the journal is ignored or moved aside.
    ASSERT_EQ(ParseCatalogue(left.document, &documentOnly, &error), ECatalogueRead::Read);
    // Read means the journal is used or silently ignored and nothing is renamed. MovedAside means
    // it is renamed to .bad with a warning. Refused means Open fails and the journal stays in
    // place.
    enum class EThen { Read, MovedAside, Refused };
    struct {
        const char *what;
        std::string journal;
        EThen then;
        const char *says;  // part of the warning or error; "" for none
        const std::vector<CModuleEntry> &modules;
    } const cases[] = {
        {"a last line cut short", left.journal + half, EThen::Read, "was cut short", left.modules},
        {"only its first line, cut short", header.substr(0, 20), EThen::Read, "", documentOnly},
        {"over another document", JournalHeader(DocumentDigest("{}")) + changes, EThen::Read, "", documentOnly},
        {"a bad line in the middle", header + half + "\n" + changes, EThen::MovedAside, "line 2: not JSON",
         documentOnly},
        {"a change of the wrong shape", left.journal + "{\"put\": 3}\n", EThen::MovedAside,
         "line 5.put: expected an object, found number", documentOnly},
        {"neither put nor remove", left.journal + "{\"rename\": \"x\"}\n", EThen::MovedAside,
         "line 5: neither \"put\" nor \"remove\"", documentOnly},
        {"no first line", changes, EThen::MovedAside, "line 1: not the first line of a journal", documentOnly},
        {"of a newer version",
         "{\"format\": \"quenmoor-catalogue-journal\", \"version\": 5, \"document\": \"" +
             DocumentDigest(left.document) + "\"}\n",
         EThen::Refused, "was written by a newer client: line 1: journal version 5", documentOnly},
    };
    const std::wstring path = temp / L"catalogue.json";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Deletes the document, the journal and any .bad file left by the previous case, since all
        // their names start with "catalogue". Each case then starts clean and finds only its own
        // aside file.
        for (const std::wstring &name : FixtureFiles::ListFiles(temp.path)) {
            if (name.compare(0, 9, L"catalogue") == 0) {
                ASSERT_TRUE(DeleteFileW((temp / name).c_str()));
            }
        }
        ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, left.document));
        ASSERT_TRUE(FixtureFiles::WriteFileBytes(path + L".journal", c.journal));
        CCatalogue catalogue;
        // A journal from a newer version must survive untouched, so a newer client can still apply
        // it.
        if (c.then == EThen::Refused) {
            EXPECT_FALSE(catalogue.Open(path, &warning, &error));
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            std::string kept;
            ASSERT_TRUE(FixtureFiles::ReadFileBytes(path + L".journal", &kept));
            EXPECT_EQ(kept, c.journal);
            // The steps below need an open catalogue, which a refused Open does not give.
            continue;
        }
        ASSERT_TRUE(catalogue.Open(path, &warning, &error)) << error;
        EXPECT_EQ(catalogue.Modules(), c.modules);
        if (*c.says) {
            EXPECT_NE(warning.find(c.says), std::string::npos) << warning;
        } else {
            EXPECT_EQ(warning, "");
        }
        std::wstring aside;
        // Only this case's aside file can end in .bad, because the earlier ones were deleted
        // above.
        for (const std::wstring &name : FixtureFiles::ListFiles(temp.path))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, L".bad") == 0)
                aside = name;
        if (c.then == EThen::MovedAside) {
            // "catalogue.json.journal.2026-12-11T14-27-50Z.bad"
            ASSERT_EQ(aside.compare(0, 23, L"catalogue.json.journal."), 0) << ToUtf8(aside);
            // The prefix is 23 characters, then a 20-character stamp shaped like the one in the
            // comment above, then ".bad" (4).
            EXPECT_EQ(aside.size(), 23u + 20u + 4u) << ToUtf8(aside);
            EXPECT_NE(warning.find("could not be read ("), std::string::npos) << warning;
            EXPECT_NE(warning.find("moved to \"" + ToUtf8(temp / aside) + "\""), std::string::npos) << warning;
            std::string kept;
            ASSERT_TRUE(FixtureFiles::ReadFileBytes(temp / aside, &kept));
            // The journal is moved byte for byte, so what could not be read can still be examined.
            EXPECT_EQ(kept, c.journal);
        } else {
            EXPECT_EQ(aside, L"");
        }
        // Whatever the journal held, the next change goes in after what was read.
        CModuleEntry later = Module("C:\\Plug-ins\\Later.dll", EOutcome::Ok, "1 plug-in");
        ASSERT_TRUE(catalogue.Update(later, &error)) << error;
        std::vector<CModuleEntry> expected = c.modules;
        expected.push_back(later);
        // The catalogue keeps its modules in path order, whatever order they were added in.
        expected = InPathOrder(expected);
        EXPECT_EQ(OnDisk(path), expected);
        // Close folds the new change, so the reopen below sees no journal problem and gives no
        // warning.
        catalogue.Close();
        CCatalogue reopened;
        ASSERT_TRUE(reopened.Open(path, &warning, &error)) << error;
        EXPECT_EQ(warning, "");
        EXPECT_EQ(reopened.Modules(), expected);
    }
}

TEST_F(CatalogueFile, AJournalLargerThanTheLimitIsMovedAsideUnread)
{
    const std::wstring path = temp / L"catalogue.json";
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, CatalogueText(SampleModules())));
    {
        // The file is opened exclusively. CHandle closes it at the end of this block, before the
        // catalogue opens it.
        CHandle file(CreateFileW((path + L".journal").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD done = 0;
        // Sparse, the file can reach its size without writing a gigabyte. The call's result is
        // ignored; if it fails the size is still set, only less cheaply.
        DeviceIoControl(file.Get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &done, nullptr);
        LARGE_INTEGER size;
        // One byte over kLargestCatalogue, the limit the warning calls 1 GiB.
        size.QuadPart = static_cast<LONGLONG>(kLargestCatalogue + 1);
        ASSERT_TRUE(file && SetFilePointerEx(file.Get(), size, nullptr, FILE_BEGIN) && SetEndOfFile(file.Get()));
    }
    CCatalogue catalogue;
    ASSERT_TRUE(catalogue.Open(path, &warning, &error)) << error;
    // The document alone is read, because the oversized journal's contents are never applied.
    EXPECT_EQ(catalogue.Modules(), InPathOrder(SampleModules()));
    EXPECT_NE(warning.find("journal \"" + ToUtf8(path) + ".journal\" could not be read (it is larger than 1 GiB"),
              std::string::npos)
        << warning;
    // The oversized journal is renamed aside rather than left where the next open would meet it
    // again.
    EXPECT_FALSE(Exists(path + L".journal"));
    // Deletes the aside file, which is as large as the journal was.
    for (const std::wstring &name : FixtureFiles::ListFiles(temp.path)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, L".bad") == 0) {
            EXPECT_TRUE(DeleteFileW((temp / name).c_str()));
        }
    }
}

// Each update costs a line of the journal; the whole document is written
// only when the journal has grown larger than it, so the document is written
// a few times over a run, not once a module.
TEST_F(CatalogueFile, TheJournalIsFoldedWhenItOutgrowsTheDocument)
{
    // The file does not exist yet, so the catalogue starts empty.
    const std::wstring path = temp / L"catalogue.json";
    CCatalogue catalogue;
    ASSERT_TRUE(catalogue.Open(path, &warning, &error)) << error;
    std::vector<CModuleEntry> modules;
    size_t folds = 0;
    uint64_t lastDocument = 0;
    // Each of the 64 updates adds a module with a new name, so the document grows at every fold.
    for (int i = 0; i < 64; ++i) {
        std::string name = "C:\\Plug-ins\\Module " + std::to_string(i) + ".dll";
        modules.push_back(Module(name.c_str(), EOutcome::Ok, "1 plug-in"));
        ASSERT_TRUE(catalogue.Update(modules.back(), &error)) << error;
        uint64_t document = FileSize(path);
        uint64_t journal = FileSize(path + L".journal");
        // After any update, the journal is never larger than the document, because a fold happens
        // once the journal outgrows it.
        EXPECT_LE(journal, document) << "after update " << i;
        // A change in the document's size is counted as a fold, since nothing else rewrites the
        // document.
        folds += document != lastDocument;
        lastDocument = document;
        EXPECT_EQ(OnDisk(path), InPathOrder(modules)) << "after update " << i;
    }
    // At least 3 folds shows folding repeats. At most 12 shows the document is not rewritten per
    // module: each fold enlarges the document, so the journal needs longer to outgrow it and folds
    // come further apart.
    EXPECT_GE(folds, 3u);
    EXPECT_LE(folds, 12u);
}
