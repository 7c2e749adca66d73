// Discovery over real folders in a temporary tree: which files are modules,
// how duplicates collapse, the order, and the problems it reports.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "host/base/clock.h"
#include "host/base/fingerprint.h"
#include "host/base/path.h"
#include "host/discovery/discovery.h"
#include "host/text/utf8.h"
#include "tests/fixtures/fixture_files.h"

using namespace ScanHost;

namespace {

void MakeFolder(const std::wstring &path)
{
    ASSERT_TRUE(CreateDirectoryW(ExtendedPath(path).c_str(), nullptr)) << ToUtf8(path);
}

void MakeFile(const std::wstring &path)
{
    HANDLE file = CreateFileW(ExtendedPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << ToUtf8(path);
    CloseHandle(file);
}

#ifndef LINK_TREE
// A junction at link that leads to the folder target; false when the file
// system makes none.
bool MakeJunction(const std::wstring &link, const std::wstring &target)
{
    if (!CreateDirectoryW(link.c_str(), nullptr))
        return false;
    std::wstring substitute = L"\\??\\" + target;
    struct {
        DWORD tag;
        WORD dataLength;
        WORD reserved;
        WORD substituteOffset, substituteLength, printOffset, printLength;
        wchar_t names[1024];
    } buffer = {};
    buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
    buffer.substituteLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    buffer.printOffset = buffer.substituteLength + sizeof(wchar_t);
    buffer.printLength = static_cast<WORD>(target.size() * sizeof(wchar_t));
    substitute.copy(buffer.names, substitute.size());
    target.copy(buffer.names + substitute.size() + 1, target.size());
    buffer.dataLength = static_cast<WORD>(8 + buffer.printOffset + buffer.printLength + sizeof(wchar_t));
    HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD returned = 0;
    bool made = handle != INVALID_HANDLE_VALUE &&
                DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer, 8 + buffer.dataLength, nullptr, 0,
                                &returned, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    // The link works when the target's contents show through it.
    if (made && GetFileAttributesW((link + L"\\.").c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    RemoveDirectoryW(link.c_str());
    return false;
}
#endif

std::string Show(const std::vector<std::wstring> &paths)
{
    std::string text;
    for (const std::wstring &path : paths)
        text += ToUtf8(path) + "\n";
    return text;
}

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(temp.path.empty()); }

    std::wstring At(const std::wstring &relative) const { return temp / relative; }

    FixtureFiles::CTempFolder temp;
};

}  // namespace

TEST_F(DiscoveryTest, FindsEveryDllInEveryFolderInPathOrder)
{
    for (const wchar_t *folder : {L"sub", L"sub\\deep", L"sub\\with space", L"sub\\\u00fcn\u00efc\u00f8d\u00e9",
                                  L"folder.dll", L"empty"})
        MakeFolder(At(folder));
    for (const wchar_t *file : {L"a.dll", L"B.DLL", L"c.Dll", L"_x.dll", L"notes.txt", L"x.dll.bak", L"dll",
                                L"sub\\deep\\e.dll", L"sub\\with space\\f.dll",
                                L"sub\\\u00fcn\u00efc\u00f8d\u00e9\\\u00d6l\u00e9.dll", L"folder.dll\\g.dll"})
        MakeFile(At(file));

    CDiscovery found = DiscoverModules({temp.path});

    std::vector<std::wstring> expected;
    for (const wchar_t *file : {L"a.dll", L"B.DLL", L"c.Dll", L"folder.dll\\g.dll", L"sub\\deep\\e.dll",
                                L"sub\\with space\\f.dll", L"sub\\\u00fcn\u00efc\u00f8d\u00e9\\\u00d6l\u00e9.dll",
                                L"_x.dll"})
        expected.push_back(At(file));
    EXPECT_EQ(found.modules, expected) << Show(found.modules);
    EXPECT_TRUE(found.problems.empty());
}

TEST_F(DiscoveryTest, NamedFilesAreTakenAsGivenAndEveryFileOnce)
{
    MakeFolder(At(L"sub"));
    for (const wchar_t *file : {L"a.dll", L"B.DLL", L"notes.txt", L"sub\\c.dll"})
        MakeFile(At(file));

    CDiscovery found = DiscoverModules({At(L"sub"), temp.path, At(L"notes.txt"), At(L"a.dll"), At(L"B.dll"),
                                        At(L"SUB\\C.DLL"), temp.path + L"\\"});

    // Of the spellings of one path, the first in path order is listed.
    std::vector<std::wstring> expected = {At(L"a.dll"), At(L"B.DLL"), At(L"notes.txt"), At(L"SUB\\C.DLL")};
    EXPECT_EQ(found.modules, expected) << Show(found.modules);
    EXPECT_TRUE(found.problems.empty());
}

// VST 3 bundles, single-file VST 3 modules and CLAP files beside DLLs, each
// with the format its name gives: every binary of a bundle is a module of the
// bundle, a bundle is never searched as a folder (the DLL inside it is no
// module), and a bundle without a binary, or whose binary is of another name,
// is listed as itself.
TEST_F(DiscoveryTest, BundlesSingleFilesAndClapFilesAreModulesOfTheirFormats)
{
    for (const wchar_t *folder :
         {L"Both.vst3", L"Both.vst3\\Contents", L"Both.vst3\\Contents\\x86-win", L"Both.vst3\\Contents\\x86_64-win",
          L"Both.vst3\\Contents\\Resources", L"Arm.VST3", L"Arm.VST3\\Contents", L"Arm.VST3\\Contents\\arm64-win",
          L"Empty.vst3", L"Renamed.vst3", L"Renamed.vst3\\Contents", L"Renamed.vst3\\Contents\\x86_64-win",
          L"sub"})
        MakeFolder(At(folder));
    for (const wchar_t *file :
         {L"Both.vst3\\Contents\\x86-win\\Both.vst3", L"Both.vst3\\Contents\\x86_64-win\\Both.vst3",
          L"Both.vst3\\Contents\\Resources\\moduleinfo.json", L"Both.vst3\\Contents\\Resources\\helper.dll",
          L"Arm.VST3\\Contents\\arm64-win\\Arm.VST3", L"Renamed.vst3\\Contents\\x86_64-win\\Other.vst3",
          L"Single.vst3", L"sub\\Reverb.CLAP", L"sub\\plain.dll", L"sub\\reverb.clap.txt"})
        MakeFile(At(file));

    CDiscovery found = DiscoverModules({temp.path});

    struct {
        const wchar_t *path;
        EFormat format;
        const wchar_t *bundle;
    } expected[] = {
        {L"Arm.VST3\\Contents\\arm64-win\\Arm.VST3", EFormat::Vst3, L"Arm.VST3"},
        {L"Both.vst3\\Contents\\x86-win\\Both.vst3", EFormat::Vst3, L"Both.vst3"},
        {L"Both.vst3\\Contents\\x86_64-win\\Both.vst3", EFormat::Vst3, L"Both.vst3"},
        {L"Empty.vst3", EFormat::Vst3, L"Empty.vst3"},
        {L"Renamed.vst3", EFormat::Vst3, L"Renamed.vst3"},
        {L"Single.vst3", EFormat::Vst3, nullptr},
        {L"sub\\plain.dll", EFormat::Vst2, nullptr},
        {L"sub\\Reverb.CLAP", EFormat::Clap, nullptr},
    };
    ASSERT_EQ(found.modules.size(), std::size(expected)) << Show(found.modules);
    ASSERT_EQ(found.formats.size(), found.modules.size());
    ASSERT_EQ(found.bundles.size(), found.modules.size());
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(ToUtf8(expected[i].path));
        EXPECT_EQ(found.modules[i], At(expected[i].path));
        EXPECT_EQ(found.formats[i], expected[i].format);
        EXPECT_EQ(found.bundles[i], expected[i].bundle ? At(expected[i].bundle) : std::wstring());
        EXPECT_TRUE(found.fingerprints[i].has_value());
    }
    EXPECT_TRUE(found.problems.empty());

    // A bundle named directly is a bundle, not a folder to search; a file
    // named directly has the format of its name.
    CDiscovery named = DiscoverModules({At(L"Both.vst3"), At(L"sub\\Reverb.CLAP")});
    EXPECT_EQ(named.modules, (std::vector<std::wstring>{At(L"Both.vst3\\Contents\\x86-win\\Both.vst3"),
                                                        At(L"Both.vst3\\Contents\\x86_64-win\\Both.vst3"),
                                                        At(L"sub\\Reverb.CLAP")}))
        << Show(named.modules);
    EXPECT_EQ(named.formats, (std::vector<EFormat>{EFormat::Vst3, EFormat::Vst3, EFormat::Clap}));
}

TEST_F(DiscoveryTest, TheSameFileUnderAnotherNameIsListedOnce)
{
    MakeFolder(At(L"one"));
    MakeFolder(At(L"two"));
    MakeFile(At(L"one\\a.dll"));
    ASSERT_TRUE(CreateHardLinkW(At(L"two\\b.dll").c_str(), At(L"one\\a.dll").c_str(), nullptr));

    CDiscovery found = DiscoverModules({At(L"two"), At(L"one")});

    EXPECT_EQ(found.modules, std::vector<std::wstring>{At(L"one\\a.dll")}) << Show(found.modules);
}

TEST_F(DiscoveryTest, RelativePathsBecomeFullPaths)
{
    MakeFolder(At(L"sub"));
    MakeFile(At(L"sub\\a.dll"));
    MakeFile(At(L"b.dll"));
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(temp.path.c_str()));
    CDiscovery found = DiscoverModules({L"sub", L".\\b.dll"});
    SetCurrentDirectoryW(saved);

    EXPECT_EQ(found.modules, (std::vector<std::wstring>{At(L"b.dll"), At(L"sub\\a.dll")})) << Show(found.modules);
}

TEST_F(DiscoveryTest, MissingPathsAreProblemsAndTheRestIsFound)
{
    MakeFile(At(L"a.dll"));

    CDiscovery found = DiscoverModules({At(L"missing.dll"), temp.path, At(L"nofolder\\x.dll"), L""});

    EXPECT_EQ(found.modules, std::vector<std::wstring>{At(L"a.dll")});
    ASSERT_EQ(found.problems.size(), 3u);
    EXPECT_EQ(found.problems[0].path, L"");
    EXPECT_EQ(found.problems[0].reason, "is an empty path");
    EXPECT_EQ(found.problems[1].path, At(L"missing.dll"));
    EXPECT_EQ(found.problems[1].reason, "does not exist");
    EXPECT_EQ(found.problems[2].path, At(L"nofolder\\x.dll"));
    EXPECT_EQ(found.problems[2].reason, "does not exist");
    // What does not exist was not left unread; it was looked at and is gone.
    for (const CDiscoveryProblem &problem : found.problems)
        EXPECT_FALSE(problem.unread) << ToUtf8(problem.path);
    EXPECT_EQ(found.searched, (std::vector<std::wstring>{At(L"missing.dll"), temp.path, At(L"nofolder\\x.dll")}));
}

TEST_F(DiscoveryTest, FolderWithoutModulesGivesNothing)
{
    MakeFolder(At(L"sub"));
    MakeFile(At(L"sub\\readme.txt"));

    CDiscovery found = DiscoverModules({temp.path});

    EXPECT_TRUE(found.modules.empty()) << Show(found.modules);
    EXPECT_TRUE(found.problems.empty());
}

TEST_F(DiscoveryTest, PathsBeyondMaxPathAreSearched)
{
    std::wstring folder = temp.path;
    while (folder.size() < 400) {
        folder += L"\\" + std::wstring(60, L'n');
        MakeFolder(folder);
    }
    MakeFile(folder + L"\\deep.dll");

    CDiscovery found = DiscoverModules({temp.path});

    EXPECT_EQ(found.modules, std::vector<std::wstring>{folder + L"\\deep.dll"}) << Show(found.modules);
    EXPECT_TRUE(found.problems.empty());
}

TEST_F(DiscoveryTest, LinkedFoldersAreFollowedButNotIntoACycle)
{
    // root holds a.dll, a link sub\loop back to root and a link other to a
    // folder elsewhere that holds b.dll. Under Wine the tree is made of Unix
    // links by the build (Wine makes no junctions); elsewhere of junctions.
#ifdef LINK_TREE
    const std::wstring tree = FixtureFiles::WindowsPath(LINK_TREE);
#else
    const std::wstring tree = temp.path;
    MakeFolder(tree + L"\\root");
    MakeFolder(tree + L"\\root\\sub");
    MakeFolder(tree + L"\\elsewhere");
    MakeFile(tree + L"\\root\\a.dll");
    MakeFile(tree + L"\\elsewhere\\b.dll");
    if (!MakeJunction(tree + L"\\root\\sub\\loop", tree + L"\\root") ||
        !MakeJunction(tree + L"\\root\\other", tree + L"\\elsewhere"))
        GTEST_SKIP() << "this file system makes no junctions";
#endif
    ASSERT_NE(GetFileAttributesW((tree + L"\\root\\sub\\loop\\a.dll").c_str()), INVALID_FILE_ATTRIBUTES);

    CDiscovery found = DiscoverModules({tree + L"\\root"});

    EXPECT_EQ(found.modules,
              (std::vector<std::wstring>{tree + L"\\root\\a.dll", tree + L"\\root\\other\\b.dll"}))
        << Show(found.modules);
    EXPECT_TRUE(found.problems.empty());
    ASSERT_EQ(found.fingerprints.size(), found.modules.size());
    for (size_t i = 0; i < found.modules.size(); ++i) {
        std::optional<CFingerprint> read = ReadFingerprint(found.modules[i]);
        ASSERT_TRUE(found.fingerprints[i] && read) << ToUtf8(found.modules[i]);
        EXPECT_EQ(found.fingerprints[i]->size, read->size);
        EXPECT_EQ(found.fingerprints[i]->modified, read->modified);
    }
}

// The fingerprint the walk takes from a folder's listing is the one its
// attributes give: the catalogue's text of an unchanged file stays the same.
TEST_F(DiscoveryTest, FingerprintsFromTheWalkAreThoseOfTheFilesAttributes)
{
    MakeFolder(At(L"sub"));
    const struct {
        const wchar_t *name;
        size_t size;
        uint64_t time;  // 100 ns units since 1601, with a fraction of a second
    } files[] = {
        {L"a.dll", 0, 134414728701234567ull},
        {L"sub\\b.dll", 4097, 134414728709999999ull},
        {L"sub\\c.dll", 123456, 116444736000000001ull},
        {L"given.bin", 17, 134414728700000000ull},
    };
    for (const auto &file : files) {
        ASSERT_TRUE(FixtureFiles::WriteFileBytes(At(file.name), std::string(file.size, 'x')));
        HANDLE handle = CreateFileW(At(file.name).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        FILETIME time = {static_cast<DWORD>(file.time), static_cast<DWORD>(file.time >> 32)};
        EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &time));
        CloseHandle(handle);
    }

    CDiscovery found = DiscoverModules({temp.path, At(L"given.bin")});

    ASSERT_EQ(found.modules.size(), std::size(files)) << Show(found.modules);
    ASSERT_EQ(found.fingerprints.size(), found.modules.size());
    for (const auto &file : files) {
        SCOPED_TRACE(ToUtf8(file.name));
        auto at = std::find(found.modules.begin(), found.modules.end(), At(file.name));
        ASSERT_NE(at, found.modules.end());
        const std::optional<CFingerprint> &walked = found.fingerprints[at - found.modules.begin()];
        std::optional<CFingerprint> read = ReadFingerprint(At(file.name));
        ASSERT_TRUE(walked);
        ASSERT_TRUE(read);
        EXPECT_EQ(walked->size, read->size);
        EXPECT_EQ(walked->modified, read->modified);
        EXPECT_EQ(walked->size, file.size);
        EXPECT_EQ(walked->modified, FormatUtcTime(file.time, true));
    }
}
