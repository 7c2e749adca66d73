// The catalogue document: module entries to JSON text and back. The text is
// a whole document of one fixed layout (two spaces per level, modules in path
// order), so that the same entries always give the same bytes; the reader is
// strict about every key it knows and ignores the keys it does not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/model/entries.h"

namespace ScanHost {

// The top level's "format", the "version" this client writes, and the oldest
// it reads. Version 2 added outcomes and keys; every version 1 entry is a
// valid version 2 entry. Version 3 gives every plug-in entry its "platform"
// (read as "x86" from earlier versions, whose plug-ins the 32-bit server
// scanned) and the outcome unsupported-machine; its clients scan again the
// modules earlier ones called not-x86.
extern const char kCatalogueFormat[];  // "quenmoor-catalogue"
const int kCatalogueVersion = 3;
const int kOldestCatalogueVersion = 1;

// The catalogue document of modules, indented for people to read, modules in
// path order.
std::string CatalogueText(const std::vector<CModuleEntry> &modules);

extern const char kNoMemoryToRead[];  // "there is not enough memory to read it"

// How a document read ended.
enum class ECatalogueRead {
    Read,        // the entries are in path order
    Unreadable,  // not a catalogue: not JSON, truncated, the wrong format or types
    Newer,       // a catalogue of a version this client does not know
};

// Reads a catalogue document. Strict about the types of the keys it knows and
// the outcome names; keys it does not know are ignored. On anything but Read,
// *reason says what is wrong and where, and *modules is left empty. A
// document whose lists and objects nest more than 64 deep is Unreadable, and
// so is one that memory cannot hold (*reason is then kNoMemoryToRead).
ECatalogueRead ParseCatalogue(std::string_view text, std::vector<CModuleEntry> *modules, std::string *reason);

// A module entry with its text as it stands in the document, made once when
// the entry changes, so that a document of many entries is written by
// joining texts rather than by serialising every entry again. key is the
// entry's path, by which entries are ordered (PathLess); no two keys of a
// document differ only in letter case.
struct CDocumentEntry {
    std::wstring key;
    CModuleEntry entry;
    std::string text;
};

CDocumentEntry MakeDocumentEntry(const CModuleEntry &entry);
// The module's entry as the document holds it, on one line.
std::string EntryLine(const CModuleEntry &entry);
// The document of entries, which are in path order.
std::string AssembleDocument(const std::vector<CDocumentEntry> &entries);
// As ParseCatalogue, keeping each entry's text.
ECatalogueRead ReadDocument(std::string_view text, std::vector<CDocumentEntry> *entries, std::string *reason);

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
