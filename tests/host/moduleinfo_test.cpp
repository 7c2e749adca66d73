// The moduleinfo.json reader: the JSON5 forms the file may take, the files
// it refuses, one read from a bundle, and the warnings where it and the
// loaded module differ.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/preflight/moduleinfo.h"
#include "tests/fixtures/fixture_files.h"

using namespace ScanHost;

namespace {

// The classes the fixture moduleinfo texts are built from, three in all: each begins with a class
// line giving its id and then its category, followed by its name and, for the first two only, a
// version.
const char kConfig[] = "class=6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6C Audio Module Class\nname=Strings\nversion=2.1\n"
                       "class=6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6D Audio Module Class\nname=Ensemble\nversion=2.1\n"
                       "class=6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6E Component Controller Class\nname=Controller\n";

// A VST3 entry with only the id, name and version set, which are the values the comparison
// warnings below quote.
CPluginEntry Plugin(const std::string &id, const std::string &name, const std::string &version)
{
    CPluginEntry plugin;
    plugin.format = EFormat::Vst3;
    plugin.id = id;
    plugin.name = name;
    plugin.version = version;
    return plugin;
}

}  // namespace

TEST(ModuleInfo, CommentsAndTrailingCommasAreRead)
{
    // Commas, brackets, braces and quotes sit inside strings and comments, and both classes end
    // with a trailing comma, so the two classes come back only if the reader skips strings and
    // comments whole instead of counting the marks in them.
    const std::string text = "/* a block, with \"quotes\", and ] */\n{\n  // a line, }\n"
                             "  \"Name\": \"a, ] text\",\n  \"Classes\": [\n"
                             "    {\"CID\": \"AB\", \"Category\": \"Audio Module Class\", \"Name\": \"x,}\",},\n"
                             "    {\"CID\": \"CD\", \"Name\": \"y\", /* last */ }, // trailing\n  ],\n}\n";
    std::vector<CModuleInfoClass> classes;
    std::string why;
    ASSERT_TRUE(ParseModuleInfo(text, &classes, &why)) << why;
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].cid, "AB");
    // The name keeps its comma and brace, so the string's contents were taken as they stand.
    EXPECT_EQ(classes[0].name, "x,}");
    EXPECT_EQ(classes[0].category, "Audio Module Class");
    EXPECT_EQ(classes[1].name, "y");
}

// Each reason is looked for as a part of why, not as the whole text; the cut-off fixture and a
// top-level list both fail as not an object, and forty lists nested inside the object go past the
// reader's depth limit.
TEST(ModuleInfo, FilesThatAreNoneAreRefusedWithTheReason)
{
    struct {
        const char *what;
        std::string text;
        const char *reason;
    } cases[] = {
        {"cut off", FixtureFiles::ModuleInfoText(kConfig, FixtureFiles::EModuleInfo::Broken), "not a JSON object"},
        {"too deep", "{\"Classes\": [], \"x\": " + std::string(40, '[') + std::string(40, ']') + "}", "nested deeper"},
        {"no classes", "{\"Name\": \"x\"}", "no list of \"Classes\""},
        {"a class without its id", "{\"Classes\": [{\"Name\": \"x\"}]}", "without its \"CID\""},
        {"a list", "[]", "not a JSON object"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CModuleInfoClass> classes;
        std::string why;
        EXPECT_FALSE(ParseModuleInfo(c.text, &classes, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

// The same bundle gives each of the three results in turn: Absent before any file is written, Read
// once the fixture is, and Broken once the file at the path below holds more than
// kLargestModuleInfo bytes, even though that JSON, an object with an empty Classes list, would
// otherwise be accepted.
TEST(ModuleInfo, ABundlesFileIsReadAndItsSizeBounded)
{
    FixtureFiles::CTempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::wstring bundle = folder / L"Strings.vst3";
    std::vector<CModuleInfoClass> classes;
    std::string why;
    EXPECT_EQ(ReadModuleInfo(bundle, &classes, &why), EModuleInfoRead::Absent);
    ASSERT_TRUE(FixtureFiles::WriteModuleInfo(bundle, kConfig, FixtureFiles::EModuleInfo::Right));
    ASSERT_EQ(ReadModuleInfo(bundle, &classes, &why), EModuleInfoRead::Read) << why;
    // All three classes of kConfig come back, the controller class with them.
    EXPECT_EQ(classes.size(), 3u);
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(bundle + L"\\Contents\\Resources\\moduleinfo.json",
                                             "{\"Classes\": [], \"x\": \"" +
                                                 std::string(kLargestModuleInfo, 'x') + "\"}"));
    EXPECT_EQ(ReadModuleInfo(bundle, &classes, &why), EModuleInfoRead::Broken);
    EXPECT_NE(why.find("larger than"), std::string::npos) << why;
}

TEST(ModuleInfo, EachDifferenceFromTheLoadedModuleIsAWarning)
{
    std::vector<CModuleInfoClass> classes;
    std::string why;
    ASSERT_TRUE(
        ParseModuleInfo(FixtureFiles::ModuleInfoText(kConfig, FixtureFiles::EModuleInfo::Right), &classes, &why))
        << why;
    const std::vector<CPluginEntry> loaded = {Plugin("6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6C", "Strings", "2.1"),
                                              Plugin("6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6D", "Ensemble", "2.1")};
    EXPECT_TRUE(CompareModuleInfo(classes, loaded).empty());

    ASSERT_TRUE(
        ParseModuleInfo(FixtureFiles::ModuleInfoText(kConfig, FixtureFiles::EModuleInfo::Lying), &classes, &why))
        << why;
    // The added third class is absent from the file, which brings the "does not list" warning.
    std::vector<CPluginEntry> three = loaded;
    three.push_back(Plugin("6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6F", "Third", "2.1"));
    // The warnings are compared as a whole list, so their order counts: the name and then the
    // version for a listed class, then a class the module has that the file lacks, then a class
    // the file lists that the module lacks.
    const std::vector<std::string> expected = {
        std::string("moduleinfo.json names the class 6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6C \"") +
            FixtureFiles::kLyingName + "\", the module \"Strings\"",
        std::string("moduleinfo.json gives the class 6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6C version \"") +
            FixtureFiles::kLyingVersion + "\", the module \"2.1\"",
        "moduleinfo.json does not list the class 6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6F (\"Third\") the module has",
        std::string("moduleinfo.json lists the class ") + FixtureFiles::kLyingExtraCid + " (\"" +
            FixtureFiles::kLyingName + "\"), which the module does not have",
    };
    EXPECT_EQ(CompareModuleInfo(classes, three), expected);
}
