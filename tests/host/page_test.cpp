// The report page: its escaping for element text and attributes and for JSON
// inside a script element, each over a table of hostile texts; a whole page
// of entries whose every text is hostile, read back as the browser would find
// it; the rows, figures and failures a catalogue gives; and the file written
// whole or not at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fixtures/fixture_files.h"
#include "host/page/escape.h"
#include "host/page/page.h"

using namespace ScanHost;

namespace {

// U+2028 and U+2029, which JSON allows raw inside strings but of which the script escaping must
// leave none.
const std::string kLineSeparator = "\xE2\x80\xA8", kParagraphSeparator = "\xE2\x80\xA9";

// Texts a plug-in or a file name may carry to break out of where they stand.
const std::vector<std::string> kHostileTexts = {
    "<img src=x onerror=alert(1)>",
    "</script><script>alert(2)</script>",
    "</SCRIPT ><script>alert(3)</script>",
    "<!-- <script>",
    "\"><svg onload=alert(4)>",
    "' onmouseover='alert(5)",
    "&lt;b&gt; & &amp; &#60;",
    "line" + kLineSeparator + "paragraph" + kParagraphSeparator + "end",
    "]]><![CDATA[",
    "\\u003c \\ \" \x01",
};

// A text and its expected HtmlText output.
struct CHtmlCase {
    std::string text, escaped;
};

// Markup characters and both quotes become references, and & does even when it already starts one,
// so "&amp;" reads back as itself; UTF-8 letters and the line separator pass unchanged.
TEST(HtmlText, WritesMarkupAndQuotesAsReferences)
{
    const CHtmlCase cases[] = {
        {"", ""},
        {"Brackwater Delay", "Brackwater Delay"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"Salt & Marsh", "Salt &amp; Marsh"},
        {"&amp;", "&amp;amp;"},
        {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
        {"Gr\xC3\xBC\xC3\x9F" "e" + kLineSeparator, "Gr\xC3\xBC\xC3\x9F" "e" + kLineSeparator},
    };
    for (const CHtmlCase &c : cases)
        EXPECT_EQ(HtmlText(c.text), c.escaped) << c.text;
}

// For each hostile text the escaped JSON holds no <, >, &, U+2028 or U+2029, yet parses back to
// the same value, so those characters are written as JSON escapes rather than dropped.
TEST(JsonForScript, LeavesNothingThatEndsTheElementAndReadsBackTheSame)
{
    for (const std::string &text : kHostileTexts) {
        const nlohmann::json value = {{"name", text}, {"list", {text, 1, true}}};
        const std::string escaped = JsonForScript(value.dump());
        EXPECT_EQ(escaped.find_first_of("<>&"), std::string::npos) << escaped;
        EXPECT_EQ(escaped.find(kLineSeparator), std::string::npos) << escaped;
        EXPECT_EQ(escaped.find(kParagraphSeparator), std::string::npos) << escaped;
        EXPECT_EQ(nlohmann::json::parse(escaped), value) << escaped;
    }
}

TEST(JsonForScript, LeavesJsonWithoutThoseCharactersAsItIs)
{
    const std::string json = R"({"name":"Brackwater Delay","ids":[1,2],"x":"\u00e9\\n"})";
    EXPECT_EQ(JsonForScript(json), json);
}

CModuleEntry Module(const std::string &path, EOutcome outcome, const std::string &message)
{
    CModuleEntry module;
    module.path = path;
    module.outcome = outcome;
    module.message = message;
    return module;
}

// A plug-in entry with the given id, name, vendor, category and platform; its outcome stays unset
// unless a test sets it.
CPluginEntry Plugin(const std::string &id, const std::string &name, const std::string &vendor, int32_t category,
                    const std::string &platform)
{
    CPluginEntry plugin;
    plugin.id = id;
    plugin.name = name;
    plugin.vendor = vendor;
    plugin.category = category;
    plugin.platform = platform;
    return plugin;
}

// The page's data as its script reads it: the text of the JSON script
// element, parsed.
nlohmann::json PageData(const std::string &page)
{
    const std::string opening = "<script type=\"application/json\" id=\"page-data\">";
    const size_t begin = page.find(opening);
    if (begin == std::string::npos)
        return nullptr;
    const size_t end = page.find("</script>", begin);
    return nlohmann::json::parse(page.substr(begin + opening.size(), end - begin - opening.size()));
}

size_t Occurrences(std::string text, const std::string &what)
{
    // The copy is lowercased first so "</SCRIPT" and "</script" count alike; the next search
    // starts one character on, so overlapping matches each count.
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Every hostile text goes into a module's path and message, a working plug-in's name, vendor and
// version, and a crashed plug-in's name, vendor, message, dump and exception.
TEST(ReportPage, EveryHostileTextStaysDataAndReadsBackAsItWas)
{
    std::vector<CModuleEntry> modules;
    for (size_t i = 0; i < kHostileTexts.size(); ++i) {
        const std::string &text = kHostileTexts[i];
        CModuleEntry module = Module("C:\\Plug-ins\\" + std::to_string(i) + text + ".dll", EOutcome::Ok, text);
        module.plugins.push_back(Plugin("0000000" + std::to_string(i), text, text, 1, "x64"));
        module.plugins[0].version = text;
        CPluginEntry failed = Plugin("1000000" + std::to_string(i), text, text, 1, "x64");
        failed.outcome = EOutcome::Crash;
        failed.message = text;
        failed.failure.dump = text;
        failed.failure.exception = text;
        module.plugins.push_back(failed);
        modules.push_back(module);
    }
    // The catalogue path itself carries markup, an ampersand and a quote, and must appear as
    // references in the element text.
    const std::string catalogue = "C:\\<b>bold</b> & 'x'\\catalogue.json";
    const std::string page = ReportPage(modules, {catalogue, "2026-12-11T14:28:03Z"});

    // The page's own two scripts and nothing else; no element a text opened.
    EXPECT_EQ(Occurrences(page, "<script"), 2u);
    EXPECT_EQ(Occurrences(page, "</script"), 2u);
    // None of the tags the hostile texts open reaches the page, in any letter case.
    EXPECT_EQ(Occurrences(page, "<img"), 0u);
    EXPECT_EQ(Occurrences(page, "<svg"), 0u);
    EXPECT_EQ(Occurrences(page, "<!--"), 0u);
    EXPECT_EQ(Occurrences(page, "<b>"), 0u);
    EXPECT_NE(page.find("C:\\&lt;b&gt;bold&lt;/b&gt; &amp; &#39;x&#39;\\catalogue.json"), std::string::npos);

    const nlohmann::json data = PageData(page);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["catalogue"], catalogue);
    // Each module gives two rows, the working plug-in's at 2 * i and the crashed one's after it,
    // but only one failure, since the module's own outcome is Ok.
    ASSERT_EQ(data["rows"].size(), 2 * kHostileTexts.size());
    ASSERT_EQ(data["failures"].size(), kHostileTexts.size());
    for (size_t i = 0; i < kHostileTexts.size(); ++i) {
        const std::string &text = kHostileTexts[i];
        const nlohmann::json &row = data["rows"][2 * i];
        EXPECT_EQ(row["values"]["name"], text);
        EXPECT_EQ(row["values"]["vendor"], text);
        EXPECT_EQ(row["values"]["version"], text);
        EXPECT_EQ(row["path"], modules[i].path);
        const nlohmann::json &failure = data["failures"][i];
        EXPECT_EQ(failure["message"], text);
        EXPECT_EQ(failure["module"], modules[i].path);
        // A failure's details are label and text pairs, the exception before the dump.
        const nlohmann::json details =
            nlohmann::json::array({nlohmann::json::array({"exception", text}), nlohmann::json::array({"dump", text})});
        EXPECT_EQ(failure["details"], details);
    }
}

// Four modules: a shell whose first plug-in works and whose second hangs, a crash with no
// plug-ins, a missing dependency, and a helper that is no plug-in; a module without plug-ins gets
// one row named after its file.
TEST(ReportPage, NamesEveryPluginAndEveryModuleWithoutOneAndListsTheFailures)
{
    CModuleEntry shell = Module("C:\\Plug-ins\\Bundle.dll", EOutcome::Ok, "shell of 2 plug-ins, 1 failed");
    shell.plugins.push_back(Plugin("0000000A", "Alpha", "Alder", 2, "x86"));
    shell.plugins[0].shellId = "0000000A";
    CPluginEntry beta = Plugin("0000000B", "Beta", "", -1, "x86");
    beta.outcome = EOutcome::Hang;
    beta.message = "no answer for 30 s";
    beta.failure.stage = "entry point";
    shell.plugins.push_back(beta);
    CModuleEntry crash = Module("C:\\Plug-ins\\Sub\\Crash.dll", EOutcome::Crash, "crashed (exit code 0xC0000409)");
    crash.failure.exitCode = 0xC0000409u;
    crash.failure.stage = "loading";
    CModuleEntry missing = Module("C:\\Plug-ins\\Needs.dll", EOutcome::MissingDependency, "needs MSVCP140.dll");
    missing.missing.push_back({"MSVCP140.dll", "Needs.dll"});
    CModuleEntry helper = Module("C:\\Plug-ins\\Helper.dll", EOutcome::NotAPlugin, "no entry point");
    helper.version = "1.2";

    const nlohmann::json data = PageData(ReportPage({shell, crash, missing, helper}, {"C:\\c.json", "now"}));
    ASSERT_TRUE(data.is_object());
    // The figure counts modules, not rows, and the outcomes are counted by module under their
    // written names.
    EXPECT_EQ(data["modules"], 4);
    EXPECT_EQ(data["moduleOutcomes"],
              nlohmann::json::parse(R"({"crash": 1, "missing-dependency": 1, "not-a-plugin": 1, "ok": 1})"));

    // Each row's values by column, and whether it is a plug-in's row and a
    // failure.
    struct CRowCase {
        nlohmann::json values;
        bool plugin, failure;
    };
    // Category 2 is written as "instrument" and -1 as empty; a row counts as a failure for hang,
    // crash and missing-dependency but not for not-a-plugin. Only the listed keys of each row are
    // checked.
    const CRowCase rows[] = {
        {{{"name", "Alpha"}, {"vendor", "Alder"}, {"category", "instrument"}, {"format", "vst2"}, {"platform", "x86"},
          {"outcome", "ok"},
          {"version", ""}, {"id", "0000000A"}, {"file", "Bundle.dll"}},
         true, false},
        {{{"name", "Beta"}, {"vendor", ""}, {"category", ""}, {"platform", "x86"}, {"outcome", "hang"},
          {"version", ""}, {"id", "0000000B"}, {"file", "Bundle.dll"}},
         true, true},
        {{{"name", "Crash.dll"}, {"vendor", ""}, {"category", ""}, {"format", "vst2"}, {"platform", ""}, {"outcome", "crash"},
          {"version", ""}, {"id", ""}, {"file", "Crash.dll"}},
         false, true},
        {{{"name", "Needs.dll"}, {"vendor", ""}, {"category", ""}, {"platform", ""}, {"outcome", "missing-dependency"},
          {"version", ""}, {"id", ""}, {"file", "Needs.dll"}},
         false, true},
        {{{"name", "Helper.dll"}, {"vendor", ""}, {"category", ""}, {"platform", ""}, {"outcome", "not-a-plugin"},
          {"version", "1.2"}, {"id", ""}, {"file", "Helper.dll"}},
         false, false},
    };
    // The expected count is the number of elements in rows.
    ASSERT_EQ(data["rows"].size(), sizeof rows / sizeof *rows);
    for (size_t i = 0; i < data["rows"].size(); ++i) {
        const nlohmann::json &row = data["rows"][i];
        for (const auto &value : rows[i].values.items())
            EXPECT_EQ(row["values"][value.key()], value.value()) << "row " << i << ", " << value.key();
        EXPECT_EQ(row["plugin"], rows[i].plugin) << "row " << i;
        EXPECT_EQ(row["failure"], rows[i].failure) << "row " << i;
    }
    // Every row has a value for every column, and the figures chart the
    // platforms and the outcomes.
    std::vector<std::string> charted;
    for (const nlohmann::json &column : data["columns"]) {
        for (const nlohmann::json &row : data["rows"])
            EXPECT_TRUE(row["values"].contains(column["key"])) << column["key"];
        if (column["chart"] == true)
            charted.push_back(column["key"]);
    }
    // Platform, format and outcome must each be among the charted columns; others may be too.
    EXPECT_NE(std::find(charted.begin(), charted.end(), "platform"), charted.end());
    EXPECT_NE(std::find(charted.begin(), charted.end(), "format"), charted.end());
    EXPECT_NE(std::find(charted.begin(), charted.end(), "outcome"), charted.end());

    // One failure per failing plug-in or failing module, in catalogue order: a plug-in is named
    // with its id in parentheses, a module failure has an empty plug-in, and the shell itself and
    // the helper give none.
    const nlohmann::json failures = nlohmann::json::parse(R"json([
        {"outcome": "hang", "module": "C:\\Plug-ins\\Bundle.dll", "plugin": "Beta (0000000B)",
         "message": "no answer for 30 s", "details": [["stage", "entry point"]]},
        {"outcome": "crash", "module": "C:\\Plug-ins\\Sub\\Crash.dll", "plugin": "",
         "message": "crashed (exit code 0xC0000409)", "details": [["stage", "loading"]]},
        {"outcome": "missing-dependency", "module": "C:\\Plug-ins\\Needs.dll", "plugin": "",
         "message": "needs MSVCP140.dll", "details": [["missing", "MSVCP140.dll, wanted by Needs.dll"]]}
    ])json");
    EXPECT_EQ(data["failures"], failures);
}

// Each of the two bytes that are no UTF-8 becomes its own replacement character, and the page is
// still written.
TEST(ReportPage, TextsThatAreNoUtf8AreReplacedNotRefused)
{
    CModuleEntry module = Module("C:\\Plug-ins\\Odd.dll", EOutcome::Ok, "1 plug-in");
    module.plugins.push_back(Plugin("00000001", "Bad \xFF\xFE name", "", 1, "x64"));
    const nlohmann::json data = PageData(ReportPage({module}, {"C:\\c.json", "now"}));
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["rows"][0]["values"]["name"], "Bad \xEF\xBF\xBD\xEF\xBF\xBD name");
}

// Writing a second time replaces the whole file, and no other file is left in the folder
// afterward.
TEST(WriteReportPage, PutsThePageWholeAndLeavesNothingBeside)
{
    FixtureFiles::CTempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::wstring path = folder / L"report.html";
    std::string error;
    ASSERT_TRUE(WriteReportPage(path, "first", &error)) << error;
    ASSERT_TRUE(WriteReportPage(path, "second page", &error)) << error;
    std::string written;
    ASSERT_TRUE(FixtureFiles::ReadFileBytes(path, &written));
    EXPECT_EQ(written, "second page");
    EXPECT_EQ(FixtureFiles::ListFiles(folder.path), std::vector<std::wstring>{L"report.html"});
}

// Writing into a folder that does not exist fails with an error naming the report and the missing
// part, and creates nothing in the parent folder.
TEST(WriteReportPage, SaysWhyAPageCannotBeWritten)
{
    FixtureFiles::CTempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::string error;
    EXPECT_FALSE(WriteReportPage(folder / L"missing\\report.html", "page", &error));
    EXPECT_NE(error.find("the report "), std::string::npos) << error;
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    EXPECT_TRUE(FixtureFiles::ListFiles(folder.path).empty());
}

}  // namespace
