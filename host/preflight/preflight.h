// The look at a module file before any server loads it: what its headers
// alone decide (not a Windows module, a module for a machine no server loads,
// a module without its format's entry point, a VST 3 bundle without a
// binary), so that such a file is never loaded
// and its start-up code never runs, and otherwise which platform's server
// loads it. Nothing here loads or runs the module.
#pragma once

#include <optional>
#include <string>

#include "host/model/entries.h"
#include "host/model/format.h"
#include "host/model/platform.h"
#include "host/pe/peimage.h"

namespace ScanHost {

// What the file alone says of a module: its outcome, or the platform whose
// server is to load it.
struct CPreflight {
    std::optional<EOutcome> outcome;  // set when the file decides
    std::string message;
    std::string version;  // for a DLL without an entry point: its file's version text
    EPlatform platform = kBuildPlatform;  // when it does not: the server that loads it
    // When it does not, and the headers could be read: they, for the walk
    // through the DLLs it needs, so that its file is read once.
    std::optional<CPeImage> headers;
};

// Looks at the module file at path, a module of format. Its headers decide
// not-a-plugin ("not a Windows module" for bytes that are no whole image or
// whose import directory cannot be read, or the server's own message for a
// module without its format's entry point: VSTPluginMain or main,
// GetPluginFactory, clap_entry) and unsupported-machine (a module for any
// machine but x86 and x64, named in the message). A VST 3 module whose path
// is its bundle's folder is a bundle without a binary: not-a-plugin.
// Otherwise the module goes to the x86 or x64 server by its machine; a file
// that cannot be read goes to this process's own platform's server, which
// then says why.
CPreflight ExamineModule(const std::wstring &path, EFormat format = EFormat::Vst2);

// The version text a scan server gives a module from its file's version
// block: the product version when either of its words is non-zero, otherwise
// the file version, as "1.4.0.0"; empty when there is neither.
std::string FileVersionText(const std::wstring &path);

}  // namespace ScanHost
