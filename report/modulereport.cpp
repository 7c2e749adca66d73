// The module report's lines: strict JSON written a line at a time, and the
// members every format's report opens with.
#include "report/modulereport.h"

#include "protocol/protocol.h"
#include "report/plugininfo.h"
#include "service/log.h"

void CModuleOutcome::Fail(const char *why, const Simple::CWideString &text)
{
    // failure keeps the pointer itself, and Failed reads its first character, so why must be a
    // non-null text that lives as long as the outcome; "" marks no failure.
    failure = why;
    error = text;
}

Simple::CWideString CReportWriter::Prefix(const char *name) const
{
    // Two spaces for each open level, then the quoted name and a colon: at depth 2 with name "id"
    // the prefix is four spaces followed by "id": and a space.
    Simple::CWideString prefix(L"");
    for (int i = 0; i < m_depth; ++i)
        prefix.Append(L"  ");
    if (name) {
        prefix.Append(L"\"");
        prefix.Append(Simple::Widen(name).text);
        prefix.Append(L"\": ");
    }
    return prefix;
}

void CReportWriter::Line(const Simple::CWideString &line, bool opens, bool closes)
{
    // The held-back line gets its comma only now. There is none after an opening bracket and none
    // before a closing one, so after "a": 1 a "}" writes it bare, while a following "b": 2 would
    // have written "a": 1,.
    if (m_hasPending) {
        bool comma = !m_pendingOpens && !closes;
        LogResult(comma ? L"%s,\n" : L"%s\n", m_pending.text ? m_pending.text : L"");
    }
    m_pending = line;
    m_hasPending = true;
    m_pendingOpens = opens;
}

void CReportWriter::BeginObject(const char *name)
{
    Simple::CWideString line = Prefix(name);
    line.Append(L"{");
    Line(line, true, false);
    // Only the first 32 levels record their bracket; Finish closes any deeper level as an object.
    if (m_depth < static_cast<int>(sizeof m_closers))
        m_closers[m_depth] = '}';
    ++m_depth;
}

void CReportWriter::BeginList(const char *name)
{
    Simple::CWideString line = Prefix(name);
    line.Append(L"[");
    Line(line, true, false);
    if (m_depth < static_cast<int>(sizeof m_closers))
        m_closers[m_depth] = ']';
    ++m_depth;
}

void CReportWriter::EndObject()
{
    if (m_depth == 0)
        return;
    // Depth drops before Prefix so the closing bracket is indented like the line that opened it.
    --m_depth;
    Simple::CWideString line = Prefix(nullptr);
    line.Append(L"}");
    Line(line, false, true);
}

void CReportWriter::EndList()
{
    if (m_depth == 0)
        return;
    --m_depth;
    Simple::CWideString line = Prefix(nullptr);
    line.Append(L"]");
    Line(line, false, true);
}

void CReportWriter::Text(const char *name, const Simple::CWideString &value)
{
    // An escape that ran out of memory has a null text and is written as "" between the quotes.
    Simple::CWideString escaped = JsonEscape(value);
    Simple::CWideString line = Prefix(name);
    line.Append(L"\"");
    line.Append(escaped.text ? escaped.text : L"");
    line.Append(L"\"");
    Line(line, false, false);
}

void CReportWriter::Text(const char *name, const char *ascii)
{
    Text(name, Simple::Widen(ascii ? ascii : ""));
}

void CReportWriter::Number(const char *name, long long value)
{
    Simple::CWideString line = Prefix(name);
    line.Append(Simple::CWideString::Format(L"%I64d", value).text);
    Line(line, false, false);
}

void CReportWriter::Bool(const char *name, bool value)
{
    Simple::CWideString line = Prefix(name);
    line.Append(value ? L"true" : L"false");
    Line(line, false, false);
}

void CReportWriter::Finish()
{
    // Closes innermost first, picking list or object from the recorded bracket; each close goes
    // through Line, so the member before it loses its comma.
    while (m_depth > 0) {
        if (m_depth <= static_cast<int>(sizeof m_closers) && m_closers[m_depth - 1] == ']')
            EndList();
        else
            EndObject();
    }
    if (m_hasPending)
        LogResult(L"%s\n", m_pending.text ? m_pending.text : L"");
    // With depth already 0 and nothing held, a second Finish, such as the destructor's after an
    // explicit call, writes nothing.
    m_pending.Release();
    m_hasPending = false;
}

void BeginModuleReport(CReportWriter &report, const char *format, const CModuleOutcome &outcome)
{
    // The top-level object has no name; its members always start format, platform, error, failure.
    report.BeginObject();
    report.Text(Protocol::kReportFormat, format);
    report.Text(Protocol::kReportPlatform, Protocol::kBuildPlatformName);
    ReportOutcome(report, outcome);
}

void ReportOutcome(CReportWriter &report, const CModuleOutcome &outcome)
{
    report.Text(Protocol::kReportError, outcome.error);
    report.Text(Protocol::kReportFailure, outcome.failure);
    if (outcome.hasSystemError)
        report.Number(Protocol::kReportSystemError, static_cast<long long>(outcome.systemError));
}

void ReportClassIo(CReportWriter &report, const CClassIo &io)
{
    // A class that was not created writes none of the four members, not zeros.
    if (!io.created)
        return;
    report.Number(Protocol::kReportNumInputs, io.numInputs);
    report.Number(Protocol::kReportNumOutputs, io.numOutputs);
    report.Bool(Protocol::kReportWantsMidi, io.wantsMidi);
    report.Bool(Protocol::kReportSendsMidi, io.sendsMidi);
}
