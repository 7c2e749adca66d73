// The catalogue's store: one file that holds the whole document, with the
// entries in memory beside it. The file on disk is always a whole document:
// every write replaces it atomically, and one client at a time holds it
// through a lock file beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/model/entries.h"

namespace ScanHost {

// A catalogue file larger than this (1 GiB) is not read: it is moved aside as
// one that cannot be read.
const uint64_t kLargestCatalogue = uint64_t(1) << 30;

// An open catalogue: its entries in memory, the file kept up to date with
// them, and the lock that keeps every other client out until Close or the
// end of the process, however it ends. One thread uses a CCatalogue.
class CCatalogue {
public:
    CCatalogue();
    ~CCatalogue();  // as Close()
    CCatalogue(const CCatalogue &) = delete;
    CCatalogue &operator=(const CCatalogue &) = delete;

    // Opens the catalogue at path, creating its folder when there is none:
    // takes the lock "<path>.lock" and reads the file when it exists. A file
    // that is not a readable catalogue (not JSON, truncated, nested too
    // deep, larger than kLargestCatalogue, more than memory holds) is moved
    // aside to "<path>.<UTC time>.bad" and the catalogue starts empty;
    // *warning then says so, why, and where it went (otherwise it is left
    // empty). Returns false
    // with the reason in *error, holding nothing, when another client has the
    // catalogue open, the folder cannot be created or written to, the file
    // cannot be read or moved aside, or it is of a newer version.
    bool Open(const std::wstring &path, std::string *warning, std::string *error);
    // Releases the lock; the file stays as last written.
    void Close();

    const std::wstring &Path() const { return m_path; }
    // The entries in path order.
    std::vector<CModuleEntry> Modules() const;
    // The document of the entries as they were read or last written.
    std::string Text() const;

    // Puts entry in place of the one with the same path (ignoring letter
    // case), or adds it, and writes the file. Returns false with the reason in
    // *error when the file cannot be written; the entry is kept in memory and
    // goes out with the next write.
    bool Update(const CModuleEntry &entry, std::string *error);
    // The same for several entries, with one write.
    bool Update(const std::vector<CModuleEntry> &entries, std::string *error);
    // Removes the entries with these paths (ignoring letter case) and writes
    // the file; false as for Update.
    bool Remove(const std::vector<std::string> &paths, std::string *error);
    // Writes the file with the entries as they are; false as for Update.
    bool Write(std::string *error);

private:
    struct CState;
    std::wstring m_path;
    std::unique_ptr<CState> m_state;
};

}  // namespace ScanHost
