// The catalogue: the document's layout and keys, the strict reader, the plan
// of an incremental scan, and the file on disk (atomic replace, the lock held
// by another process, a bad catalogue moved aside, fingerprints).
#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "host/base/clock.h"
#include "host/base/fingerprint.h"
#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/catalogue/document.h"
#include "host/catalogue/plan.h"
#include "host/catalogue/store.h"
#include "host/text/utf8.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/piped_child.h"

namespace ScanHost {

bool operator==(const CFailure &a, const CFailure &b)
{
    return std::tie(a.stage, a.exitCode, a.dump, a.exception, a.faultModule) ==
           std::tie(b.stage, b.exitCode, b.dump, b.exception, b.faultModule);
}

bool operator==(const CDialog &a, const CDialog &b)
{
    return std::tie(a.title, a.text) == std::tie(b.title, b.text);
}

bool operator==(const CMissingDependency &a, const CMissingDependency &b)
{
    return std::tie(a.name, a.wantedBy) == std::tie(b.name, b.wantedBy);
}

bool operator==(const CPluginEntry &a, const CPluginEntry &b)
{
    return std::tie(a.id, a.name, a.vendor, a.product, a.version, a.numInputs, a.numOutputs, a.wantsMidi,
                    a.sendsMidi, a.audio64, a.category, a.synthEdit, a.platform, a.shellId, a.outcome, a.message,
                    a.failure, a.dialogs) ==
           std::tie(b.id, b.name, b.vendor, b.product, b.version, b.numInputs, b.numOutputs, b.wantsMidi,
                    b.sendsMidi, b.audio64, b.category, b.synthEdit, b.platform, b.shellId, b.outcome, b.message,
                    b.failure, b.dialogs);
}

bool operator==(const CModuleEntry &a, const CModuleEntry &b)
{
    return std::tie(a.path, a.size, a.modified, a.scanned, a.outcome, a.message, a.failure, a.version, a.missing,
                    a.dialogs, a.plugins) == std::tie(b.path, b.size, b.modified, b.scanned, b.outcome, b.message,
                                                      b.failure, b.version, b.missing, b.dialogs, b.plugins);
}

void PrintTo(const CModuleEntry &module, std::ostream *out)
{
    *out << CatalogueText({module});
}

}  // namespace ScanHost

using namespace ScanHost;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

CFailure Failure(const char *stage, std::optional<uint32_t> exitCode, const char *dump)
{
    CFailure failure;
    failure.stage = stage;
    failure.exitCode = exitCode;
    failure.dump = dump;
    return failure;
}

CModuleEntry Module(const char *path, EOutcome outcome, const char *message, CFailure failure = {})
{
    CModuleEntry module;
    module.path = path;
    module.size = 123456;
    module.modified = "2026-12-11T14:27:50.1234567Z";
    module.scanned = "2026-12-11T14:28:03Z";
    module.outcome = outcome;
    module.message = message;
    module.failure = failure;
    return module;
}

// Every field with a value other than its default somewhere, every outcome,
// texts that need escapes, in no particular order.
std::vector<CModuleEntry> SampleModules()
{
    CModuleEntry plain = Module("C:\\Plug-ins\\Alder Delay.dll", EOutcome::Ok, "1 plug-in");
    CPluginEntry effect;
    effect.id = "416C6472";
    effect.name = "Alder Delay";
    effect.vendor = "Quarry Audio";
    effect.product = "Alder";
    effect.version = "2.1.0.5";
    effect.numInputs = 2;
    effect.numOutputs = 6;
    effect.wantsMidi = true;
    effect.sendsMidi = true;
    effect.audio64 = true;
    effect.category = 2;
    effect.synthEdit = true;
    effect.platform = "x64";
    plain.plugins.push_back(effect);

    CModuleEntry shell =
        Module("C:\\Plug-ins\\B\u00fcndel \"neu\"\\Quarry Bundle.dll", EOutcome::Ok, "3 plug-ins, 1 failed");
    shell.size = 5000000000ull;
    CPluginEntry first;
    first.id = "51420001";
    first.shellId = "51420001";
    first.name = "Bundle \u00c9t\u00e9";
    first.numInputs = INT32_MIN;
    first.numOutputs = INT32_MAX;
    first.platform = "x86";
    CPluginEntry second;
    second.id = "51420002";
    second.shellId = "51420002";
    second.name = "Bundle Crash";
    second.platform = "x86";
    second.outcome = EOutcome::Crash;
    second.message = "crashed\tin the entry point\n\"really\" \\ so";
    second.failure = Failure("entry point", 9, "C:\\Dumps\\RavoZazora-x86-1.dmp");
    second.failure.exception = "access violation writing 0x00000000";
    second.failure.faultModule = "Quarry Bundle.dll+0x1A2B";
    CPluginEntry third;
    third.id = "5142000a";
    third.shellId = "5142000A";
    third.name = "Bundle Three";
    third.platform = "x86";
    third.message = "a note without an outcome";
    third.dialogs = {{"Trial", "Bundle Three is a trial version\nBuy it now"}};
    shell.plugins = {first, second, third};

    CModuleEntry nagging = Module("C:\\Plug-ins\\Nag.dll", EOutcome::Ok, "1 plug-in");
    nagging.plugins.push_back(effect);
    nagging.dialogs = {{"Demo", "Please register"}, {"", ""}};
    CModuleEntry missing = Module("C:\\Plug-ins\\Needs.dll", EOutcome::MissingDependency,
                                  "needs absent.dll (not found), wanted by bridge.dll");
    missing.missing = {{"absent.dll", "bridge.dll"}, {"MSVCP140.dll", "Needs.dll"}};
    CModuleEntry dependency = Module("C:\\Plug-ins\\Helper.dll", EOutcome::NotAPlugin,
                                     "Entry point not found, not a VST plugin");
    dependency.version = "2.1.0.5";

    return {
        Module("C:\\Plug-ins\\Hang.dll", EOutcome::Hang, "no answer for 30 s", Failure("loading", {}, "")),
        shell,
        Module("C:\\Plug-ins\\Crash.dll", EOutcome::Crash, "crashed", Failure("close", 0xC0000409u, "C:\\d.dmp")),
        Module("C:\\Plug-ins\\Dialog.dll", EOutcome::Dialog, "\"Licence\": Please register", Failure("entry point", {}, "")),
        Module("C:\\Plug-ins\\Exit.dll", EOutcome::Exit, "ended the server", Failure("shell enumeration", 0u, "")),
        plain,
        Module("C:\\Plug-ins\\Missing.dll", EOutcome::LoadError, "err=126: The specified module could not be found."),
        Module("C:\\Plug-ins\\Not.dll", EOutcome::NotAPlugin, "no entry point"),
        Module("C:\\Plug-ins\\Unloading.dll", EOutcome::Crash, "crashed", Failure("unloading", 9u, "")),
        nagging,
        missing,
        dependency,
        // As clients before version 3 wrote it.
        Module("C:\\Plug-ins\\x64\\Wide.dll", EOutcome::NotX86, "a module for x64, not x86"),
        Module("C:\\Plug-ins\\x64\\Wing ARM64.dll", EOutcome::UnsupportedMachine,
               "a module for ARM64, which no scan server loads"),
    };
}

std::vector<CModuleEntry> InPathOrder(std::vector<CModuleEntry> modules)
{
    std::sort(modules.begin(), modules.end(), [](const CModuleEntry &a, const CModuleEntry &b) {
        return PathLess(FromUtf8(a.path), FromUtf8(b.path));
    });
    return modules;
}

std::vector<std::string> Keys(const OrderedJson &object)
{
    std::vector<std::string> keys;
    for (auto item = object.begin(); item != object.end(); ++item)
        keys.push_back(item.key());
    return keys;
}

bool Exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// ---------------------------------------------------------------- the document

TEST(CatalogueDocument, EveryFieldComesBackAsItWasWritten)
{
    std::vector<CModuleEntry> modules = SampleModules();
    std::string text = CatalogueText(modules);

    std::vector<CModuleEntry> read;
    std::string reason;
    ASSERT_EQ(ParseCatalogue(text, &read, &reason), ECatalogueRead::Read) << reason;
    EXPECT_EQ(read, InPathOrder(modules));
}

TEST(CatalogueDocument, IsIndentedJsonWithTheReportsKeyNames)
{
    std::string text = CatalogueText(SampleModules());
    OrderedJson document = OrderedJson::parse(text);
    EXPECT_EQ(text, document.dump(2) + "\n");

    EXPECT_EQ(Keys(document), (std::vector<std::string>{"format", "version", "modules"}));
    EXPECT_EQ(document["format"], "quenmoor-catalogue");
    EXPECT_EQ(document["version"], 3);
    std::vector<std::string> paths;
    for (const OrderedJson &module : document["modules"])
        paths.push_back(module["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "C:\\Plug-ins\\Alder Delay.dll", "C:\\Plug-ins\\B\u00fcndel \"neu\"\\Quarry Bundle.dll",
                         "C:\\Plug-ins\\Crash.dll", "C:\\Plug-ins\\Dialog.dll", "C:\\Plug-ins\\Exit.dll",
                         "C:\\Plug-ins\\Hang.dll", "C:\\Plug-ins\\Helper.dll", "C:\\Plug-ins\\Missing.dll",
                         "C:\\Plug-ins\\Nag.dll", "C:\\Plug-ins\\Needs.dll", "C:\\Plug-ins\\Not.dll",
                         "C:\\Plug-ins\\Unloading.dll", "C:\\Plug-ins\\x64\\Wide.dll",
                         "C:\\Plug-ins\\x64\\Wing ARM64.dll"}));

    const OrderedJson &plain = document["modules"][0];
    EXPECT_EQ(Keys(plain),
              (std::vector<std::string>{"path", "size", "modified", "scanned", "outcome", "message", "plugins"}));
    EXPECT_EQ(Keys(plain["plugins"][0]),
              (std::vector<std::string>{"id", "name", "vendor", "product", "version", "numInputs", "numOutputs",
                                        "wantsMidi", "sendsMidi", "audio64", "category", "synthEdit", "platform"}));
    EXPECT_EQ(plain["plugins"][0]["platform"], "x64");
    const OrderedJson &shell = document["modules"][1];
    EXPECT_TRUE(shell["size"].is_number_unsigned());
    EXPECT_EQ(shell["size"], 5000000000ull);
    EXPECT_EQ(Keys(shell["plugins"][1]),
              (std::vector<std::string>{"id", "name", "vendor", "product", "version", "numInputs", "numOutputs",
                                        "wantsMidi", "sendsMidi", "audio64", "category", "synthEdit", "platform",
                                        "shellId", "outcome", "message", "stage", "exitCode", "dump", "exception",
                                        "faultModule"}));
    EXPECT_EQ(shell["plugins"][1]["outcome"], "crash");
    EXPECT_EQ(shell["plugins"][2]["dialogs"][0]["title"], "Trial");
    const OrderedJson &crash = document["modules"][2];
    EXPECT_EQ(Keys(crash), (std::vector<std::string>{"path", "size", "modified", "scanned", "outcome", "message",
                                                     "stage", "exitCode", "dump"}));
    EXPECT_EQ(crash["exitCode"], 0xC0000409u);
    EXPECT_EQ(document["modules"][10]["outcome"], "not-a-plugin");

    const OrderedJson &helper = document["modules"][6];
    EXPECT_EQ(Keys(helper), (std::vector<std::string>{"path", "size", "modified", "scanned", "outcome", "message",
                                                      "version"}));
    const OrderedJson &nag = document["modules"][8];
    EXPECT_EQ(Keys(nag), (std::vector<std::string>{"path", "size", "modified", "scanned", "outcome", "message",
                                                   "dialogs", "plugins"}));
    EXPECT_EQ(nag["dialogs"][0], (OrderedJson{{"title", "Demo"}, {"text", "Please register"}}));
    const OrderedJson &needs = document["modules"][9];
    EXPECT_EQ(needs["outcome"], "missing-dependency");
    EXPECT_EQ(Keys(needs), (std::vector<std::string>{"path", "size", "modified", "scanned", "outcome", "message",
                                                     "missing"}));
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
    std::vector<CModuleEntry> read;
    std::string reason;
    ASSERT_EQ(ParseCatalogue(text, &read, &reason), ECatalogueRead::Read) << reason;
    EXPECT_EQ(read, std::vector<CModuleEntry>{
                        Module("C:\\Plug-ins\\Crash.dll", EOutcome::Crash, "crashed", Failure("close", 9u, ""))});
    // Written again, it is a catalogue of this client's version.
    EXPECT_EQ(Json::parse(CatalogueText(read))["version"], 3);
}

TEST(CatalogueDocument, AVersion2CatalogueIsReadWithItsPluginsOnTheX86Server)
{
    // As version 2 clients wrote it: plug-in entries without a platform,
    // since the 32-bit server scanned them all, and not-x86 for 64-bit
    // modules.
    Json document = Json::parse(CatalogueText(SampleModules()));
    document["version"] = 2;
    for (Json &module : document["modules"])
        if (module.contains("plugins"))
            for (Json &plugin : module["plugins"])
                plugin.erase("platform");
    std::vector<CModuleEntry> read;
    std::string reason;
    ASSERT_EQ(ParseCatalogue(document.dump(2), &read, &reason), ECatalogueRead::Read) << reason;
    std::vector<CModuleEntry> expected = InPathOrder(SampleModules());
    for (CModuleEntry &module : expected)
        for (CPluginEntry &plugin : module.plugins)
            plugin.platform = "x86";
    EXPECT_EQ(read, expected);
    EXPECT_EQ(read[12].outcome, EOutcome::NotX86);
}

TEST(CatalogueDocument, EmptyCatalogue)
{
    std::string text = CatalogueText({});
    EXPECT_EQ(text, "{\n  \"format\": \"quenmoor-catalogue\",\n  \"version\": 3,\n  \"modules\": []\n}\n");
    std::vector<CModuleEntry> read;
    std::string reason;
    EXPECT_EQ(ParseCatalogue(text, &read, &reason), ECatalogueRead::Read) << reason;
    EXPECT_TRUE(read.empty());
}

TEST(CatalogueDocument, KeysItDoesNotKnowAreIgnored)
{
    Json document = Json::parse(CatalogueText(SampleModules()));
    document["written by"] = "a later client";
    document["modules"][0]["colour"] = "green";
    document["modules"][1]["plugins"][0]["future"] = {1, 2, 3};

    std::vector<CModuleEntry> read;
    std::string reason;
    ASSERT_EQ(ParseCatalogue(document.dump(), &read, &reason), ECatalogueRead::Read) << reason;
    EXPECT_EQ(read, InPathOrder(SampleModules()));
}

TEST(CatalogueDocument, ReaderRejectsWhatIsNotACatalogueWithTheReason)
{
    const std::string good = CatalogueText(SampleModules());
    // modules[0] is the plain module, modules[1] the shell, modules[2] a crash.
    struct {
        const char *what;
        std::function<void(Json &)> change;  // applied to the good document
        const char *raw;                      // the whole text instead, when set
        ECatalogueRead result;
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
        {"newer version", [](Json &d) { d["version"] = 4; }, nullptr, ECatalogueRead::Newer, "version 4 is newer"},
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
    for (const auto &c : cases) {
        std::string text;
        if (c.raw) {
            text = c.raw;
        } else {
            Json document = Json::parse(good);
            c.change(document);
            text = document.dump(2);
        }
        std::vector<CModuleEntry> read = {CModuleEntry()};
        std::string reason;
        EXPECT_EQ(ParseCatalogue(text, &read, &reason), c.result) << c.what;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
        EXPECT_TRUE(read.empty()) << c.what;
    }

    // Cut anywhere, the document is not JSON.
    for (size_t length : {good.size() / 3, good.size() / 2, good.size() - 2}) {
        std::vector<CModuleEntry> read;
        std::string reason;
        EXPECT_EQ(ParseCatalogue(good.substr(0, length), &read, &reason), ECatalogueRead::Unreadable) << length;
        EXPECT_NE(reason.find("not JSON"), std::string::npos) << reason;
    }
}

// ---------------------------------------------------------------- the plan

TEST(ScanPlan, KeepsUnchangedModulesAndScansTheRest)
{
    const char *const t1 = "2026-12-11T14:27:50.1234567Z";
    const char *const t2 = "2026-12-11T14:27:50.1234568Z";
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
        const char *modified;  // no fingerprint when null
    };
    using Paths = std::vector<std::string>;
    struct {
        const char *what;
        std::vector<COld> entries;
        std::vector<CFound> found;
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
    const std::vector<std::wstring> given = {L"C:\\Plug", L"C:\\Single.dll", L"E:\\", L"\\\\server\\share"};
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
        CModuleEntry found = Module("C:\\Plug\\found.dll", EOutcome::Ok, "");
        found.size = 1;
        found.modified = t1;
        std::vector<std::string> asked;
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
    CScanPlan plan = PlanScan({entry}, {{FromUtf8(entry.path), CFingerprint{entry.size, entry.modified}}}, {},
                              [](const std::string &) { return true; }, CPlanScope());
    ASSERT_EQ(plan.kept.size(), 1u);
    EXPECT_EQ(plan.kept[0], entry);
}

TEST(ScanPlan, FileExistsSaysNotFoundOnlyForMissingFiles)
{
    FixtureFiles::CTempFolder temp;
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(temp / L"here.dll", "x"));
    EXPECT_TRUE(FileExists(ToUtf8(temp / L"here.dll")));
    EXPECT_FALSE(FileExists(ToUtf8(temp / L"gone.dll")));
    EXPECT_FALSE(FileExists(ToUtf8(temp / L"no folder\\gone.dll")));
}

// ---------------------------------------------------------------- fingerprints

TEST(CatalogueTimes, FingerprintIsSizeAndLastWriteTimeEvenOfAFileHeldOpen)
{
    FixtureFiles::CTempFolder temp;
    const std::wstring path = temp / L"m\u00f6dule.dll";
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, std::string(1234, 'x')));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint64_t when = 134414728700000000ull + 1234567;
    FILETIME time = {static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &time));

    // Held open with no sharing, the file's attributes can still be read.
    std::optional<CFingerprint> fingerprint = ReadFingerprint(path);
    CloseHandle(file);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->size, 1234u);
    EXPECT_EQ(fingerprint->modified, "2026-12-11T14:27:50.1234567Z");
    EXPECT_FALSE(ReadFingerprint(temp / L"gone.dll"));
}

// ---------------------------------------------------------------- the file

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

class CatalogueFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(temp.path.empty()); }

    // The catalogue's entries as a host reads them while a scan runs: the
    // document, and over it the journal's whole lines when its first line
    // names that document. Each entry is read as a document of one module.
    std::vector<CModuleEntry> OnDisk(const std::wstring &path)
    {
        std::string bytes, reason, journal;
        std::vector<CModuleEntry> modules;
        EXPECT_TRUE(FixtureFiles::ReadFileBytes(path, &bytes));
        EXPECT_EQ(ParseCatalogue(bytes, &modules, &reason), ECatalogueRead::Read) << reason;
        if (!FixtureFiles::ReadFileBytes(path + L".journal", &journal))
            return modules;
        auto find = [&](const std::string &path) {
            return std::find_if(modules.begin(), modules.end(), [&](const CModuleEntry &module) {
                return PathsEqual(FromUtf8(module.path), FromUtf8(path));
            });
        };
        for (size_t at = 0, end; (end = journal.find('\n', at)) != std::string::npos; at = end + 1) {
            Json line = Json::parse(journal.substr(at, end - at));
            if (at == 0) {
                EXPECT_EQ(line["format"], "quenmoor-catalogue-journal");
                if (line["document"] != DocumentDigest(bytes))
                    break;
            } else if (line.contains("remove")) {
                auto found = find(line["remove"]);
                if (found != modules.end())
                    modules.erase(found);
            } else {
                std::vector<CModuleEntry> one;
                EXPECT_EQ(ParseCatalogue(Json{{"format", "quenmoor-catalogue"}, {"version", 3},
                                              {"modules", {line["put"]}}}.dump(),
                                         &one, &reason),
                          ECatalogueRead::Read)
                    << reason;
                auto found = find(one.at(0).path);
                if (found != modules.end())
                    *found = one[0];
                else
                    modules.push_back(one[0]);
            }
        }
        return InPathOrder(modules);
    }

    // A file's size in bytes; 0 when there is none.
    static uint64_t FileSize(const std::wstring &path)
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
            return 0;
        return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }

    FixtureFiles::CTempFolder temp;
    std::string warning, error;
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
    const std::string newer = "{\"format\": \"quenmoor-catalogue\", \"version\": 4, \"modules\": {}}";
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, newer));
    CCatalogue catalogue;
    EXPECT_FALSE(catalogue.Open(path, &warning, &error));
    EXPECT_NE(error.find("was written by a newer client: catalogue version 4"), std::string::npos) << error;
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

// ---------------------------------------------------------------- the journal

namespace {

// What a client ended before it folded leaves: a document of the sample
// modules, and a journal of one change of each kind over it.
struct CLeftBehind {
    std::string document, journal;
    std::vector<CModuleEntry> modules;  // the catalogue the two make
};

CLeftBehind LeaveBehind(const std::wstring &folder)
{
    CLeftBehind left;
    const std::wstring path = folder + L"\\source.json";
    std::string warning, error;
    CCatalogue catalogue;
    EXPECT_TRUE(catalogue.Open(path, &warning, &error)) << error;
    EXPECT_TRUE(catalogue.Update(SampleModules(), &error)) << error;
    EXPECT_TRUE(catalogue.Write(&error)) << error;
    CModuleEntry replaced = SampleModules()[0];
    replaced.path = "c:\\plug-ins\\HANG.DLL";
    replaced.outcome = EOutcome::Ok;
    EXPECT_TRUE(catalogue.Update(Module("C:\\Plug-ins\\Added.dll", EOutcome::Ok, "1 plug-in"), &error)) << error;
    EXPECT_TRUE(catalogue.Update(replaced, &error)) << error;
    EXPECT_TRUE(catalogue.Remove({"C:\\PLUG-INS\\crash.dll"}, &error)) << error;
    EXPECT_TRUE(FixtureFiles::ReadFileBytes(path, &left.document));
    EXPECT_TRUE(FixtureFiles::ReadFileBytes(path + L".journal", &left.journal));
    left.modules = catalogue.Modules();
    return left;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

}  // namespace

TEST_F(CatalogueFile, ChangesInTheJournalAreReadAsTheyWereMadeAndTheDocumentStaysWhole)
{
    CLeftBehind left = LeaveBehind(temp.path);
    // The document is as the fold left it; the changes are in the journal.
    EXPECT_EQ(left.document, CatalogueText(SampleModules()));
    std::vector<std::string> lines = Lines(left.journal);
    ASSERT_EQ(lines.size(), 4u) << left.journal;
    EXPECT_EQ(Json::parse(lines[0]), (Json{{"format", "quenmoor-catalogue-journal"},
                                           {"version", 3},
                                           {"document", DocumentDigest(left.document)}}));
    EXPECT_EQ(Json::parse(lines[1])["put"]["path"], "C:\\Plug-ins\\Added.dll");
    EXPECT_EQ(Json::parse(lines[2])["put"]["path"], "c:\\plug-ins\\HANG.DLL");
    EXPECT_EQ(Json::parse(lines[3]), (Json{{"remove", "C:\\PLUG-INS\\crash.dll"}}));
    EXPECT_EQ(left.modules.size(), SampleModules().size());

    const std::wstring path = temp / L"catalogue.json";
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, left.document));
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(path + L".journal", left.journal));
    EXPECT_EQ(OnDisk(path), left.modules);
    {
        CCatalogue reopened;
        ASSERT_TRUE(reopened.Open(path, &warning, &error)) << error;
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
    ASSERT_TRUE(FixtureFiles::ReadFileBytes(path, &bytes));
    EXPECT_EQ(bytes, CatalogueText(left.modules));
    EXPECT_FALSE(Exists(path + L".journal"));
}

TEST_F(CatalogueFile, AJournalCutShortOrLeftOverOrUnreadableIsHandledAsItsCaseSays)
{
    const CLeftBehind left = LeaveBehind(temp.path);
    const std::vector<std::string> lines = Lines(left.journal);
    const std::string header = lines[0] + "\n";
    const std::string changes = left.journal.substr(header.size());
    const std::string half = lines[1].substr(0, lines[1].size() / 2);
    std::vector<CModuleEntry> documentOnly;
    ASSERT_EQ(ParseCatalogue(left.document, &documentOnly, &error), ECatalogueRead::Read);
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
         "{\"format\": \"quenmoor-catalogue-journal\", \"version\": 4, \"document\": \"" +
             DocumentDigest(left.document) + "\"}\n",
         EThen::Refused, "was written by a newer client: line 1: journal version 4", documentOnly},
    };
    const std::wstring path = temp / L"catalogue.json";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::wstring &name : FixtureFiles::ListFiles(temp.path)) {
            if (name.compare(0, 9, L"catalogue") == 0) {
                ASSERT_TRUE(DeleteFileW((temp / name).c_str()));
            }
        }
        ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, left.document));
        ASSERT_TRUE(FixtureFiles::WriteFileBytes(path + L".journal", c.journal));
        CCatalogue catalogue;
        if (c.then == EThen::Refused) {
            EXPECT_FALSE(catalogue.Open(path, &warning, &error));
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            std::string kept;
            ASSERT_TRUE(FixtureFiles::ReadFileBytes(path + L".journal", &kept));
            EXPECT_EQ(kept, c.journal);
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
        for (const std::wstring &name : FixtureFiles::ListFiles(temp.path))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, L".bad") == 0)
                aside = name;
        if (c.then == EThen::MovedAside) {
            // "catalogue.json.journal.2026-12-11T14-27-50Z.bad"
            ASSERT_EQ(aside.compare(0, 23, L"catalogue.json.journal."), 0) << ToUtf8(aside);
            EXPECT_EQ(aside.size(), 23u + 20u + 4u) << ToUtf8(aside);
            EXPECT_NE(warning.find("could not be read ("), std::string::npos) << warning;
            EXPECT_NE(warning.find("moved to \"" + ToUtf8(temp / aside) + "\""), std::string::npos) << warning;
            std::string kept;
            ASSERT_TRUE(FixtureFiles::ReadFileBytes(temp / aside, &kept));
            EXPECT_EQ(kept, c.journal);
        } else {
            EXPECT_EQ(aside, L"");
        }
        // Whatever the journal held, the next change goes in after what was read.
        CModuleEntry later = Module("C:\\Plug-ins\\Later.dll", EOutcome::Ok, "1 plug-in");
        ASSERT_TRUE(catalogue.Update(later, &error)) << error;
        std::vector<CModuleEntry> expected = c.modules;
        expected.push_back(later);
        expected = InPathOrder(expected);
        EXPECT_EQ(OnDisk(path), expected);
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
        CHandle file(CreateFileW((path + L".journal").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD done = 0;
        DeviceIoControl(file.Get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &done, nullptr);
        LARGE_INTEGER size;
        size.QuadPart = static_cast<LONGLONG>(kLargestCatalogue + 1);
        ASSERT_TRUE(file && SetFilePointerEx(file.Get(), size, nullptr, FILE_BEGIN) && SetEndOfFile(file.Get()));
    }
    CCatalogue catalogue;
    ASSERT_TRUE(catalogue.Open(path, &warning, &error)) << error;
    EXPECT_EQ(catalogue.Modules(), InPathOrder(SampleModules()));
    EXPECT_NE(warning.find("journal \"" + ToUtf8(path) + ".journal\" could not be read (it is larger than 1 GiB"),
              std::string::npos)
        << warning;
    EXPECT_FALSE(Exists(path + L".journal"));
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
    const std::wstring path = temp / L"catalogue.json";
    CCatalogue catalogue;
    ASSERT_TRUE(catalogue.Open(path, &warning, &error)) << error;
    std::vector<CModuleEntry> modules;
    size_t folds = 0;
    uint64_t lastDocument = 0;
    for (int i = 0; i < 64; ++i) {
        std::string name = "C:\\Plug-ins\\Module " + std::to_string(i) + ".dll";
        modules.push_back(Module(name.c_str(), EOutcome::Ok, "1 plug-in"));
        ASSERT_TRUE(catalogue.Update(modules.back(), &error)) << error;
        uint64_t document = FileSize(path);
        uint64_t journal = FileSize(path + L".journal");
        EXPECT_LE(journal, document) << "after update " << i;
        folds += document != lastDocument;
        lastDocument = document;
        EXPECT_EQ(OnDisk(path), InPathOrder(modules)) << "after update " << i;
    }
    EXPECT_GE(folds, 3u);
    EXPECT_LE(folds, 12u);
}
