// The module report's writer: strict JSON a line at a time, the common
// members first, texts escaped as the VST 2 report escapes them, and the
// whole read back by a JSON parser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "protocol/protocol.h"
#include "report/modulereport.h"
#include "support/build_platform.h"
#include "support/capture.h"
#include "support/lines.h"

namespace {

// The JSON of the report lines: each ">:" line without its level.
std::string ReportText(const std::string &output)
{
    std::string json;
    for (const std::string &line : SplitLines(output)) {
        EXPECT_EQ(line.compare(0, 2, ">:"), 0) << line;
        json += line.substr(2);
    }
    return json;
}

TEST(ModuleReport, CommonMembersThenTheFormatsOwnInStrictJson)
{
    COutputCapture capture;
    {
        CReportWriter report;
        CModuleOutcome outcome;
        BeginModuleReport(report, Protocol::kFormatVst3, outcome);
        report.BeginObject("factory");
        report.Text("vendor", Simple::CWideString(L"Fixture Works"));
        report.Number("flags", 16);
        report.EndObject();
        report.BeginList("classes");
        report.BeginObject();
        report.Number("cardinality", 0x7FFFFFFF);
        report.Bool("wantsMidi", true);
        report.EndObject();
        report.BeginObject();
        report.Bool("wantsMidi", false);
        report.EndObject();
        report.EndList();
        report.BeginList("empty");
        report.EndList();
    }
    EXPECT_EQ(capture.Text(), ">:{\n"
                              ">:  \"format\": \"vst3\",\n"
                              ">:  \"platform\": \"" TEST_PLATFORM "\",\n"
                              ">:  \"error\": \"\",\n"
                              ">:  \"failure\": \"\",\n"
                              ">:  \"factory\": {\n"
                              ">:    \"vendor\": \"Fixture Works\",\n"
                              ">:    \"flags\": 16\n"
                              ">:  },\n"
                              ">:  \"classes\": [\n"
                              ">:    {\n"
                              ">:      \"cardinality\": 2147483647,\n"
                              ">:      \"wantsMidi\": true\n"
                              ">:    },\n"
                              ">:    {\n"
                              ">:      \"wantsMidi\": false\n"
                              ">:    }\n"
                              ">:  ],\n"
                              ">:  \"empty\": [\n"
                              ">:  ]\n"
                              ">:}\n");
}

TEST(ModuleReport, FailureWithSystemErrorAndEscapedTexts)
{
    COutputCapture capture;
    {
        CReportWriter report;
        CModuleOutcome outcome;
        outcome.Fail(Protocol::kFailureLoad, Simple::CWideString(L"Failed to load library, err=126"));
        outcome.hasSystemError = true;
        outcome.systemError = 126;
        BeginModuleReport(report, Protocol::kFormatClap, outcome);
        report.Text("name", Simple::CWideString(L"A \"quoted\" /slash\\ \u00e9\t\n\x14 \U0001F3B5"));
        report.Text("null", Simple::CWideString());
        report.Number("negative", -5);
        report.BeginList("texts");
        report.Text(nullptr, "Fx");
        report.Text(nullptr, "Delay");
        // Left open: the writer closes the list and the object itself.
    }
    std::string output = capture.Text();
    nlohmann::json parsed = nlohmann::json::parse(ReportText(output), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << output;
    EXPECT_EQ(parsed["format"], "clap");
    EXPECT_EQ(parsed["platform"], TEST_PLATFORM);
    EXPECT_EQ(parsed["error"], "Failed to load library, err=126");
    EXPECT_EQ(parsed["failure"], "load-failed");
    EXPECT_EQ(parsed["systemError"], 126);
    EXPECT_EQ(parsed["name"], "A \"quoted\" /slash\\ \xC3\xA9\t\n\x14 \xF0\x9F\x8E\xB5");
    EXPECT_EQ(parsed["null"], "");
    EXPECT_EQ(parsed["negative"], -5);
    EXPECT_EQ(parsed["texts"], nlohmann::json::array({"Fx", "Delay"}));
    // Escaped as JsonEscape escapes: every line ASCII.
    EXPECT_NE(output.find(">:  \"name\": \"A \\\"quoted\\\" \\/slash\\\\ \\u00e9\\t\\n\\u0014 \\ud83c\\udfb5\",\n"),
              std::string::npos)
        << output;
}

TEST(ModuleReport, NoSystemErrorWithoutOne)
{
    COutputCapture capture;
    {
        CReportWriter report;
        CModuleOutcome outcome;
        outcome.Fail(Protocol::kFailureNotAPlugin, Simple::CWideString(L"No audio module class"));
        BeginModuleReport(report, Protocol::kFormatVst3, outcome);
    }
    nlohmann::json parsed = nlohmann::json::parse(ReportText(capture.Text()), nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_FALSE(parsed.contains("systemError"));
    EXPECT_EQ(parsed["failure"], "not-a-plugin");
}

}  // namespace
