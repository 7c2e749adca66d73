// The report page: the entries as JSON data inside the page, read by the
// page's own script, which builds the figures, the table and the failures
// with text nodes only.
#include "host/page/page.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include <map>

#include "host/base/error.h"
#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/page/escape.h"
#include "host/text/utf8.h"

namespace ScanHost {

// The page's script and style sheet (page.js and page.css beside this file,
// compiled in by the build as texts), each with the Base64 of its SHA-256
// digest.
extern const char kPageScript[], kPageScriptDigest[];
extern const char kPageStyle[], kPageStyleDigest[];

namespace {

using Json = nlohmann::ordered_json;

// How the table filters a column: not at all, by a text its values contain,
// or by one of the values it holds.
enum class EFilter { None, Text, Choice };

// A column of the table: its key in the rows' data, its heading, its filter,
// whether the figures chart it, and its value in the row of a plug-in (or,
// with no plug-in, of a module that holds none).
struct CColumn {
    const char *key;
    const char *title;
    EFilter filter;
    bool charted;
    std::string (*value)(const CModuleEntry &module, const CPluginEntry *plugin);
};

// A VST 2 category number in words; empty when the plug-in gave none.
std::string CategoryText(int32_t category)
{
    static const char *const kNames[] = {"unknown",    "effect",          "instrument",  "analysis",
                                         "mastering",  "spatial",         "room effect", "surround effect",
                                         "restoration", "offline",        "shell",       "generator"};
    if (category < 0)
        return std::string();
    if (static_cast<size_t>(category) < sizeof kNames / sizeof *kNames)
        return kNames[category];
    return std::to_string(category);
}

std::string FileName(const CModuleEntry &module)
{
    return ToUtf8(NameOf(FromUtf8(module.path)));
}

// What a plug-in is, in its format's terms: VST 2's category, VST 3's
// sub-categories, CLAP's features.
std::string PluginCategory(const CPluginEntry &plugin)
{
    auto joined = [](const std::vector<std::string> &texts, const char *separator) {
        std::string text;
        for (const std::string &each : texts)
            text += (text.empty() ? "" : separator) + each;
        return text;
    };
    switch (plugin.format) {
    case EFormat::Vst3: return joined(plugin.subCategories, "|");
    case EFormat::Clap: return joined(plugin.features, ", ");
    case EFormat::Vst2: break;
    }
    return CategoryText(plugin.category);
}

// The table's columns, in order. A field of the entries becomes a column,
// with its filter and its chart, by one entry here.
const CColumn kColumns[] = {
    {"name", "Name", EFilter::Text, false,
     [](const CModuleEntry &module, const CPluginEntry *plugin) { return plugin ? plugin->name : FileName(module); }},
    {"vendor", "Vendor", EFilter::Text, false,
     [](const CModuleEntry &, const CPluginEntry *plugin) { return plugin ? plugin->vendor : std::string(); }},
    {"category", "Category", EFilter::Choice, false,
     [](const CModuleEntry &, const CPluginEntry *plugin) {
         return plugin && !plugin->outcome ? PluginCategory(*plugin) : std::string();
     }},
    {"format", "Format", EFilter::Choice, true,
     [](const CModuleEntry &module, const CPluginEntry *plugin) {
         return std::string(FormatName(plugin ? plugin->format : module.format));
     }},
    {"platform", "Platform", EFilter::Choice, true,
     [](const CModuleEntry &, const CPluginEntry *plugin) { return plugin ? plugin->platform : std::string(); }},
    {"outcome", "Outcome", EFilter::Choice, true,
     [](const CModuleEntry &module, const CPluginEntry *plugin) {
         return std::string(OutcomeName(plugin && plugin->outcome ? *plugin->outcome : module.outcome));
     }},
    {"version", "Version", EFilter::None, false,
     [](const CModuleEntry &module, const CPluginEntry *plugin) { return plugin ? plugin->version : module.version; }},
    {"id", "Id", EFilter::None, false,
     [](const CModuleEntry &, const CPluginEntry *plugin) { return plugin ? plugin->id : std::string(); }},
    {"file", "File", EFilter::Text, false,
     [](const CModuleEntry &module, const CPluginEntry *) { return FileName(module); }},
};

const char *FilterName(EFilter filter)
{
    return filter == EFilter::Text ? "text" : filter == EFilter::Choice ? "choice" : "none";
}

Json Columns()
{
    Json columns = Json::array();
    for (const CColumn &column : kColumns)
        columns.push_back(
            {{"key", column.key}, {"title", column.title}, {"filter", FilterName(column.filter)}, {"chart", column.charted}});
    return columns;
}

Json Row(const CModuleEntry &module, const CPluginEntry *plugin)
{
    Json values = Json::object();
    for (const CColumn &column : kColumns)
        values[column.key] = column.value(module, plugin);
    const EOutcome outcome = plugin && plugin->outcome ? *plugin->outcome : module.outcome;
    return {{"values", values}, {"plugin", plugin != nullptr}, {"failure", IsFailure(outcome)}, {"path", module.path}};
}

// A failed module or plug-in: what failed, its outcome and message (which
// gives an exit code), and the details that apply, each as a label and a
// text.
Json Failure(const CModuleEntry &module, const CPluginEntry *plugin)
{
    const CFailure &failure = plugin ? plugin->failure : module.failure;
    Json details = Json::array();
    auto add = [&](const char *label, const std::string &text) {
        if (!text.empty())
            details.push_back(Json::array({label, text}));
    };
    add("stage", failure.stage);
    add("exception", failure.exception);
    add("fault in", failure.faultModule);
    add("dump", failure.dump);
    if (!plugin)
        for (const CMissingDependency &missing : module.missing)
            add("missing", missing.name + ", wanted by " + missing.wantedBy);
    return {{"outcome", OutcomeName(plugin ? *plugin->outcome : module.outcome)},
            {"module", module.path},
            {"plugin", plugin ? plugin->name + " (" + plugin->id + ")" : std::string()},
            {"message", plugin ? plugin->message : module.message},
            {"details", details}};
}

Json PageData(const std::vector<CModuleEntry> &modules, const CReportPageSource &source)
{
    Json rows = Json::array(), failures = Json::array();
    std::map<std::string, size_t> outcomes;
    for (const CModuleEntry &module : modules) {
        ++outcomes[OutcomeName(module.outcome)];
        if (IsFailure(module.outcome))
            failures.push_back(Failure(module, nullptr));
        if (module.plugins.empty())
            rows.push_back(Row(module, nullptr));
        for (const CPluginEntry &plugin : module.plugins) {
            rows.push_back(Row(module, &plugin));
            if (plugin.outcome && IsFailure(*plugin.outcome))
                failures.push_back(Failure(module, &plugin));
        }
    }
    Json moduleOutcomes = Json::object();
    for (const auto &outcome : outcomes)
        moduleOutcomes[outcome.first] = outcome.second;
    return {{"catalogue", source.catalogue}, {"made", source.made},       {"modules", modules.size()},
            {"moduleOutcomes", moduleOutcomes}, {"columns", Columns()}, {"rows", rows},
            {"failures", failures}};
}

// The page's policy: nothing loaded from anywhere, and no script or style
// but the page's own, named by their digests.
std::string ContentSecurityPolicy()
{
    return std::string("default-src 'none'; script-src 'sha256-") + kPageScriptDigest + "'; style-src 'sha256-" +
           kPageStyleDigest + "'; base-uri 'none'; form-action 'none'";
}

}  // namespace

std::string ReportPage(const std::vector<CModuleEntry> &modules, const CReportPageSource &source)
{
    const std::string data = PageData(modules, source).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + HtmlText(ContentSecurityPolicy()) + "\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>Plug-ins: " + HtmlText(ToUtf8(NameOf(FromUtf8(source.catalogue)))) + "</title>\n";
    page += std::string("<style>") + kPageStyle + "</style>\n</head>\n<body>\n";
    page += "<header>\n<h1>Plug-ins</h1>\n<p class=\"source\">Catalogue <span class=\"path\">" +
            HtmlText(source.catalogue) + "</span>, " + HtmlText(source.made) + "</p>\n</header>\n";
    page += "<noscript><p>The figures, the table and the failures are drawn by the page's script: allow it to "
            "see them.</p></noscript>\n";
    page += "<main>\n<section id=\"figures\" aria-label=\"Figures\"></section>\n"
            "<section id=\"plugins\">\n<h2>Every plug-in</h2>\n<div id=\"filters\"></div>\n<p id=\"shown\"></p>\n"
            "<table id=\"plugin-table\"><thead></thead><tbody></tbody></table>\n</section>\n"
            "<section id=\"failures\">\n<h2>Failures</h2>\n<ol id=\"failure-list\"></ol>\n</section>\n</main>\n";
    page += "<script type=\"application/json\" id=\"page-data\">" + JsonForScript(data) + "</script>\n";
    page += std::string("<script>") + kPageScript + "</script>\n</body>\n</html>\n";
    return page;
}

bool WriteReportPage(const std::wstring &path, const std::string &page, std::string *error)
{
    const std::wstring target = ExtendedPath(FullPath(path));
    const std::wstring temporary = target + L".tmp";
    auto failed = [&](uint32_t code) {
        DeleteFileW(temporary.c_str());
        *error = FailureText("the report " + ToUtf8(path) + " cannot be written", code);
        return false;
    };
    {
        CHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
        if (!file)
            return failed(GetLastError());
        DWORD written = 0;
        if (!WriteFile(file.Get(), page.data(), static_cast<DWORD>(page.size()), &written, nullptr) ||
            written != page.size())
            return failed(GetLastError());
    }
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return failed(GetLastError());
    return true;
}

}  // namespace ScanHost
