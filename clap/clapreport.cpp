// The CLAP module report: the common members, the entry (when the module
// has one) and one object per plug-in.
#include "clap/clapinfo.h"

#include "protocol/protocol.h"
#include "report/modulereport.h"

namespace {

// Writes one plug-in as an unnamed object inside the classes list. The texts come first, then its
// features as an unnamed list of texts in the order held, then the outcome and the class I/O
// members.
void ReportPlugin(CReportWriter &report, const CClapPluginInfo &plugin)
{
    report.BeginObject(nullptr);
    report.Text(Protocol::kClapId, plugin.id);
    report.Text(Protocol::kReportName, plugin.name);
    report.Text(Protocol::kReportVendor, plugin.vendor);
    report.Text(Protocol::kReportUrl, plugin.url);
    report.Text(Protocol::kClapManualUrl, plugin.manualUrl);
    report.Text(Protocol::kClapSupportUrl, plugin.supportUrl);
    report.Text(Protocol::kReportVersion, plugin.version);
    report.Text(Protocol::kClapDescription, plugin.description);
    report.BeginList(Protocol::kClapFeatures);
    for (int i = 0; i < plugin.features.GetCount(); ++i)
        report.Text(nullptr, *plugin.features.GetAt(i));
    report.EndList();
    ReportOutcome(report, plugin.outcome);
    ReportClassIo(report, plugin.io);
    // The two port flags are written only for a plug-in whose io marks it as created. For any
    // other plug-in they are left out of the object, not reported as false.
    if (plugin.io.created) {
        report.Bool(Protocol::kClapAudioPorts, plugin.audioPorts);
        report.Bool(Protocol::kClapNotePorts, plugin.notePorts);
    }
    report.EndObject();
}

}  // namespace

// Builds the whole report in a fixed order: the common members, the entry object only when the
// module has an entry, then the classes list (empty when no plug-in was read), then Finish.
void ReportClapModule(const CClapModuleInfo &info)
{
    CReportWriter report;
    BeginModuleReport(report, Protocol::kFormatClap, info.outcome);
    if (info.hasEntry) {
        report.BeginObject(Protocol::kClapEntry);
        // The three parts are joined with dots as plain unsigned numbers, so major 1, minor 2,
        // revision 0 gives "1.2.0".
        report.Text(Protocol::kClapVersion,
                    Simple::CWideString::Format(L"%u.%u.%u", info.versionMajor, info.versionMinor,
                                                info.versionRevision));
        report.EndObject();
    }
    report.BeginList(Protocol::kReportClasses);
    for (int i = 0; i < info.plugins.GetCount(); ++i)
        ReportPlugin(report, *info.plugins.GetAt(i));
    report.EndList();
    report.Finish();
}
