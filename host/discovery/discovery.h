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
#include "host/model/format.h"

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
    // modules[i]'s format, from how it was found.
    std::vector<EFormat> formats;
    // For a binary inside a VST 3 bundle: the bundle's folder; for a bundle
    // that holds no binary, listed as a module of its own: the same folder
    // as modules[i]; empty for every other module.
    std::vector<std::wstring> bundles;
    std::vector<std::wstring> searched;       // the paths given, made full, in their order
    std::vector<CDiscoveryProblem> problems;  // in path order
};

// Finds the modules in paths: a folder is searched with all its subfolders
// for modules by their names (any letter case): ".dll" files are VST 2
// modules, ".vst3" files VST 3 modules, ".clap" files CLAP modules, and a
// folder named ".vst3" is a VST 3 bundle, never searched as a folder of its
// own: each binary in it (Contents\<machine>-win\<bundle's name> for the
// machines x86, x86_64, arm64ec, arm64 and arm64x) is a VST 3 module, and a
// bundle with none is listed as a module itself (the look before loading
// says it has no binary). A file named directly is a module whatever its
// name, of the format its name says (VST 2 for any other name); a bundle
// named directly is a bundle. A file reached twice, by a name that differs
// only in letter case or through another spelling of the same file (a link
// or a junction), is listed once, under the first of its paths in path
// order. Links to folders are followed, except into a folder that encloses
// them. A path that does not exist and a folder that cannot be read are
// problems; the search goes on past them. A module's fingerprint comes from
// the folder's listing, without opening the file; a file named directly, a
// bundle's binary, or a file reached through a link, has its attributes read.
CDiscovery DiscoverModules(const std::vector<std::wstring> &paths);

}  // namespace ScanHost
