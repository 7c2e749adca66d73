// The standard plug-in folders from the registry and the environment.
#include "host/discovery/standardfolders.h"

#include <windows.h>

#include <algorithm>

#include "host/base/handle.h"
#include "host/base/path.h"

namespace ScanHost {

namespace {

// An environment variable's value; empty when it is not set.
std::wstring Environment(const wchar_t *name)
{
    std::wstring value(256, L'\0');
    for (;;) {
        DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0)
            return std::wstring();
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

// The first of two environment variables that is set.
std::wstring EitherEnvironment(const wchar_t *name, const wchar_t *otherwise)
{
    std::wstring value = Environment(name);
    return value.empty() ? Environment(otherwise) : value;
}

// VSTPluginsPath of HKLM\SOFTWARE\VST in one view of the registry (view:
// KEY_WOW64_64KEY or KEY_WOW64_32KEY), environment variables in it expanded;
// empty when it is not there.
std::wstring RegistryVstFolder(REGSAM view)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VST", 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS)
        return std::wstring();
    CRegistryKey key(opened);
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD bytes = 0;
        if (RegGetValueW(opened, nullptr, L"VSTPluginsPath", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
                ERROR_SUCCESS ||
            bytes < sizeof(wchar_t))
            return std::wstring();
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        LSTATUS read = RegGetValueW(opened, nullptr, L"VSTPluginsPath", RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
        if (read == ERROR_MORE_DATA)
            continue;  // made longer in between
        if (read != ERROR_SUCCESS)
            return std::wstring();
        value.resize(wcsnlen(value.c_str(), value.size()));
        return value;
    }
    return std::wstring();
}

// The folders of a list separated by ";", empty ones left out.
std::vector<std::wstring> SplitList(const std::wstring &list)
{
    std::vector<std::wstring> parts;
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = std::min(list.find(L';', begin), list.size());
        if (end > begin)
            parts.push_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

// A folder as it is listed: full, without a closing separator but on a
// drive's root; empty when it cannot be made full.
std::wstring ListedForm(const std::wstring &folder)
{
    std::wstring full = folder.empty() ? std::wstring() : FullPath(folder);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/'))
        full.pop_back();
    return full;
}

bool IsFolder(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(ExtendedPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Every standard folder there may be, existing or not, each once.
std::vector<std::wstring> StandardFolderCandidates()
{
    std::vector<std::wstring> named;
    // A folder inside a base folder; nothing when the base is not set.
    auto within = [&named](const std::wstring &base, const wchar_t *folder) {
        if (!base.empty())
            named.push_back(JoinPath(base, folder));
    };
    const std::wstring programFiles[] = {EitherEnvironment(L"ProgramW6432", L"ProgramFiles"),
                                         Environment(L"ProgramFiles(x86)")};
    const std::wstring commonFiles[] = {EitherEnvironment(L"CommonProgramW6432", L"CommonProgramFiles"),
                                        Environment(L"CommonProgramFiles(x86)")};

    named.push_back(RegistryVstFolder(KEY_WOW64_64KEY));
    named.push_back(RegistryVstFolder(KEY_WOW64_32KEY));
    for (int machine = 0; machine < 2; ++machine) {
        within(programFiles[machine], L"VSTPlugins");
        within(programFiles[machine], L"Steinberg\\VSTPlugins");
        within(commonFiles[machine], L"VST2");
        within(commonFiles[machine], L"Steinberg\\VST2");
    }
    for (const std::wstring &common : commonFiles)
        within(common, L"VST3");
    for (const std::wstring &common : commonFiles)
        within(common, L"CLAP");
    within(Environment(L"LOCALAPPDATA"), L"Programs\\Common\\CLAP");
    for (const std::wstring &folder : SplitList(Environment(L"CLAP_PATH")))
        named.push_back(folder);

    std::vector<std::wstring> folders;
    for (const std::wstring &folder : named) {
        std::wstring listed = ListedForm(folder);
        if (!listed.empty() && std::none_of(folders.begin(), folders.end(), [&](const std::wstring &earlier) {
                return PathsEqual(earlier, listed);
            }))
            folders.push_back(listed);
    }
    return folders;
}

}  // namespace

std::vector<std::wstring> StandardPluginFolders()
{
    std::vector<std::wstring> folders = StandardFolderCandidates();
    folders.erase(std::remove_if(folders.begin(), folders.end(), [](const std::wstring &folder) {
                      return !IsFolder(folder);
                  }),
                  folders.end());
    return folders;
}

}  // namespace ScanHost
