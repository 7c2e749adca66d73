// The catalogue file: read, locked, and replaced whole.
#include "host/catalogue/store.h"

#include <windows.h>

#include <algorithm>
#include <new>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/catalogue/document.h"
#include "host/text/utf8.h"

namespace ScanHost {

namespace {

std::string PathText(const std::wstring &path)
{
    return "\"" + ToUtf8(path) + "\"";
}

// Creates folder and the folders it is in; false with the error code in
// *error when one of them cannot be made.
bool CreateFolders(const std::wstring &folder, DWORD *error)
{
    DWORD attributes = GetFileAttributesW(ExtendedPath(folder).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            return true;
        *error = ERROR_DIRECTORY;
        return false;
    }
    std::wstring parent = FolderOf(folder);
    if (parent.size() < folder.size() && !parent.empty() && parent.back() != L':' && !CreateFolders(parent, error))
        return false;
    if (CreateDirectoryW(ExtendedPath(folder).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    *error = GetLastError();
    return false;
}

// How reading the catalogue file ended.
enum class EFileRead {
    Read,
    Failed,    // the file cannot be opened or read: the system's error code says why
    TooLarge,  // it is larger than kLargestCatalogue, and was not read
    NoMemory,  // memory could not hold it
};

// The whole catalogue file at path into *bytes.
EFileRead ReadCatalogueFile(const std::wstring &path, std::string *bytes, DWORD *error)
{
    CHandle file(CreateFileW(ExtendedPath(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        *error = GetLastError();
        return EFileRead::Failed;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size)) {
        *error = GetLastError();
        return EFileRead::Failed;
    }
    if (static_cast<uint64_t>(size.QuadPart) > kLargestCatalogue)
        return EFileRead::TooLarge;
    bytes->clear();
    char buffer[65536];
    DWORD got = 0;
    bool ok;
    try {
        bytes->reserve(static_cast<size_t>(size.QuadPart));
        while ((ok = ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr)) && got > 0) {
            // A file that grows while it is read is cut at the limit too.
            if (bytes->size() + got > kLargestCatalogue)
                return EFileRead::TooLarge;
            bytes->append(buffer, got);
        }
    } catch (const std::bad_alloc &) {
        std::string().swap(*bytes);
        return EFileRead::NoMemory;
    }
    *error = ok ? ERROR_SUCCESS : GetLastError();
    return ok ? EFileRead::Read : EFileRead::Failed;
}

bool Transient(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Replaces the file at path with text: the text goes to "<path>.tmp", is
// flushed to the disk, and the temporary file is moved over path, so that
// path holds the old document or the new one, never part of one. Another
// program that holds path open for a moment (an indexer, a virus scanner) is
// waited for briefly.
bool ReplaceFile(const std::wstring &path, const std::string &text, std::string *error)
{
    const std::wstring temporary = ExtendedPath(path + L".tmp");
    CHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (!file) {
        *error = FailureText("the catalogue " + PathText(path) + " cannot be written", GetLastError());
        return false;
    }
    size_t done = 0;
    DWORD failure = ERROR_SUCCESS;
    while (done < text.size()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 24));
        if (!WriteFile(file.Get(), text.data() + done, chunk, &written, nullptr)) {
            failure = GetLastError();
            break;
        }
        done += written;
    }
    if (failure == ERROR_SUCCESS && !FlushFileBuffers(file.Get()))
        failure = GetLastError();
    file.Reset();
    if (failure == ERROR_SUCCESS) {
        const std::wstring target = ExtendedPath(path);
        for (int attempt = 0;; ++attempt) {
            if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return true;
            failure = GetLastError();
            if (!Transient(failure) || attempt == 4)
                break;
            Sleep(20);
        }
    }
    DeleteFileW(temporary.c_str());
    *error = FailureText("the catalogue " + PathText(path) + " cannot be written", failure);
    return false;
}

// A free name for a catalogue moved aside: "<path>.<UTC time>.bad", with a
// number added when that is taken.
std::wstring AsideName(const std::wstring &path)
{
    std::wstring stamp = FromUtf8(CurrentUtcTime());
    std::replace(stamp.begin(), stamp.end(), L':', L'-');
    std::wstring name = path + L"." + stamp + L".bad";
    for (int n = 2; GetFileAttributesW(ExtendedPath(name).c_str()) != INVALID_FILE_ATTRIBUTES; ++n)
        name = path + L"." + stamp + L"-" + std::to_wstring(n) + L".bad";
    return name;
}

}  // namespace

struct CCatalogue::CState {
    CHandle lock;
    std::vector<CDocumentEntry> slots;  // in path order, paths differing in more than letter case
    std::string document;
};

CCatalogue::CCatalogue() : m_state(std::make_unique<CState>()) {}

CCatalogue::~CCatalogue()
{
    Close();
}

void CCatalogue::Close()
{
    *m_state = CState();
}

bool CCatalogue::Open(const std::wstring &path, std::string *warning, std::string *error)
{
    Close();
    warning->clear();
    m_path = FullPath(path);
    if (m_path.empty()) {
        *error = "the catalogue path " + PathText(path) + " is not a valid path";
        return false;
    }
    const std::wstring folder = FolderOf(m_path);
    DWORD code = ERROR_SUCCESS;
    if (!CreateFolders(folder, &code)) {
        *error = FailureText("the catalogue folder " + PathText(folder) + " cannot be created", code);
        return false;
    }

    // The lock file is deleted when its one handle is closed, which the
    // system does for a process that ends in any way; a lock file left by a
    // machine that lost power is opened again without trouble, since nobody
    // holds it.
    const std::wstring lockPath = m_path + L".lock";
    CHandle lock(CreateFileW(ExtendedPath(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!lock) {
        code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
            *error = "the catalogue " + PathText(m_path) + " is in use by another scan (it holds " +
                     PathText(lockPath) + ")";
        else
            *error = FailureText("the catalogue folder " + PathText(folder) + " is not writable", code);
        return false;
    }
    m_state->lock = std::move(lock);

    std::string bytes;
    std::string reason;
    ECatalogueRead read = ECatalogueRead::Unreadable;
    switch (ReadCatalogueFile(m_path, &bytes, &code)) {
    case EFileRead::Failed:
        if (IsNotFound(code)) {
            m_state->document = AssembleDocument(m_state->slots);
            return true;
        }
        *error = FailureText("the catalogue " + PathText(m_path) + " cannot be read", code);
        Close();
        return false;
    case EFileRead::TooLarge:
        reason = "it is larger than " + std::to_string(kLargestCatalogue >> 30) + " GiB, the most a catalogue may be";
        break;
    case EFileRead::NoMemory:
        reason = kNoMemoryToRead;
        break;
    case EFileRead::Read:
        read = ReadDocument(bytes, &m_state->slots, &reason);
        std::string().swap(bytes);
        if (read == ECatalogueRead::Read) {
            try {
                m_state->document = AssembleDocument(m_state->slots);
            } catch (const std::bad_alloc &) {
                std::vector<CDocumentEntry>().swap(m_state->slots);
                read = ECatalogueRead::Unreadable;
                reason = kNoMemoryToRead;
            }
        }
        break;
    }
    if (read == ECatalogueRead::Newer) {
        *error = "the catalogue " + PathText(m_path) + " was written by a newer client: " + reason;
        Close();
        return false;
    }
    if (read == ECatalogueRead::Unreadable) {
        std::wstring aside = AsideName(m_path);
        if (!MoveFileExW(ExtendedPath(m_path).c_str(), ExtendedPath(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
            *error = FailureText("the catalogue " + PathText(m_path) + " cannot be read (" + reason +
                                ") and cannot be moved aside",
                            GetLastError());
            Close();
            return false;
        }
        *warning = "the catalogue " + PathText(m_path) + " could not be read (" + reason + "); it was moved to " +
                   PathText(aside) + " and a new catalogue is started";
    }
    if (read != ECatalogueRead::Read)
        m_state->document = AssembleDocument(m_state->slots);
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
    return m_state->document;
}

bool CCatalogue::Update(const CModuleEntry &entry, std::string *error)
{
    return Update(std::vector<CModuleEntry>{entry}, error);
}

bool CCatalogue::Update(const std::vector<CModuleEntry> &entries, std::string *error)
{
    std::vector<CDocumentEntry> &slots = m_state->slots;
    for (const CModuleEntry &entry : entries) {
        CDocumentEntry slot = MakeDocumentEntry(entry);
        auto place = std::lower_bound(slots.begin(), slots.end(), slot.key,
                                      [](const CDocumentEntry &a, const std::wstring &key) { return PathKeyLess(a.key, key); });
        if (place != slots.end() && PathsEqual(place->key, slot.key))
            *place = std::move(slot);
        else
            slots.insert(place, std::move(slot));
    }
    return Write(error);
}

bool CCatalogue::Remove(const std::vector<std::string> &paths, std::string *error)
{
    std::vector<std::wstring> keys;
    for (const std::string &path : paths)
        keys.push_back(FromUtf8(path));
    std::vector<CDocumentEntry> &slots = m_state->slots;
    slots.erase(std::remove_if(slots.begin(), slots.end(),
                               [&](const CDocumentEntry &slot) {
                                   return std::any_of(keys.begin(), keys.end(), [&](const std::wstring &key) {
                                       return PathsEqual(slot.key, key);
                                   });
                               }),
                slots.end());
    return Write(error);
}

bool CCatalogue::Write(std::string *error)
{
    if (!m_state->lock) {
        *error = "the catalogue is not open";
        return false;
    }
    std::string document = AssembleDocument(m_state->slots);
    if (!ReplaceFile(m_path, document, error))
        return false;
    m_state->document = std::move(document);
    return true;
}

}  // namespace ScanHost
