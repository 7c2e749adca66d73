// The catalogue's document: its layout and keys, every field read back as it
// was written, the catalogues of earlier versions, and the strict reader that
// rejects what is not a catalogue with the reason.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "host/catalogue/document.h"
#include "tests/support/catalogue_entries.h"

using namespace ScanHost;
using namespace CatalogueSupport;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// ordered_json keeps keys in the order they were written, so this list shows the document's key
// order. Plain json would return them sorted.
std::vector<std::string> Keys(const OrderedJson &object)
{
    std::vector<std::string> keys;
    for (auto item = object.begin(); item != object.end(); ++item)
        keys.push_back(item.key());
    return keys;
}

}  // namespace

// ---------------------------------------------------------------- the document

TEST(CatalogueDocument, EveryFieldComesBackAsItWasWritten)
{
    // The samples cover each outcome and each optional field, so one round trip checks every
    // field.
    std::vector<CModuleEntry> modules = SampleModules();
    std::string text = CatalogueText(modules);

    std::vector<CModuleEntry> read;
    std::string reason;
    ASSERT_EQ(ParseCatalogue(text, &read, &reason), ECatalogueRead::Read) << reason;
    // The catalogue holds modules in path order, so the read list is compared with the samples put
    // into that order, not with the order they were written in.
    EXPECT_EQ(read, InPathOrder(modules));
}

TEST(CatalogueDocument, IsIndentedJsonWithTheReportsKeyNames)
{
    std::string text = CatalogueText(SampleModules());
    OrderedJson document = OrderedJson::parse(text);
    // The writer's text equals a two-space dump of its own parse plus a final newline, which fixes
    // both the indent and the key order.
    EXPECT_EQ(text, document.dump(2) + "\n");

    EXPECT_EQ(Keys(document), (std::vector<std::string>{"format", "version", "modules"}));
    EXPECT_EQ(document["format"], "quenmoor-catalogue");
    // Whatever version a catalogue was read from, 4 is the version written.
    EXPECT_EQ(document["version"], 4);
    std::vector<std::string> paths;
    // The order is by path without regard to case. "Bündel" falls between "Alder" and "Crash", and
    // "x64\Wide" falls between "Unloading" and "Zephyr".
    for (const OrderedJson &module : document["modules"])
        paths.push_back(module["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "C:\\Plug-ins\\Alder Delay.dll", "C:\\Plug-ins\\B\u00fcndel \"neu\"\\Quarry Bundle.dll",
                         "C:\\Plug-ins\\Crash.dll", "C:\\Plug-ins\\Dialog.dll", "C:\\Plug-ins\\Exit.dll",
                         "C:\\Plug-ins\\Hang.dll", "C:\\Plug-ins\\Helper.dll", "C:\\Plug-ins\\Missing.dll",
                         "C:\\Plug-ins\\Nag.dll", "C:\\Plug-ins\\Needs.dll", "C:\\Plug-ins\\Not.dll",
                         "C:\\Plug-ins\\Unloading.dll", "C:\\Plug-ins\\x64\\Wide.dll",
                         "C:\\Plug-ins\\x64\\Wing ARM64.dll", "C:\\Plug-ins\\Zephyr.clap",
                         "C:\\Plug-ins\\Zither.vst3\\Contents\\x86_64-win\\Zither.vst3"}));

    // The indexes below follow that path order: 0 plain, 1 shell, 2 crash, 6 helper, 8 nag, 9
    // needs, 10 not a plug-in, 12 and 13 the two x64-folder modules.
    const OrderedJson &plain = document["modules"][0];
    EXPECT_EQ(Keys(plain),
              (std::vector<std::string>{"path", "format", "size", "modified", "scanned", "outcome", "message", "plugins"}));
    EXPECT_EQ(Keys(plain["plugins"][0]),
              (std::vector<std::string>{"format", "id", "name", "vendor", "product", "version", "numInputs", "numOutputs",
                                        "wantsMidi", "sendsMidi", "audio64", "category", "synthEdit", "platform"}));
    EXPECT_EQ(plain["plugins"][0]["platform"], "x64");
    const OrderedJson &shell = document["modules"][1];
    // A size of 5000000000 is beyond 32 bits and must stay an unsigned whole number, not become a
    // float.
    EXPECT_TRUE(shell["size"].is_number_unsigned());
    EXPECT_EQ(shell["size"], 5000000000ull);
    // A plug-in's failure keys follow platform and appear only when set, as the first plug-in's
    // shorter key list shows.
    EXPECT_EQ(Keys(shell["plugins"][1]),
              (std::vector<std::string>{"format", "id", "name", "vendor", "product", "version", "numInputs", "numOutputs",
                                        "wantsMidi", "sendsMidi", "audio64", "category", "synthEdit", "platform",
                                        "shellId", "outcome", "message", "stage", "exitCode", "dump", "exception",
                                        "faultModule"}));
    EXPECT_EQ(shell["plugins"][1]["outcome"], "crash");
    EXPECT_EQ(shell["plugins"][2]["dialogs"][0]["title"], "Trial");
    const OrderedJson &crash = document["modules"][2];
    // A crashed module carries stage, exitCode and dump after message, and has no plugins key at
    // all.
    EXPECT_EQ(Keys(crash), (std::vector<std::string>{"path", "format", "size", "modified", "scanned", "outcome", "message",
                                                     "stage", "exitCode", "dump"}));
    // The exit code is written as an unsigned 32-bit number, never as a negative one.
    EXPECT_EQ(crash["exitCode"], 0xC0000409u);
    EXPECT_EQ(document["modules"][10]["outcome"], "not-a-plugin");

    // Only the helper carries a module-level version, placed after message.
    const OrderedJson &helper = document["modules"][6];
    EXPECT_EQ(Keys(helper), (std::vector<std::string>{"path", "format", "size", "modified", "scanned", "outcome", "message",
                                                      "version"}));
    // A module's dialogs come before its plugins.
    const OrderedJson &nag = document["modules"][8];
    EXPECT_EQ(Keys(nag), (std::vector<std::string>{"path", "format", "size", "modified", "scanned", "outcome", "message",
                                                   "dialogs", "plugins"}));
    EXPECT_EQ(nag["dialogs"][0], (OrderedJson{{"title", "Demo"}, {"text", "Please register"}}));
    const OrderedJson &needs = document["modules"][9];
    EXPECT_EQ(needs["outcome"], "missing-dependency");
    EXPECT_EQ(Keys(needs), (std::vector<std::string>{"path", "format", "size", "modified", "scanned", "outcome", "message",
                                                     "missing"}));
    // Each missing dependency names the absent module and the module that wanted it.
    EXPECT_EQ(needs["missing"][0], (OrderedJson{{"name", "absent.dll"}, {"wantedBy", "bridge.dll"}}));
    EXPECT_EQ(document["modules"][12]["outcome"], "not-x86");
    EXPECT_EQ(document["modules"][13]["outcome"], "unsupported-machine");
}

TEST(CatalogueDocument, AVersion1CatalogueIsRead)
{
    // As the first clients wrote it: no key that version 2 added.
    const std::string text =
        "{\n  \"format\": \"quenmoor-catalogue\",\n  \"version\": 1,\n  \"modules\": [\n"
        "    {\"path\": \"C:\\\\Plug-ins\\\\Crash.dll\", \"size\": 123456,"
        " \"modified\": \"2026-12-11T14:27:50.1234567Z\", \"scanned\": \"2026-12-11T14:28:03Z\","
        " \"outcome\": \"crash\", \"message\": \"crashed\", \"stage\": \"close\", \"exitCode\": 9}\n  ]\n}\n";
    // Keys a version 1 catalogue lacks are filled with their defaults, so the entry equals one
    // built with only path, outcome, message and failure.
    std::vector<CModuleEntry> read;
    std::string reason;
    ASSERT_EQ(ParseCatalogue(text, &read, &reason), ECatalogueRead::Read) << reason;
    EXPECT_EQ(read, std::vector<CModuleEntry>{
                        Module("C:\\Plug-ins\\Crash.dll", EOutcome::Crash, "crashed", Failure("close", 9u, ""))});
    // Written again, it is a catalogue of this client's version.
    EXPECT_EQ(Json::parse(CatalogueText(read))["version"], 4);
}

TEST(CatalogueDocument, AVersion2CatalogueIsReadWithItsPluginsOnTheX86Server)
{
    // As version 2 clients wrote it: plug-in entries without a platform,
    // since the 32-bit server scanned them all, and not-x86 for 64-bit
    // modules.
    Json document = Json::parse(CatalogueText(SampleModules()));
    // The version is lowered and each platform key dropped, which together produce what a version
    // 2 client wrote.
    document["version"] = 2;
    for (Json &module : document["modules"])
        if (module.contains("plugins"))
            for (Json &plugin : module["plugins"])
                plugin.erase("platform");
    std::vector<CModuleEntry> read;
    std::string reason;
    ASSERT_EQ(ParseCatalogue(document.dump(2), &read, &reason), ECatalogueRead::Read) << reason;
    // For version 2, a plug-in with no platform is read as x86. In version 4, a missing platform
    // is an error, as a case in the reader test below shows.
    std::vector<CModuleEntry> expected = InPathOrder(SampleModules());
    for (CModuleEntry &module : expected)
        for (CPluginEntry &plugin : module.plugins)
            plugin.platform = "x86";
    EXPECT_EQ(read, expected);
    // Entry 12 lies under the x64 folder, and its not-x86 outcome is kept as written.
    EXPECT_EQ(read[12].outcome, EOutcome::NotX86);
}

TEST(CatalogueDocument, EmptyCatalogue)
{
    std::string text = CatalogueText({});
    // With no modules, the list is written as [] on one line.
    EXPECT_EQ(text, "{\n  \"format\": \"quenmoor-catalogue\",\n  \"version\": 4,\n  \"modules\": []\n}\n");
    std::vector<CModuleEntry> read;
    std::string reason;
    EXPECT_EQ(ParseCatalogue(text, &read, &reason), ECatalogueRead::Read) << reason;
    EXPECT_TRUE(read.empty());
}

TEST(CatalogueDocument, KeysItDoesNotKnowAreIgnored)
{
    // Unknown keys are added at the top, in a module and in a plug-in, to show that the reader
    // skips them at every level.
    Json document = Json::parse(CatalogueText(SampleModules()));
    document["written by"] = "a later client";
    document["modules"][0]["colour"] = "green";
    document["modules"][1]["plugins"][0]["future"] = {1, 2, 3};

    std::vector<CModuleEntry> read;
    std::string reason;
    // dump() without an indent shows that the reader does not depend on the writer's layout.
    ASSERT_EQ(ParseCatalogue(document.dump(), &read, &reason), ECatalogueRead::Read) << reason;
    EXPECT_EQ(read, InPathOrder(SampleModules()));
}

TEST(CatalogueDocument, ReaderRejectsWhatIsNotACatalogueWithTheReason)
{
    // Each case below either changes a parse of this good text or replaces the text outright.
    const std::string good = CatalogueText(SampleModules());
    // modules[0] is the plain module, modules[1] the shell, modules[2] a crash.
    struct {
        // This names the case in failure messages only.
        const char *what;
        std::function<void(Json &)> change;  // applied to the good document
        const char *raw;                      // the whole text instead, when set
        ECatalogueRead result;
        // A reason names where in the document the fault lies, such as modules[0].plugins[0].id.
        // Each case checks only a part of it.
        const char *reason;  // a part of the reason
    } const cases[] = {
        {"empty file", nullptr, "", ECatalogueRead::Unreadable, "not JSON"},
        {"garbage", nullptr, "\x7f" "ELF\x01\x01", ECatalogueRead::Unreadable, "not JSON"},
        {"a list", nullptr, "[1, 2]", ECatalogueRead::Unreadable, "not a catalogue"},
        {"no format", [](Json &d) { d.erase("format"); }, nullptr, ECatalogueRead::Unreadable, "no \"format\""},
        {"another format", [](Json &d) { d["format"] = "other-catalogue"; }, nullptr, ECatalogueRead::Unreadable,
         "the format is \"other-catalogue\""},
        {"format a number", [](Json &d) { d["format"] = 1; }, nullptr, ECatalogueRead::Unreadable, "the format is 1"},
        {"format a list", [](Json &d) { d["format"] = Json::array({Json::array({"quenmoor-catalogue"})}); }, nullptr,
         ECatalogueRead::Unreadable, "the format is a list, not \"quenmoor-catalogue\""},
        {"format a long text", [](Json &d) { d["format"] = std::string(100, 'q'); }, nullptr,
         ECatalogueRead::Unreadable, "the format is a text of 100 bytes, not"},
        {"newer version", [](Json &d) { d["version"] = 5; }, nullptr, ECatalogueRead::Newer, "version 5 is newer"},
        {"version 0", [](Json &d) { d["version"] = 0; }, nullptr, ECatalogueRead::Unreadable, "version: 0"},
        {"version a text", [](Json &d) { d["version"] = "1"; }, nullptr, ECatalogueRead::Unreadable,
         "version: expected a whole number, found string"},
        {"no version", [](Json &d) { d.erase("version"); }, nullptr, ECatalogueRead::Unreadable, "no \"version\""},
        {"no modules", [](Json &d) { d.erase("modules"); }, nullptr, ECatalogueRead::Unreadable, "no \"modules\""},
        {"modules an object", [](Json &d) { d["modules"] = Json::object(); }, nullptr, ECatalogueRead::Unreadable,
         "modules: expected a list, found object"},
        {"module a text", [](Json &d) { d["modules"][0] = "x"; }, nullptr, ECatalogueRead::Unreadable,
         "modules[0]: expected an object, found string"},
        {"no path", [](Json &d) { d["modules"][0].erase("path"); }, nullptr, ECatalogueRead::Unreadable,
         "modules[0]: no \"path\""},
        {"empty path", [](Json &d) { d["modules"][0]["path"] = ""; }, nullptr, ECatalogueRead::Unreadable,
         "modules[0].path: empty"},
        {"path a number", [](Json &d) { d["modules"][0]["path"] = 7; }, nullptr, ECatalogueRead::Unreadable,
         "modules[0].path: expected a text, found number"},
        {"negative size", [](Json &d) { d["modules"][0]["size"] = -1; }, nullptr, ECatalogueRead::Unreadable,
         "modules[0].size: -1 is out of range"},
        {"fractional size", [](Json &d) { d["modules"][0]["size"] = 1.5; }, nullptr, ECatalogueRead::Unreadable,
         "modules[0].size: expected a whole number"},
        {"size a text", [](Json &d) { d["modules"][0]["size"] = "12"; }, nullptr, ECatalogueRead::Unreadable,
         "modules[0].size: expected a whole number, found string"},
        {"no modified", [](Json &d) { d["modules"][0].erase("modified"); }, nullptr, ECatalogueRead::Unreadable,
         "modules[0]: no \"modified\""},
        {"scanned null", [](Json &d) { d["modules"][0]["scanned"] = nullptr; }, nullptr, ECatalogueRead::Unreadable,
         "modules[0].scanned: expected a text, found null"},
        {"unknown outcome", [](Json &d) { d["modules"][0]["outcome"] = "fine"; }, nullptr,
         ECatalogueRead::Unreadable, "modules[0].outcome: \"fine\" is not an outcome"},
        {"no message", [](Json &d) { d["modules"][0].erase("message"); }, nullptr, ECatalogueRead::Unreadable,
         "modules[0]: no \"message\""},
        {"stage a number", [](Json &d) { d["modules"][2]["stage"] = 3; }, nullptr, ECatalogueRead::Unreadable,
         "modules[2].stage: expected a text"},
        {"negative exit code", [](Json &d) { d["modules"][2]["exitCode"] = -1; }, nullptr,
         ECatalogueRead::Unreadable, "modules[2].exitCode: -1 is out of range"},
        {"exit code beyond 32 bits", [](Json &d) { d["modules"][2]["exitCode"] = 4294967296ull; }, nullptr,
         ECatalogueRead::Unreadable, "modules[2].exitCode: 4294967296 is out of range"},
        {"plugins an object", [](Json &d) { d["modules"][0]["plugins"] = Json::object(); }, nullptr,
         ECatalogueRead::Unreadable, "modules[0].plugins: expected a list"},
        {"short id", [](Json &d) { d["modules"][0]["plugins"][0]["id"] = "416C647"; }, nullptr,
         ECatalogueRead::Unreadable, "modules[0].plugins[0].id: \"416C647\" is not eight hexadecimal digits"},
        {"id a number", [](Json &d) { d["modules"][0]["plugins"][0]["id"] = 1097622642; }, nullptr,
         ECatalogueRead::Unreadable, "modules[0].plugins[0].id: expected a text"},
        {"no vendor", [](Json &d) { d["modules"][0]["plugins"][0].erase("vendor"); }, nullptr,
         ECatalogueRead::Unreadable, "modules[0].plugins[0]: no \"vendor\""},
        {"no platform", [](Json &d) { d["modules"][1]["plugins"][2].erase("platform"); }, nullptr,
         ECatalogueRead::Unreadable, "modules[1].plugins[2]: no \"platform\""},
        {"platform a number", [](Json &d) { d["modules"][0]["plugins"][0]["platform"] = 64; }, nullptr,
         ECatalogueRead::Unreadable, "modules[0].plugins[0].platform: expected a text, found number"},
        {"inputs beyond 32 bits", [](Json &d) { d["modules"][0]["plugins"][0]["numInputs"] = 2147483648ll; },
         nullptr, ECatalogueRead::Unreadable, "modules[0].plugins[0].numInputs: 2147483648 is out of range"},
        {"outputs below 32 bits", [](Json &d) { d["modules"][0]["plugins"][0]["numOutputs"] = -2147483649ll; },
         nullptr, ECatalogueRead::Unreadable, "modules[0].plugins[0].numOutputs: -2147483649 is out of range"},
        {"midi a number", [](Json &d) { d["modules"][0]["plugins"][0]["wantsMidi"] = 1; }, nullptr,
         ECatalogueRead::Unreadable, "modules[0].plugins[0].wantsMidi: expected true or false, found number"},
        {"category a text", [](Json &d) { d["modules"][0]["plugins"][0]["category"] = "2"; }, nullptr,
         ECatalogueRead::Unreadable, "modules[0].plugins[0].category: expected a whole number"},
        {"shell id not hexadecimal", [](Json &d) { d["modules"][1]["plugins"][0]["shellId"] = "5142000G"; },
         nullptr, ECatalogueRead::Unreadable, "modules[1].plugins[0].shellId: \"5142000G\""},
        {"plug-in outcome unknown", [](Json &d) { d["modules"][1]["plugins"][1]["outcome"] = "Crash"; }, nullptr,
         ECatalogueRead::Unreadable, "modules[1].plugins[1].outcome: \"Crash\" is not an outcome"},
        {"plug-in dump a list", [](Json &d) { d["modules"][1]["plugins"][1]["dump"] = Json::array(); }, nullptr,
         ECatalogueRead::Unreadable, "modules[1].plugins[1].dump: expected a text, found array"},
        {"exception a number", [](Json &d) { d["modules"][1]["plugins"][1]["exception"] = 5; }, nullptr,
         ECatalogueRead::Unreadable, "modules[1].plugins[1].exception: expected a text, found number"},
        {"dialogs an object", [](Json &d) { d["modules"][8]["dialogs"] = Json::object(); }, nullptr,
         ECatalogueRead::Unreadable, "modules[8].dialogs: expected a list, found object"},
        {"dialog a text", [](Json &d) { d["modules"][8]["dialogs"][0] = "Demo"; }, nullptr,
         ECatalogueRead::Unreadable, "modules[8].dialogs[0]: expected an object, found string"},
        {"dialog without text", [](Json &d) { d["modules"][8]["dialogs"][1].erase("text"); }, nullptr,
         ECatalogueRead::Unreadable, "modules[8].dialogs[1]: no \"text\""},
        {"missing without wantedBy", [](Json &d) { d["modules"][9]["missing"][1].erase("wantedBy"); }, nullptr,
         ECatalogueRead::Unreadable, "modules[9].missing[1]: no \"wantedBy\""},
        {"module version a number", [](Json &d) { d["modules"][6]["version"] = 2; }, nullptr,
         ECatalogueRead::Unreadable, "modules[6].version: expected a text, found number"},
        {"one path twice", [](Json &d) { d["modules"][2]["path"] = "c:\\plug-ins\\ALDER DELAY.DLL"; }, nullptr,
         ECatalogueRead::Unreadable, "two entries for"},
    };
    // Cases that trip range limits use the first value past each edge. numInputs 2147483648 is one
    // above the largest 32-bit signed number, and numOutputs -2147483649 is one below the
    // smallest. exitCode 4294967296 is one above the largest unsigned one.
    for (const auto &c : cases) {
        std::string text;
        // Raw text covers input that cannot be reached by changing a parsed document: empty, not
        // JSON, or not an object.
        if (c.raw) {
            text = c.raw;
        } else {
            Json document = Json::parse(good);
            c.change(document);
            text = document.dump(2);
        }
        // read starts with one entry, so the check below shows that a rejected document leaves the
        // caller's list empty, not partly filled.
        std::vector<CModuleEntry> read = {CModuleEntry()};
        std::string reason;
        // A version above 4 gives Newer rather than Unreadable, while version 0 is Unreadable.
        EXPECT_EQ(ParseCatalogue(text, &read, &reason), c.result) << c.what;
        // Duplicate paths are found by path comparison without regard to case: "c:\plug-ins\ALDER
        // DELAY.DLL" matches entry 0's path.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
        EXPECT_TRUE(read.empty()) << c.what;
    }

    // Cut anywhere, the document is not JSON.
    for (size_t length : {good.size() / 3, good.size() / 2, good.size() - 2}) {
        // The cuts fall at a third, at half, and two bytes short of the end. The last drops the
        // closing brace and newline, so even a nearly whole document fails as JSON.
        std::vector<CModuleEntry> read;
        std::string reason;
        EXPECT_EQ(ParseCatalogue(good.substr(0, length), &read, &reason), ECatalogueRead::Unreadable) << length;
        EXPECT_NE(reason.find("not JSON"), std::string::npos) << reason;
    }
}
