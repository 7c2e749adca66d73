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
// modules earlier ones called not-x86. Version 4 gives every module and
// plug-in entry its "format" (read as "vst2" from earlier versions) and
// carries VST 3 and CLAP modules with the fields of their formats.
extern const char kCatalogueFormat[];  // "quenmoor-catalogue"
const int kCatalogueVersion = 4;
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

}  // namespace ScanHost
