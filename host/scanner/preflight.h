// The look at a module file before any server loads it: what its headers
// alone decide (not a Windows module, a module for another machine, a DLL
// without a plug-in entry point), so that such a file is never loaded and its
// start-up code never runs; and, after the loader reported a DLL not found,
// which of the DLLs it needs are nowhere the loader looks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/scanner/result.h"

namespace ScanHost {

// What the file alone says of a module.
struct CPreflight {
    EOutcome outcome;
    std::string message;
    std::string version;  // for a DLL without an entry point: its file's version text
};

// The outcome for the module file at path when its headers decide it:
// not-a-plugin ("not a Windows module" for bytes that are no whole image or
// whose import directory cannot be read, or the server's own message for a
// module without an entry point), or not-x86. Nothing when the module must be loaded to tell,
// or the file cannot be read (the server then says why).
std::optional<CPreflight> ExamineModule(const std::wstring &path);

// The version text a scan server gives a module from its file's version
// block: the product version when either of its words is non-zero, otherwise
// the file version, as "1.4.0.0"; empty when there is neither.
std::string FileVersionText(const std::wstring &path);

// The folders the loader searches for a 32-bit module's DLLs after the
// module's own folder, in its order: the system folder (the WOW64 one when
// this process is 64-bit), the 16-bit system folder, the Windows folder, and
// each folder on this process's PATH (which a server inherits).
std::vector<std::wstring> DependencyFolders();

// The DLLs that the module at path needs, directly or through DLLs found in
// its own folder, and that are neither in that folder nor in any of folders;
// API-set names ("api-ms-win-...", "ext-ms-...") are always present. Each
// missing name is listed once, with the first module found wanting it.
// Modules whose headers cannot be read are taken as they are.
std::vector<CMissingDependency> FindMissingDependencies(const std::wstring &path,
                                                        const std::vector<std::wstring> &folders);

// The message for missing DLLs: "needs A.dll (not found), wanted by Foo.dll",
// one such clause per DLL, joined by "; ".
std::string MissingDependencyMessage(const std::vector<CMissingDependency> &missing);

}  // namespace ScanHost
