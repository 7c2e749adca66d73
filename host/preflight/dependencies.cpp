// Finding the DLLs a module lacks, as the loader would look for them.
#include "host/preflight/dependencies.h"

#include <windows.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/text/utf8.h"

namespace ScanHost {

namespace {

// A walk through a plug-in's own DLLs never goes deeper than this many
// modules, whatever a folder holds.
const size_t kMostModulesWalked = 256;

// The path of the file in folder whose name is name in any letter case, as
// the folder spells it; empty when there is none.
std::wstring FileIn(const std::wstring &folder, const std::wstring &name)
{
    const std::wstring path = JoinPath(folder, name);
    WIN32_FIND_DATAW found;
    if (!CFindHandle(FindFirstFileW(path.c_str(), &found)))
        return std::wstring();
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::wstring();
    return JoinPath(folder, found.cFileName);
}

std::wstring Lower(std::wstring text)
{
    if (!text.empty())
        CharLowerBuffW(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

bool IsApiSetName(const std::wstring &lowerName)
{
    return lowerName.compare(0, 4, L"api-") == 0 || lowerName.compare(0, 4, L"ext-") == 0;
}

std::wstring Folder(UINT(WINAPI *get)(LPWSTR, UINT))
{
    wchar_t buffer[MAX_PATH + 1];
    UINT length = get(buffer, MAX_PATH + 1);
    return length > 0 && length <= MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

UINT WINAPI CurrentDirectory(LPWSTR buffer, UINT size)
{
    return GetCurrentDirectoryW(size, buffer);
}

}  // namespace

std::vector<std::wstring> DependencyFolders(EPlatform platform)
{
    std::vector<std::wstring> folders;
    const std::wstring windows = Folder(GetWindowsDirectoryW);
    const std::wstring ownSystem = Folder(GetSystemDirectoryW);
    std::wstring system = ownSystem;
    if (platform != kBuildPlatform)
        system = platform == EPlatform::X86 ? Folder(GetSystemWow64DirectoryW)
                                            : windows.empty() ? std::wstring() : windows + L"\\Sysnative";
    // A server of the other platform sees the system folder, and the
    // folders in it, on its PATH as its own platform's.
    auto seenByServer = [&](const std::wstring &folder) {
        const size_t length = ownSystem.size();
        if (length == 0 || system.empty() || folder.size() < length ||
            !PathsEqual(std::wstring_view(folder).substr(0, length), ownSystem) ||
            (folder.size() > length && folder[length] != L'\\'))
            return folder;
        return system + folder.substr(length);
    };
    folders.push_back(system);
    if (!windows.empty())
        folders.push_back(windows + L"\\System");
    folders.push_back(windows);
    folders.push_back(seenByServer(Folder(CurrentDirectory)));
    DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(length, L'\0');
    if (length > 0 && GetEnvironmentVariableW(L"PATH", &path[0], length) == length - 1) {
        path.resize(length - 1);
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find(L';', start);
            if (end == std::wstring::npos)
                end = path.size();
            std::wstring folder = path.substr(start, end - start);
            if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
                folder = folder.substr(1, folder.size() - 2);
            if (!folder.empty())
                folders.push_back(seenByServer(folder));
            start = end + 1;
        }
    }
    std::vector<std::wstring> found;
    for (std::wstring &folder : folders)
        if (!folder.empty())
            found.push_back(std::move(folder));
    return found;
}

struct CSideBySideStore::CState {
    std::wstring root;
    std::mutex mutex;  // guards what follows
    std::map<EMachine, std::vector<std::wstring>> assemblies;  // each machine's folders, once listed
    std::map<std::pair<EMachine, std::wstring>, bool> answers;  // by the lower-case DLL name
};

CSideBySideStore::CSideBySideStore(std::wstring root) : m_state(std::make_unique<CState>())
{
    m_state->root = std::move(root);
}

CSideBySideStore::~CSideBySideStore() = default;

bool CSideBySideStore::Holds(EMachine machine, const std::wstring &name)
{
    const wchar_t *prefix = machine == EMachine::X86 ? L"x86_" : machine == EMachine::X64 ? L"amd64_" : nullptr;
    if (!prefix || m_state->root.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto listed = m_state->assemblies.find(machine);
    if (listed == m_state->assemblies.end()) {
        std::vector<std::wstring> folders;
        WIN32_FIND_DATAW found;
        CFindHandle find(FindFirstFileW(JoinPath(m_state->root, std::wstring(prefix) + L"*").c_str(), &found));
        for (bool more = static_cast<bool>(find); more; more = FindNextFileW(find.Get(), &found) != FALSE)
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                folders.push_back(JoinPath(m_state->root, found.cFileName));
        listed = m_state->assemblies.emplace(machine, std::move(folders)).first;
    }
    auto answer = m_state->answers.emplace(std::make_pair(machine, Lower(name)), false);
    if (answer.second)
        answer.first->second = std::any_of(listed->second.begin(), listed->second.end(),
                                           [&](const std::wstring &folder) { return !FileIn(folder, name).empty(); });
    return answer.first->second;
}

std::wstring SideBySideFolder()
{
    const std::wstring windows = Folder(GetWindowsDirectoryW);
    return windows.empty() ? std::wstring() : windows + L"\\WinSxS";
}

std::vector<CMissingDependency> FindMissingDependencies(const std::wstring &path,
                                                        const std::vector<std::wstring> &folders,
                                                        CSideBySideStore *sideBySide, const CPeImage *headers)
{
    std::vector<CMissingDependency> missing;
    // A module still to be walked, with its headers.
    struct CModule {
        std::wstring path;
        CPeImage image;
    };
    std::deque<CModule> modules;
    if (headers) {
        modules.push_back({path, *headers});
    } else {
        CPeImage image;
        std::string why;
        if (ReadPeFile(path, &image, &why) != EPeFile::Image)
            return missing;
        modules.push_back({path, std::move(image)});
    }
    const EMachine machine = modules.front().image.machine;
    const std::wstring own = FolderOf(path);
    std::set<std::wstring> seen;  // lower-case names already looked for
    seen.insert(Lower(NameOf(path)));
    // Whether the file at file is there and no module for another machine;
    // when it is a module, its headers go to *image.
    auto usable = [&](const std::wstring &file, std::optional<CPeImage> *image) {
        if (file.empty())
            return false;
        CPeImage read;
        std::string why;
        if (ReadPeFile(file, &read, &why) != EPeFile::Image)
            return true;
        if (read.machine != machine)
            return false;
        if (image)
            *image = std::move(read);
        return true;
    };
    for (size_t walked = 0; !modules.empty() && walked < kMostModulesWalked; ++walked) {
        const CModule module = std::move(modules.front());
        modules.pop_front();
        for (const std::string &import : module.image.imports) {
            const std::wstring name = FromUtf8(import);
            const std::wstring lower = Lower(name);
            if (IsApiSetName(lower) || !seen.insert(lower).second)
                continue;
            // A DLL beside the plug-in is the plug-in's own, and what it
            // needs is looked for too; one elsewhere belongs to the system.
            // Names with wildcards are no file names the loader finds. A
            // DLL for another machine than the plug-in's is none the loader
            // takes.
            if (name.find_first_of(L"*?\\/") != std::wstring::npos) {
                missing.push_back({import, ToUtf8(NameOf(module.path))});
                continue;
            }
            const std::wstring beside = FileIn(own, name);
            std::optional<CPeImage> besideImage;
            if (usable(beside, &besideImage)) {
                if (besideImage)
                    modules.push_back({beside, std::move(*besideImage)});
                continue;
            }
            auto there = [&](const std::wstring &folder) { return usable(FileIn(folder, name), nullptr); };
            bool found = std::any_of(folders.begin(), folders.end(), there) ||
                         (sideBySide && sideBySide->Holds(machine, name));
            if (!found)
                missing.push_back({import, ToUtf8(NameOf(module.path))});
        }
    }
    return missing;
}

CDependencySearch::CDependencySearch(std::wstring sideBySideRoot) : m_sideBySide(std::move(sideBySideRoot))
{
    for (EPlatform platform : kPlatforms)
        m_folders[static_cast<size_t>(platform)] = DependencyFolders(platform);
}

std::vector<CMissingDependency> CDependencySearch::Missing(const std::wstring &path, EPlatform platform,
                                                           const CPeImage *headers)
{
    return FindMissingDependencies(path, m_folders[static_cast<size_t>(platform)], &m_sideBySide, headers);
}

std::string MissingDependencyMessage(const std::vector<CMissingDependency> &missing)
{
    std::string message;
    for (const CMissingDependency &dependency : missing) {
        if (!message.empty())
            message += "; ";
        message += "needs " + dependency.name + " (not found), wanted by " + dependency.wantedBy;
    }
    return message;
}

}  // namespace ScanHost
