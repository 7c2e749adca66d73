// Finding modules: a walk of the folders with an explicit stack, so that
// depth costs no thread stack, and a final sort that makes the result the same
// whatever order the paths were given and the folders were listed in. Under
// Wine every file opened costs about a millisecond, so the walk opens folders
// and almost never files.
#include "host/discovery/discovery.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/handle.h"
#include "host/base/path.h"

namespace ScanHost {

namespace {

bool EndsWith(std::wstring_view name, std::wstring_view suffix)
{
    return name.size() >= suffix.size() && PathsEqual(name.substr(name.size() - suffix.size()), suffix);
}

// What the walk makes of an entry of a folder it lists. A new kind of module
// (a file of another extension, or a folder that is one module as a whole)
// is one more case here, and one more branch where Take lists a module.
enum class EEntryKind {
    Skip,    // neither a module nor a folder to search
    Module,  // a module file: listed with its fingerprint
    Bundle,  // a VST 3 bundle: its binaries listed, the folder never searched
    Folder,  // a folder: searched in turn
};

bool IsBundleName(std::wstring_view name)
{
    return EndsWith(name, L".vst3");
}

// The format of a module file by its name; nothing for a name of none.
std::optional<EFormat> FormatOfName(std::wstring_view name)
{
    if (EndsWith(name, L".dll"))
        return EFormat::Vst2;
    if (EndsWith(name, L".vst3"))
        return EFormat::Vst3;
    if (EndsWith(name, L".clap"))
        return EFormat::Clap;
    return std::nullopt;
}

EEntryKind KindOf(std::wstring_view name, bool folder)
{
    if (folder)
        return IsBundleName(name) ? EEntryKind::Bundle : EEntryKind::Folder;
    return FormatOfName(name) ? EEntryKind::Module : EEntryKind::Skip;
}

// The folders of a bundle's Contents that hold a binary, one per machine.
const wchar_t *const kBundleMachines[] = {L"x86-win", L"x86_64-win", L"arm64ec-win", L"arm64-win", L"arm64x-win"};

// A file's identity: its volume's serial number and its index on the volume.
// Two paths with the same identity are the same file.
using CIdentity = std::pair<uint32_t, uint64_t>;

std::optional<CIdentity> Identity(DWORD volume, uint64_t index)
{
    if (index == 0)  // a file system that gives no index
        return std::nullopt;
    return CIdentity(volume, index);
}

std::optional<CIdentity> Identity(const BY_HANDLE_FILE_INFORMATION &info)
{
    return Identity(info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

// A folder or file opened for its attributes, following links; none when it
// cannot be opened, with the reason in the thread's last error.
CHandle OpenForAttributes(const std::wstring &path, DWORD access)
{
    return CHandle(CreateFileW(ExtendedPath(path).c_str(), access,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The identity of the file or folder at path; nothing when it cannot be
// opened or has none.
std::optional<CIdentity> IdentityOf(const std::wstring &path)
{
    CHandle file = OpenForAttributes(path, 0);
    BY_HANDLE_FILE_INFORMATION info;
    if (!file || !GetFileInformationByHandle(file.Get(), &info))
        return std::nullopt;
    return Identity(info);
}

// A module file found, with its identity and fingerprint when they are known.
struct CFile {
    std::wstring path;
    std::optional<CIdentity> identity;
    std::optional<CFingerprint> fingerprint;
    EFormat format = EFormat::Vst2;
    std::wstring bundle;  // see CDiscovery::bundles
};

// The modules of the VST 3 bundle at path into *files: each binary it holds,
// or the bundle itself, with the fingerprint folder gave it, when it holds
// none.
void TakeBundle(const std::wstring &path, std::optional<CIdentity> identity,
                std::optional<CFingerprint> folder, std::vector<CFile> *files)
{
    const std::wstring contents = JoinPath(path, L"Contents");
    bool found = false;
    for (const wchar_t *machine : kBundleMachines) {
        std::wstring binary = JoinPath(JoinPath(contents, machine), NameOf(path));
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(ExtendedPath(binary).c_str(), GetFileExInfoStandard, &data) ||
            (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        found = true;
        files->push_back({binary, IdentityOf(binary), ReadFingerprint(binary), EFormat::Vst3, path});
    }
    if (!found)
        files->push_back({path, identity, folder, EFormat::Vst3, path});
}

// A folder still to be listed, with the folder it was found in.
struct CFolder {
    std::wstring path;
    std::optional<CIdentity> identity;
    size_t parent;
};
const size_t kNoParent = SIZE_MAX;

// Lists folders through a handle, which gives every entry's index with its
// name: a file is opened only when it is a link (whose index is the link's,
// not its target's) or its file system gives no index.
class CWalk {
public:
    CWalk(std::vector<CFile> *files, std::vector<CDiscoveryProblem> *problems) : m_files(files), m_problems(problems)
    {
    }

    void Run(const std::wstring &root)
    {
        m_folders.clear();
        m_folders.push_back({root, std::nullopt, kNoParent});
        std::vector<size_t> pending{0};
        while (!pending.empty()) {
            size_t index = pending.back();
            pending.pop_back();
            List(index, &pending);
        }
    }

private:
    // Whether identity is that of the folder at index or of a folder it is in.
    bool Encloses(size_t index, const CIdentity &identity) const
    {
        for (; index != kNoParent; index = m_folders[index].parent)
            if (m_folders[index].identity == identity)
                return true;
        return false;
    }

    void List(size_t index, std::vector<size_t> *pending)
    {
        const std::wstring folder = m_folders[index].path;
        CHandle handle = OpenForAttributes(folder, FILE_LIST_DIRECTORY);
        if (!handle) {
            m_problems->push_back({folder, FailureText("the folder cannot be read", GetLastError()), true});
            return;
        }
        BY_HANDLE_FILE_INFORMATION info = {};
        if (GetFileInformationByHandle(handle.Get(), &info) && !m_folders[index].identity)
            m_folders[index].identity = Identity(info);
        const DWORD volume = info.dwVolumeSerialNumber;

        char *buffer = reinterpret_cast<char *>(m_buffer.data());
        DWORD size = static_cast<DWORD>(m_buffer.size() * sizeof m_buffer[0]);
        FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
        while (GetFileInformationByHandleEx(handle.Get(), kind, buffer, size)) {
            kind = FileIdBothDirectoryInfo;
            for (size_t offset = 0;;) {
                const auto *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buffer + offset);
                Take(index, volume, *entry, pending);
                if (entry->NextEntryOffset == 0)
                    break;
                offset += entry->NextEntryOffset;
            }
        }
        DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_FILES && error != ERROR_FILE_NOT_FOUND)
            m_problems->push_back({folder, FailureText("the folder could not be read to the end", error), true});
    }

    void Take(size_t index, DWORD volume, const FILE_ID_BOTH_DIR_INFO &entry, std::vector<size_t> *pending)
    {
        std::wstring_view name(entry.FileName, entry.FileNameLength / sizeof(wchar_t));
        if (name == L"." || name == L"..")
            return;
        const EEntryKind kind = KindOf(name, entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        if (kind == EEntryKind::Skip)
            return;
        std::wstring path = JoinPath(m_folders[index].path, std::wstring(name));
        const bool link = entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        std::optional<CIdentity> identity = Identity(volume, uint64_t(entry.FileId.QuadPart));
        if (!identity || link)
            identity = IdentityOf(path);
        // A listing gives a link's own size and time; its attributes are
        // read as any other reader reads them.
        auto fingerprint = [&]() -> std::optional<CFingerprint> {
            return link ? ReadFingerprint(path)
                        : MakeFingerprint(uint64_t(entry.EndOfFile.QuadPart), uint64_t(entry.LastWriteTime.QuadPart));
        };
        if (kind == EEntryKind::Module) {
            m_files->push_back({path, identity, fingerprint(), *FormatOfName(name), std::wstring()});
        } else if (kind == EEntryKind::Bundle) {
            TakeBundle(path, identity, fingerprint(), m_files);
        } else if (!identity || !Encloses(index, *identity)) {
            m_folders.push_back({path, identity, index});
            pending->push_back(m_folders.size() - 1);
        }
    }

    std::vector<CFile> *m_files;
    std::vector<CDiscoveryProblem> *m_problems;
    std::vector<CFolder> m_folders;
    std::vector<uint64_t> m_buffer = std::vector<uint64_t>(8192);  // a listing, aligned for its entries
};

}  // namespace

CDiscovery DiscoverModules(const std::vector<std::wstring> &paths)
{
    CDiscovery result;
    std::vector<CFile> files;
    CWalk walk(&files, &result.problems);
    for (const std::wstring &given : paths) {
        std::wstring full = FullPath(given);
        if (full.empty()) {
            result.problems.push_back({given, given.empty() ? "is an empty path" : "is not a valid path"});
            continue;
        }
        result.searched.push_back(full);
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(ExtendedPath(full).c_str(), GetFileExInfoStandard, &data)) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
                error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME)
                result.problems.push_back({full, "does not exist"});
            else
                result.problems.push_back({full, FailureText("cannot be read", error), true});
        } else {
            std::optional<CFingerprint> fingerprint =
                MakeFingerprint(FileTimeValue(data.nFileSizeHigh, data.nFileSizeLow),
                                FileTimeValue(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime));
            const std::wstring name = NameOf(full);
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                files.push_back(
                    {full, IdentityOf(full), fingerprint, FormatOfName(name).value_or(EFormat::Vst2), std::wstring()});
            else if (IsBundleName(name))
                TakeBundle(full, IdentityOf(full), fingerprint, &files);
            else
                walk.Run(full);
        }
    }

    std::sort(files.begin(), files.end(), [](const CFile &a, const CFile &b) { return PathLess(a.path, b.path); });
    std::set<CIdentity> seen;
    for (const CFile &file : files) {
        if (!result.modules.empty() && PathsEqual(result.modules.back(), file.path))
            continue;
        if (file.identity && !seen.insert(*file.identity).second)
            continue;
        result.modules.push_back(file.path);
        result.fingerprints.push_back(file.fingerprint);
        result.formats.push_back(file.format);
        result.bundles.push_back(file.bundle);
    }
    std::stable_sort(result.problems.begin(), result.problems.end(),
                     [](const CDiscoveryProblem &a, const CDiscoveryProblem &b) { return PathLess(a.path, b.path); });
    return result;
}

}  // namespace ScanHost
