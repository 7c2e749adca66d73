// The catalogue's files: the document, read and replaced whole; the journal,
// appended to a line at a time; the lock.
#include "host/catalogue/store.h"

#include <windows.h>

#include <algorithm>

#include "host/base/error.h"
#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/catalogue/document.h"
#include "host/catalogue/files.h"
#include "host/catalogue/journal.h"
#include "host/text/utf8.h"

namespace ScanHost {

namespace {

// Where the journal of the catalogue at path is.
std::wstring JournalPath(const std::wstring &path)
{
    return path + L".journal";
}

// Where an entry of key is in slots, or would be put.
std::vector<CDocumentEntry>::iterator Place(std::vector<CDocumentEntry> &slots, const std::wstring &key)
{
    return std::lower_bound(slots.begin(), slots.end(), key, [](const CDocumentEntry &a, const std::wstring &k) {
        return PathKeyLess(a.key, k);
    });
}

void Put(std::vector<CDocumentEntry> &slots, CDocumentEntry slot)
{
    auto place = Place(slots, slot.key);
    if (place != slots.end() && PathsEqual(place->key, slot.key))
        *place = std::move(slot);
    else
        slots.insert(place, std::move(slot));
}

// Removes the entry of key; false when there is none.
bool Erase(std::vector<CDocumentEntry> &slots, const std::wstring &key)
{
    auto place = Place(slots, key);
    if (place == slots.end() || !PathsEqual(place->key, key))
        return false;
    slots.erase(place);
    return true;
}

void AddWarning(std::string *warning, const std::string &text)
{
    *warning += (warning->empty() ? "" : "; ") + text;
}

}  // namespace

struct CCatalogue::CState {
    CHandle lock;
    std::vector<CDocumentEntry> slots;  // in path order, paths differing in more than letter case
    bool documentOnDisk = false;        // a document of ours is at the path
    uint64_t documentSize = 0;
    std::string documentDigest;         // of the document on disk (of no bytes when there is none)
    bool changed = false;               // the document on disk lacks changes made since it was written
    bool mustFold = false;              // changes are in a journal that names no document on disk
    CHandle journal;                    // open for writing once a line has been appended
    uint64_t journalSize = 0;           // bytes of the journal's whole lines, its first included
    bool journalStarted = false;        // the journal's first line names the document on disk
    std::string unwritten;              // lines not yet in the journal
    uint64_t foldAt = 0;                // a journal larger than this is folded
    std::string foldError;
};

CCatalogue::CCatalogue() : m_state(std::make_unique<CState>()) {}

CCatalogue::~CCatalogue()
{
    Close();
}

void CCatalogue::Close()
{
    CState &state = *m_state;
    std::string error;
    if (state.lock && (!(state.changed || state.mustFold) || Write(&error)) && state.journal &&
        !state.journalStarted) {
        // Folded: the journal holds nothing the document lacks.
        state.journal.Reset();
        DeleteFileW(ExtendedPath(JournalPath(m_path)).c_str());
    }
    state = CState();
}

bool CCatalogue::Open(const std::wstring &path, std::string *warning, std::string *error)
{
    Close();
    warning->clear();
    m_path = FullPath(path);
    if (m_path.empty()) {
        *error = "the catalogue path " + QuotedPath(path) + " is not a valid path";
        return false;
    }
    const std::wstring folder = FolderOf(m_path);
    if (!CreateCatalogueFolder(folder, error))
        return false;

    // The lock file is deleted when its one handle is closed, which the
    // system does for a process that ends in any way; a lock file left by a
    // machine that lost power is opened again without trouble, since nobody
    // holds it.
    const std::wstring lockPath = m_path + L".lock";
    CHandle lock(CreateFileW(ExtendedPath(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!lock) {
        DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
            *error = "the catalogue " + QuotedPath(m_path) + " is in use by another scan (it holds " +
                     QuotedPath(lockPath) + ")";
        else
            *error = FailureText("the catalogue folder " + QuotedPath(folder) + " is not writable", code);
        return false;
    }
    CState &state = *m_state;
    state.lock = std::move(lock);
    if (!ReadDocumentFile(warning, error) || !ReadJournalFile(warning, error)) {
        Close();
        return false;
    }
    if (!state.documentOnDisk)
        state.documentDigest = DocumentDigest({});
    state.foldAt = state.documentSize;
    return true;
}

bool CCatalogue::ReadDocumentFile(std::string *warning, std::string *error)
{
    CState &state = *m_state;
    state.documentDigest = DocumentDigest({});
    std::string bytes;
    std::string reason;
    ECatalogueRead read = ECatalogueRead::Unreadable;
    EFileRead file = ReadCatalogueFile(m_path, "the catalogue", &bytes, error);
    if (file == EFileRead::Absent)
        return true;
    if (file == EFileRead::Failed)
        return false;
    if (file == EFileRead::Read) {
        read = ReadDocument(bytes, &state.slots, &reason);
        // A journal names the document by its bytes, whether they can be read or not.
        state.documentDigest = DocumentDigest(bytes);
        state.documentSize = bytes.size();
    } else {
        reason = UnreadReason(file);
    }
    std::string().swap(bytes);
    if (read == ECatalogueRead::Newer) {
        *error = "the catalogue " + QuotedPath(m_path) + " was written by a newer client: " + reason;
        return false;
    }
    if (read == ECatalogueRead::Read) {
        state.documentOnDisk = true;
        return true;
    }
    std::wstring aside;
    if (!MoveAside(m_path, "the catalogue", reason, &aside, error))
        return false;
    AddWarning(warning, "the catalogue " + QuotedPath(m_path) + " could not be read (" + reason + "); it was moved to " +
                            QuotedPath(aside) + " and a new catalogue is started");
    state.documentSize = 0;
    return true;
}

bool CCatalogue::ReadJournalFile(std::string *warning, std::string *error)
{
    CState &state = *m_state;
    const std::wstring path = JournalPath(m_path);
    std::string bytes;
    std::string reason;
    EFileRead file = ReadCatalogueFile(path, "the catalogue journal", &bytes, error);
    if (file == EFileRead::Absent)
        return true;
    if (file == EFileRead::Failed)
        return false;
    CJournal journal;
    ECatalogueRead read = ECatalogueRead::Unreadable;
    if (file == EFileRead::Read)
        read = ReadJournal(bytes, &journal, &reason);
    else
        reason = UnreadReason(file);
    std::string().swap(bytes);
    if (read == ECatalogueRead::Newer) {
        *error = "the catalogue journal " + QuotedPath(path) + " was written by a newer client: " + reason;
        return false;
    }
    if (read == ECatalogueRead::Unreadable) {
        std::wstring aside;
        if (!MoveAside(path, "the catalogue journal", reason, &aside, error))
            return false;
        AddWarning(warning, "the catalogue journal " + QuotedPath(path) + " could not be read (" + reason +
                                "); it was moved to " + QuotedPath(aside) + " and the changes it held are left out");
        return true;
    }
    // A journal over another document was folded into the one on disk
    // already (or belongs to one moved aside): it is emptied when the first
    // line is appended.
    if (journal.whole == 0 || journal.document != state.documentDigest)
        return true;
    for (CDocumentEntry &change : journal.changes) {
        if (change.key.empty())
            Erase(state.slots, FromUtf8(change.entry.path));
        else
            Put(state.slots, std::move(change));
    }
    if (journal.torn)
        AddWarning(warning, "the last line of the catalogue journal " + QuotedPath(path) +
                                " was cut short (its client was ended while writing it) and is left out");
    state.changed = !journal.changes.empty();
    // No document at all is named as one of no bytes.
    if (state.documentOnDisk || state.documentDigest == DocumentDigest({})) {
        state.journalSize = journal.whole;
        state.journalStarted = true;
    } else {
        // Its document was moved aside: the changes go into a new one first.
        state.mustFold = state.changed;
    }
    return true;
}

std::vector<CModuleEntry> CCatalogue::Modules() const
{
    std::vector<CModuleEntry> modules;
    modules.reserve(m_state->slots.size());
    for (const CDocumentEntry &slot : m_state->slots)
        modules.push_back(slot.entry);
    return modules;
}

std::string CCatalogue::Text() const
{
    return AssembleDocument(m_state->slots);
}

const std::string &CCatalogue::FoldError() const
{
    return m_state->foldError;
}

bool CCatalogue::Update(const CModuleEntry &entry, std::string *error)
{
    return Update(std::vector<CModuleEntry>{entry}, error);
}

bool CCatalogue::Update(const std::vector<CModuleEntry> &entries, std::string *error)
{
    if (!m_state->lock) {
        *error = "the catalogue is not open";
        return false;
    }
    for (const CModuleEntry &entry : entries) {
        CDocumentEntry slot = MakeDocumentEntry(entry);
        m_state->unwritten += JournalPutLine(slot);
        Put(m_state->slots, std::move(slot));
        m_state->changed = true;
    }
    return WriteChanges(error);
}

bool CCatalogue::Remove(const std::vector<std::string> &paths, std::string *error)
{
    if (!m_state->lock) {
        *error = "the catalogue is not open";
        return false;
    }
    for (const std::string &path : paths) {
        if (Erase(m_state->slots, FromUtf8(path))) {
            m_state->unwritten += JournalRemoveLine(path);
            m_state->changed = true;
        }
    }
    return WriteChanges(error);
}

bool CCatalogue::WriteChanges(std::string *error)
{
    CState &state = *m_state;
    if (state.mustFold)
        return Write(error);
    if (state.unwritten.empty())
        return true;
    std::string journalError;
    if (!AppendToJournal(&journalError)) {
        std::string foldError;
        if (Write(&foldError))
            return true;
        *error = journalError + "; " + foldError;
        return false;
    }
    if (state.journalSize > state.foldAt) {
        std::string ignored;  // the changes are safe in the journal; FoldError says why
        if (!Write(&ignored))
            state.foldAt = state.journalSize * 2;
    }
    return true;
}

bool CCatalogue::AppendToJournal(std::string *error)
{
    CState &state = *m_state;
    const std::wstring path = JournalPath(m_path);
    auto fail = [&](DWORD code) {
        // Opened afresh for the next try: the failure may have been the handle's.
        state.journal.Reset();
        *error = FailureText("the catalogue journal " + QuotedPath(path) + " cannot be written", code);
        return false;
    };
    if (!state.journal) {
        // Readers may look while it is written; nobody else may write it or
        // delete it.
        state.journal.Reset(CreateFileW(ExtendedPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!state.journal)
            return fail(GetLastError());
    }
    // Lines go after the last whole line, over whatever a failed write left
    // there; a journal not yet started over this document starts afresh.
    std::string started;
    if (!state.journalStarted) {
        started = JournalHeader(state.documentDigest);
        state.journalSize = 0;
    }
    const std::string &text = started.empty() ? state.unwritten : started += state.unwritten;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(state.journalSize);
    if (!SetFilePointerEx(state.journal.Get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(state.journal.Get()))
        return fail(GetLastError());
    size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 24));
        if (!WriteFile(state.journal.Get(), text.data() + done, chunk, &written, nullptr))
            return fail(GetLastError());
        done += written;
    }
    if (!FlushFileBuffers(state.journal.Get()))
        return fail(GetLastError());
    state.journalSize += text.size();
    state.journalStarted = true;
    state.unwritten.clear();
    return true;
}

bool CCatalogue::Write(std::string *error)
{
    CState &state = *m_state;
    if (!state.lock) {
        *error = "the catalogue is not open";
        return false;
    }
    if (state.documentOnDisk && !state.changed && !state.mustFold)
        return true;
    std::string document = AssembleDocument(state.slots);
    if (!ReplaceCatalogueFile(m_path, document, error)) {
        state.foldError = *error;
        return false;
    }
    state.documentOnDisk = true;
    state.documentSize = document.size();
    state.documentDigest = DocumentDigest(document);
    state.changed = false;
    state.mustFold = false;
    state.unwritten.clear();
    state.foldError.clear();
    state.foldAt = state.documentSize;
    // What the journal held is in the document now. Emptied here, or when
    // the next line is appended: until then its first line names the old
    // document, so that nobody applies it to the new one.
    state.journalStarted = false;
    state.journalSize = 0;
    if (state.journal) {
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(state.journal.Get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(state.journal.Get()))
            state.journal.Reset();
    } else {
        DeleteFileW(ExtendedPath(JournalPath(m_path)).c_str());
    }
    return true;
}

}  // namespace ScanHost
