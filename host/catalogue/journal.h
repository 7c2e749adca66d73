// The journal beside a catalogue document: one line per change, so that an
// update costs its entry's size whatever the document's, and the reading of
// a journal back, strict about every line but a torn last one. The lines are
// JSON; an entry's line is its document text on one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/catalogue/document.h"

namespace ScanHost {

// The journal beside a document: one JSON object a line, each line ended by
// "\n". The first names the document the others apply to:
//   {"format": "quenmoor-catalogue-journal", "version": 3, "document": "<digest>"}
// and each after it puts an entry in place of the one with its path (or adds
// it), or removes the entry of a path:
//   {"put": {"path": "C:\\Plug-ins\\Alder.dll", "size": 123456, ...}}
//   {"remove": "C:\\Plug-ins\\Gone.dll"}
// Applied in order over the document the first line names, they give the
// catalogue as it is now; over any other document they are stale.
extern const char kJournalFormat[];  // "quenmoor-catalogue-journal"

// The digest that names a document: FNV-1a of 64 bits over its bytes, as 16
// lowercase hexadecimal digits. A document that does not exist is named as
// one of no bytes.
std::string DocumentDigest(std::string_view document);

// The first line of a journal over the document of this digest.
std::string JournalHeader(const std::string &documentDigest);
// The line that puts entry: its document text on one line, so that no entry
// is serialised twice.
std::string JournalPutLine(const CDocumentEntry &entry);
// The line that removes the entry of path.
std::string JournalRemoveLine(const std::string &path);

// What a journal's text holds, read by ReadJournal.
struct CJournal {
    std::string document;  // the digest the first line names
    // The lines after it in order: an entry to put, or (with an empty key) a
    // path to remove in entry.path.
    std::vector<CDocumentEntry> changes;
    size_t whole = 0;   // bytes of the whole lines read; a torn last line starts there
    bool torn = false;  // the text ends in a line without its "\n", which was left out
};

// Reads a journal's text. A last line without its "\n" is the end of a
// write that never finished: it is left out and journal->torn set. Any other
// line that is not a journal's (not JSON, the wrong keys or types, an entry
// the document's reader refuses) makes the journal Unreadable with *reason
// saying which line and why; a journal of a newer version is Newer. Empty
// text is an empty journal (its document "").
ECatalogueRead ReadJournal(std::string_view text, CJournal *journal, std::string *reason);

}  // namespace ScanHost
