// The catalogue's store: the document, a journal beside it that takes each
// change as one line, and the entries in memory. The document on disk is
// always whole (it is only ever replaced atomically); the document with the
// journal's lines applied is the catalogue as it is now. One client at a
// time holds the catalogue, through a lock file beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/catalogue/files.h"
#include "host/model/entries.h"

namespace ScanHost {

// An open catalogue: its entries in memory, the files kept up to date with
// them, and the lock that keeps every other client out until Close or the
// end of the process, however it ends. One thread uses a CCatalogue.
//
// Each change is appended to the journal "<path>.journal" as one line and
// flushed, so that it costs in proportion to the entries changed. The journal
// is folded into a new document (the whole catalogue written and put in
// place of the old one) by Write, by Close, and whenever it grows larger
// than the document; then it is emptied.
class CCatalogue {
public:
    CCatalogue();
    ~CCatalogue();  // as Close()
    CCatalogue(const CCatalogue &) = delete;
    CCatalogue &operator=(const CCatalogue &) = delete;

    // Opens the catalogue at path, creating its folder when there is none:
    // takes the lock "<path>.lock", reads the document when it exists and
    // applies the journal's lines over it. A document that is not a readable
    // catalogue (not JSON, truncated, nested too deep, larger than
    // kLargestCatalogue, more than memory holds) is moved aside to
    // "<path>.<UTC time>.bad" and the catalogue starts empty; a journal that
    // cannot be read is moved aside the same way ("<path>.journal.<UTC
    // time>.bad") and its changes are lost; a journal's last line cut short
    // by a client that was ended while writing it is left out. *warning then
    // says what happened, why, and where a file went (otherwise it is left
    // empty). A journal that names another document than the one on disk is
    // left over from a fold that finished, and is ignored. Returns false
    // with the reason in *error, holding nothing, when another client has the
    // catalogue open, the folder cannot be created or written to, a file
    // cannot be read or moved aside, or it is of a newer version.
    bool Open(const std::wstring &path, std::string *warning, std::string *error);
    // Folds the journal into the document when it holds changes (when that
    // fails, the journal keeps them for the next Open) and releases the lock.
    void Close();

    const std::wstring &Path() const { return m_path; }
    // The entries in path order.
    std::vector<CModuleEntry> Modules() const;
    // The whole document of the entries as they are now (made afresh: its
    // cost is the catalogue's size).
    std::string Text() const;

    // Puts entry in place of the one with the same path (ignoring letter
    // case), or adds it, and appends its line to the journal, flushed to the
    // disk: the cost is the entry's. When the journal has grown larger than
    // the document, the journal is also folded (the cost is the
    // catalogue's); a fold that fails leaves the entries in the journal, says
    // why in FoldError, and is tried again by Write or once the journal has
    // doubled. When the journal cannot be written, the document is folded
    // instead. Returns false with the reason in *error when neither can be
    // written: the entry is kept in memory and goes out with the next call
    // that writes. An empty list writes whatever earlier calls could not.
    bool Update(const CModuleEntry &entry, std::string *error);
    // The same for several entries, with one write of their lines.
    bool Update(const std::vector<CModuleEntry> &entries, std::string *error);
    // Removes the entries with these paths (ignoring letter case), a line
    // each in the journal; written and false as for Update.
    bool Remove(const std::vector<std::string> &paths, std::string *error);
    // Folds: writes the whole document and puts it in place of the old one,
    // then empties the journal; the cost is the catalogue's. Does nothing
    // when the document on disk already holds every entry. Returns false
    // with the reason in *error when the document cannot be replaced (the
    // entries stay in memory and in the journal as far as it took them).
    bool Write(std::string *error);
    // Why the last fold failed while the journal holds what the document
    // lacks: the document on disk is behind. Empty once a fold succeeds.
    const std::string &FoldError() const;

private:
    // The parts of Open: false with the reason in *error.
    bool ReadDocumentFile(std::string *warning, std::string *error);
    bool ReadJournalFile(std::string *warning, std::string *error);
    // Writes the lines not yet written, as Update says.
    bool WriteChanges(std::string *error);
    // Appends the lines not yet written to the journal and flushes it; false
    // with the reason in *error.
    bool AppendToJournal(std::string *error);

    struct CState;
    std::wstring m_path;
    std::unique_ptr<CState> m_state;
};

}  // namespace ScanHost
