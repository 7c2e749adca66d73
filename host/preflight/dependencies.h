// After the loader reported a DLL not found: which of the DLLs a module needs
// are nowhere the loader looks, found from the files alone (the module's
// imports, the folders of the loader's search and the side-by-side store).
// Nothing here loads a module; every file is read as untrusted.
#pragma once

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/model/entries.h"
#include "host/model/platform.h"
#include "host/pe/peimage.h"

namespace ScanHost {

// The folders a server's loader searches for the DLLs of a module of
// platform after the module's own folder, in the order of a load with an
// altered search path, as this process reaches them: that platform's system
// folder (for x86 on 64-bit Windows the WOW64 one, for x64 seen from a 32-bit
// process the one the file system would otherwise redirect), the 16-bit
// system folder, the Windows folder, the current directory (a server is
// started in this process's and keeps it) and each folder on this process's
// PATH (which a server inherits), the system folder and those in it taken as
// that platform's.
std::vector<std::wstring> DependencyFolders(EPlatform platform);

// The side-by-side store, where the loader also finds the DLLs of shared
// assemblies (the Visual C++ 2005 and 2008 run times among them): a DLL is
// there for a machine when a folder of that machine's assemblies,
// "<arch>_<name>_<key>_<version>_<language>_<hash>" with arch "x86" or
// "amd64", holds a file of its name. The store's folder is listed once per
// machine, at the first question for it, and every answer is kept: one store
// serves a whole scan. Safe to use from several threads.
class CSideBySideStore {
public:
    // root: the store's folder; one that cannot be listed holds nothing.
    explicit CSideBySideStore(std::wstring root);
    ~CSideBySideStore();
    CSideBySideStore(const CSideBySideStore &) = delete;
    CSideBySideStore &operator=(const CSideBySideStore &) = delete;

    // Whether an assembly for machine holds a DLL named name (in any letter
    // case); false for a machine other than x86 and x64.
    bool Holds(EMachine machine, const std::wstring &name);

private:
    struct CState;
    std::unique_ptr<CState> m_state;
};

// This system's side-by-side store: the WinSxS folder of the Windows folder.
std::wstring SideBySideFolder();

// The DLLs that the module at path needs, directly or through DLLs found in
// its own folder, and that are neither in that folder nor in any of folders
// nor, when sideBySide is given, in an assembly of the module's machine
// there; API-set names ("api-ms-win-...", "ext-ms-...") are always present,
// and a DLL whose header names another machine than the module's is not.
// Each missing name is listed once, with the first module found wanting it.
// Modules whose headers cannot be read are taken as they are. headers, when
// given, are those of the module at path, which is then not read again.
std::vector<CMissingDependency> FindMissingDependencies(const std::wstring &path,
                                                        const std::vector<std::wstring> &folders,
                                                        CSideBySideStore *sideBySide = nullptr,
                                                        const CPeImage *headers = nullptr);

// What the missing-DLL walks of one run share, read once when the run
// begins: the folders each platform's loader searches (DependencyFolders,
// this process's PATH among them) and the side-by-side store. Safe to use
// from several threads.
class CDependencySearch {
public:
    // sideBySideRoot: the store's folder (see CSideBySideStore).
    explicit CDependencySearch(std::wstring sideBySideRoot);

    // FindMissingDependencies for a module of platform, over this run's
    // folders and store.
    std::vector<CMissingDependency> Missing(const std::wstring &path, EPlatform platform,
                                            const CPeImage *headers);

private:
    std::vector<std::wstring> m_folders[std::size(kPlatforms)];
    CSideBySideStore m_sideBySide;
};

// The message for missing DLLs: "needs A.dll (not found), wanted by Foo.dll",
// one such clause per DLL, joined by "; ".
std::string MissingDependencyMessage(const std::vector<CMissingDependency> &missing);

}  // namespace ScanHost
