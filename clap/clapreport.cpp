// The CLAP module report: the common members, the entry (when the module
// has one) and one object per plug-in.
#include "clap/clapinfo.h"

#include "protocol/protocol.h"
#include "report/modulereport.h"

namespace {

void ReportPlugin(CReportWriter &report, const CClapPluginInfo &plugin)
{
    report.BeginObject(nullptr);
    report.Text(Protocol::kReportClapId, plugin.id);
    report.Text(Protocol::kReportClapName, plugin.name);
    report.Text(Protocol::kReportClapVendor, plugin.vendor);
    report.Text(Protocol::kReportClapUrl, plugin.url);
    report.Text(Protocol::kReportClapManualUrl, plugin.manualUrl);
    report.Text(Protocol::kReportClapSupportUrl, plugin.supportUrl);
    report.Text(Protocol::kReportClapPluginVersion, plugin.version);
    report.Text(Protocol::kReportClapDescription, plugin.description);
    report.BeginList(Protocol::kReportClapFeatures);
    for (int i = 0; i < plugin.features.GetCount(); ++i)
        report.Text(nullptr, *plugin.features.GetAt(i));
    report.EndList();
    report.Text(Protocol::kReportError, plugin.outcome.error);
    report.Text(Protocol::kReportFailure, plugin.outcome.failure);
    if (plugin.created) {
        report.Number(Protocol::kReportClapNumInputs, plugin.numInputs);
        report.Number(Protocol::kReportClapNumOutputs, plugin.numOutputs);
        report.Bool(Protocol::kReportClapWantsMidi, plugin.wantsMidi);
        report.Bool(Protocol::kReportClapSendsMidi, plugin.sendsMidi);
        report.Bool(Protocol::kReportClapAudioPorts, plugin.audioPorts);
        report.Bool(Protocol::kReportClapNotePorts, plugin.notePorts);
    }
    report.EndObject();
}

}  // namespace

void ReportClapModule(const CClapModuleInfo &info)
{
    CReportWriter report;
    BeginModuleReport(report, Protocol::kFormatClap, info.outcome);
    if (info.hasEntry) {
        report.BeginObject(Protocol::kReportClapEntry);
        report.Text(Protocol::kReportClapVersion,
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
