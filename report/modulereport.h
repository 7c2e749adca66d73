// The module report that answers a request of a format beyond VST 2: one
// strict JSON object on lines at level ">", written member by member by any
// format's handler. Every report opens with the members all formats share
// (format, platform, error, failure and, for a load the system refused,
// systemError); the format's own members follow. Texts are escaped as
// JsonEscape escapes them, so every line is ASCII and no text ends a line.
#pragma once

#include "simple/simplestring.h"

// How a module fared, as every module report opens with it.
class CModuleOutcome {
public:
    // Why the module failed, in words; empty when it did not.
    Simple::CWideString error;
    // The same for a program: one of the Protocol::kFailure texts, "" for none.
    const char *failure = "";
    // With Protocol::kFailureLoad when the system refused the load: its error
    // number, reported as systemError.
    bool hasSystemError = false;
    unsigned long systemError = 0;

    bool Failed() const { return failure[0] != 0; }
    // Sets failure and error together.
    void Fail(const char *why, const Simple::CWideString &text);
};

// What a class or plug-in that was created and initialised says of its
// audio and notes, in every format: the channels of its main audio input and
// output (0 without one) and whether it takes and gives notes or MIDI. A
// class that was not created has none of it.
class CClassIo {
public:
    bool created = false;
    int numInputs = 0;
    int numOutputs = 0;
    bool wantsMidi = false;
    bool sendsMidi = false;
};

// Writes one JSON value a line at a time at level ">", two spaces of indent
// a level. A line is kept back until the next one shows whether a comma
// belongs after it, so the object is strict JSON: no comma before a closing
// bracket. Members of an object are named; elements of a list are not (name
// null). Nothing but the server's own code runs while a report is written.
class CReportWriter {
public:
    CReportWriter() = default;
    CReportWriter(const CReportWriter &) = delete;
    CReportWriter &operator=(const CReportWriter &) = delete;
    // Closes whatever is still open and writes the last line.
    ~CReportWriter() { Finish(); }

    // An object or a list: "name": { ... } or "name": [ ... ]; the top-level
    // object and elements of a list have no name.
    void BeginObject(const char *name = nullptr);
    void EndObject();
    void BeginList(const char *name);
    void EndList();

    // Scalars. A null text is written as the empty text.
    void Text(const char *name, const Simple::CWideString &value);
    void Text(const char *name, const char *ascii);
    void Number(const char *name, long long value);
    void Bool(const char *name, bool value);

    // Closes every object and list still open and writes the held-back line.
    void Finish();

private:
    // Puts the held-back line out, with a comma when more follows at its
    // level, and holds line back in its place.
    void Line(const Simple::CWideString &line, bool opens, bool closes);
    Simple::CWideString Prefix(const char *name) const;

    Simple::CWideString m_pending;
    bool m_hasPending = false;
    bool m_pendingOpens = false;  // the held-back line opens an object or list
    int m_depth = 0;
    // The brackets still open, innermost last: '}' or ']'.
    char m_closers[32] = {};
};

// Opens report with "{" and the members every module report starts with:
// format (Protocol::kFormatVst3, ...), platform (this server's), then the
// outcome's members.
void BeginModuleReport(CReportWriter &report, const char *format, const CModuleOutcome &outcome);

// Writes the members of outcome, in a module report or in one of its class
// objects: error, failure and, when the outcome has one, systemError.
void ReportOutcome(CReportWriter &report, const CModuleOutcome &outcome);

// Writes the members of io, in a class object, when the class was created:
// numInputs, numOutputs, wantsMidi and sendsMidi.
void ReportClassIo(CReportWriter &report, const CClassIo &io);
