// The catalogue's files on disk, each whole or not at all: read in one piece
// up to a size limit, replaced atomically through a temporary file beside
// it, moved aside under a name of its own when it cannot be read, and the
// folder it lives in made. Failures come back as the texts a user reads,
// naming the file.
#pragma once

#include <cstdint>
#include <string>

namespace ScanHost {

// A catalogue file larger than this (1 GiB) is not read: it is moved aside as
// one that cannot be read.
const uint64_t kLargestCatalogue = uint64_t(1) << 30;

// path in quotation marks, as the texts of failures name a file.
std::string QuotedPath(const std::wstring &path);

// Creates folder and the folders it is in. Returns false with the reason in
// *error ("the catalogue folder \"...\" cannot be created: ...") when one of
// them cannot be made.
bool CreateCatalogueFolder(const std::wstring &folder, std::string *error);

// How reading a catalogue file ended.
enum class EFileRead {
    Read,
    Absent,    // there is no such file
    Failed,    // the file cannot be opened or read: the reason says why
    TooLarge,  // it is larger than kLargestCatalogue, and was not read
    NoMemory,  // memory could not hold it
};

// The whole file at path into *bytes. what names the file in the reason of
// a failure: "the catalogue", "the catalogue journal".
EFileRead ReadCatalogueFile(const std::wstring &path, const char *what, std::string *bytes, std::string *error);

// Why a file was not read, for the sizes and memory that stop a read.
std::string UnreadReason(EFileRead read);

// Replaces the file at path with text: the text goes to "<path>.tmp", is
// flushed to the disk, and the temporary file is moved over path, so that
// path holds the old document or the new one, never part of one. Another
// program that holds path open for a moment (an indexer, a virus scanner) is
// waited for briefly. Returns false with the reason in *error.
bool ReplaceCatalogueFile(const std::wstring &path, const std::string &text, std::string *error);

// Moves the file at path, which what names and which cannot be read for
// reason, aside to a free name "<path>.<UTC time>.bad" (with a number added
// when that is taken), given in *aside. Returns false with the reason in
// *error when it cannot be moved.
bool MoveAside(const std::wstring &path, const char *what, const std::string &reason, std::wstring *aside,
               std::string *error);

}  // namespace ScanHost
