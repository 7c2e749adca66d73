// Discovery: the modules to scan, found from the files and folders a user
// named. Every module is a full Windows path, listed once however many ways it
// was reached, in the path order of host/base/path.h (PathLess), with the
// fingerprint the folder listing gave it; problems along the way are
// reported with the modules that were found, never instead of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/base/fingerprint.h"

namespace ScanHost {

// Something that kept part of a path from being searched.
struct CDiscoveryProblem {
    std::wstring path;   // the full path concerned (as given when it has none)
    std::string reason;  // UTF-8, e.g. "does not exist"; without the path
    // The path is there but was not read, whole or in part: modules under it
    // may exist unseen.
    bool unread = false;
};

struct CDiscovery {
    std::vector<std::wstring> modules;  // full paths in path order, no file twice
    // modules[i]'s fingerprint, as ReadFingerprint would give it; none when
    // it could not be read.
    std::vector<std::optional<CFingerprint>> fingerprints;
    std::vector<std::wstring> searched;       // the paths given, made full, in their order
    std::vector<CDiscoveryProblem> problems;  // in path order
};

// Finds the modules in paths: a folder is searched with all its subfolders
// and every file in it whose name ends in ".dll" (any letter case) is a
// module; a file named directly is a module whatever its name. A file reached
// twice, by a name that differs only in letter case or through another
// spelling of the same file (a link or a junction), is listed once, under the
// first of its paths in path order. Links to folders are followed, except into
// a folder that encloses them. A path that does not exist and a folder that
// cannot be read are problems; the search goes on past them. A module's
// fingerprint comes from the folder's listing, without opening the file; a
// file named directly, or reached through a link, has its attributes read.
CDiscovery DiscoverModules(const std::vector<std::wstring> &paths);

}  // namespace ScanHost
