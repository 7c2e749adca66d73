// Reading, replacing and moving aside the catalogue's files.
#include "host/catalogue/files.h"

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

bool Transient(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// A free name for a file moved aside: "<path>.<UTC time>.bad", with a number
// added when that is taken.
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

std::string QuotedPath(const std::wstring &path)
{
    return "\"" + ToUtf8(path) + "\"";
}

bool CreateCatalogueFolder(const std::wstring &folder, std::string *error)
{
    DWORD code = ERROR_SUCCESS;
    if (CreateFolders(folder, &code))
        return true;
    *error = FailureText("the catalogue folder " + QuotedPath(folder) + " cannot be created", code);
    return false;
}

EFileRead ReadCatalogueFile(const std::wstring &path, const char *what, std::string *bytes, std::string *error)
{
    auto failed = [&](DWORD code) {
        if (IsNotFound(code))
            return EFileRead::Absent;
        *error = FailureText(std::string(what) + " " + QuotedPath(path) + " cannot be read", code);
        return EFileRead::Failed;
    };
    CHandle file(CreateFileW(ExtendedPath(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file)
        return failed(GetLastError());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size))
        return failed(GetLastError());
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
    return ok ? EFileRead::Read : failed(GetLastError());
}

std::string UnreadReason(EFileRead read)
{
    return read == EFileRead::TooLarge
               ? "it is larger than " + std::to_string(kLargestCatalogue >> 30) + " GiB, the most a catalogue may be"
               : std::string(kNoMemoryToRead);
}

bool ReplaceCatalogueFile(const std::wstring &path, const std::string &text, std::string *error)
{
    const std::wstring temporary = ExtendedPath(path + L".tmp");
    CHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (!file) {
        *error = FailureText("the catalogue " + QuotedPath(path) + " cannot be written", GetLastError());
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
    *error = FailureText("the catalogue " + QuotedPath(path) + " cannot be written", failure);
    return false;
}

bool MoveAside(const std::wstring &path, const char *what, const std::string &reason, std::wstring *aside,
               std::string *error)
{
    *aside = AsideName(path);
    if (MoveFileExW(ExtendedPath(path).c_str(), ExtendedPath(*aside).c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    *error = FailureText(std::string(what) + " " + QuotedPath(path) + " cannot be read (" + reason +
                             ") and cannot be moved aside",
                         GetLastError());
    return false;
}

}  // namespace ScanHost
