// The closing table and the words it is made of.
#include "host/cli/summary.h"

#include <cstdio>
#include <iterator>
#include <map>

#include "host/model/platform.h"
#include "host/text/printable.h"
#include "host/text/utf8.h"

namespace ScanHost::Cli {

namespace {

std::string Pad(const std::string &text, size_t width)
{
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The closing table's column of outcome names: the longest and a space.
const size_t kOutcomeWidth = sizeof "unsupported-machine";

// One line of the closing table for a failed module or plug-in.
std::string FailureLine(const CPathForm &paths, const std::string &outcome, const std::string &what,
                        const std::string &message, const CFailure &failure)
{
    std::string line = "  " + Pad(outcome, kOutcomeWidth) + what + ": " + PrintableText(message);
    if (!failure.dump.empty())
        line += "; dump " + paths.Shown(failure.dump);
    return line + "\n";
}

// One line of the closing list of dialogs: the module or plug-in and the
// titles of the windows closed while it was scanned.
std::string DialogsLine(const std::string &what, const std::vector<CDialog> &dialogs)
{
    std::string line = "  " + what + ":";
    for (size_t i = 0; i < dialogs.size(); ++i)
        line += (i == 0 ? " \"" : ", \"") + PrintableText(dialogs[i].title) + "\"";
    return line + "\n";
}

}  // namespace

std::string Count(size_t count, const std::string &noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string Named(const CPathForm &paths, const CModuleEntry &module, const CPluginEntry *plugin)
{
    return paths.Shown(module.path) + (plugin ? PrintableText(">" + plugin->id + " (" + plugin->name + ")") : "");
}

void PrintSummary(COutput &out, const CPathForm &paths, const CCatalogueScanResult &result, double seconds,
                  const std::vector<std::wstring> *standardFolders)
{
    std::map<std::string, size_t> counts;
    std::map<std::string, size_t> platforms;  // plug-ins by the platform that scanned them
    size_t formats[std::size(kFormats)] = {};  // plug-ins by format
    size_t plugins = 0;
    std::string failures, dialogs, skipped;
    for (const CModuleEntry &module : result.modules) {
        ++counts[OutcomeName(module.outcome)];
        if (module.outcome == EOutcome::Skipped)
            skipped += "  " + Named(paths, module) + "\n";
        if (!module.dialogs.empty())
            dialogs += DialogsLine(Named(paths, module), module.dialogs);
        if (IsFailure(module.outcome))
            failures +=
                FailureLine(paths, OutcomeName(module.outcome), Named(paths, module), module.message, module.failure);
        for (const CPluginEntry &plugin : module.plugins) {
            if (!plugin.dialogs.empty())
                dialogs += DialogsLine(Named(paths, module, &plugin), plugin.dialogs);
            if (!plugin.outcome) {
                ++plugins;
                ++platforms[plugin.platform];
                ++formats[static_cast<size_t>(plugin.format)];
                continue;
            }
            if (IsFailure(*plugin.outcome))
                failures += FailureLine(paths, OutcomeName(*plugin.outcome), Named(paths, module, &plugin),
                                        plugin.message, plugin.failure);
        }
    }
    char time[32];
    snprintf(time, sizeof time, "%.1f s", seconds);
    // "8 plug-ins: 5 x86, 3 x64"
    std::string byPlatform;
    for (const auto &platform : platforms)
        byPlatform += (byPlatform.empty() ? ": " : ", ") + std::to_string(platform.second) + " " + platform.first;
    out.Print("\n");
    if (standardFolders && standardFolders->empty())
        out.Print("Standard folders: none of them exists here\n");
    if (standardFolders && !standardFolders->empty()) {
        out.Print("Standard folders scanned:\n");
        for (const std::wstring &folder : *standardFolders)
            out.Print("  " + paths.Shown(ToUtf8(folder)) + "\n");
    }
    // "(4 scanned by a server and 2 decided from their files in 3.1 s, 7 unchanged)"
    out.Print(Count(result.modules.size(), "module") + ", " + Count(plugins, "plug-in") + byPlatform + " (" +
              std::to_string(result.scanned - result.fromFiles) + " scanned by a server and " +
              std::to_string(result.fromFiles) + " decided from their files in " + time + ", " +
              std::to_string(result.kept) + " unchanged" +
              (result.excluded ? ", " + std::to_string(result.excluded) + " excluded" : std::string()) + ")\n");
    // "Plug-ins by format: 6 vst2, 2 vst3, 2 clap"
    std::string byFormat;
    for (EFormat format : kFormats)
        if (size_t count = formats[static_cast<size_t>(format)])
            byFormat += (byFormat.empty() ? "" : ", ") + std::to_string(count) + " " + FormatName(format);
    if (!byFormat.empty())
        out.Print("Plug-ins by format: " + byFormat + "\n");
    static const EOutcome kOrder[] = {EOutcome::Ok,        EOutcome::NotAPlugin, EOutcome::UnsupportedMachine,
                                      EOutcome::NotX86,    EOutcome::LoadError,  EOutcome::MissingDependency,
                                      EOutcome::Crash,     EOutcome::Hang,       EOutcome::Dialog,
                                      EOutcome::Exit,      EOutcome::Skipped};
    for (EOutcome outcome : kOrder) {
        auto count = counts.find(OutcomeName(outcome));
        if (count != counts.end())
            out.Print("  " + Pad(OutcomeName(outcome), kOutcomeWidth) + std::to_string(count->second) + "\n");
    }
    if (!failures.empty())
        out.Print("Failures:\n" + failures);
    if (!dialogs.empty())
        out.Print("Dialogs closed:\n" + dialogs);
    if (!skipped.empty())
        out.Print("Skipped (the catalogue keeps what it had for them):\n" + skipped);
    if (!result.unscanned.empty()) {
        out.Print("Not scanned (the catalogue keeps what it had for them):\n");
        for (const CUnscannedModules &platform : result.unscanned)
            out.Print("  " + Count(platform.paths.size(), std::string(PlatformName(platform.platform)) + " module") +
                      ": " + PrintableText(platform.reason) + "\n");
    }
}

}  // namespace ScanHost::Cli
