// What a server's answer says of how the module fared, for a program, in
// every format: failed to load (with the system's error number when the
// system refused the load), not a plug-in, no room left in the server, some
// other failure, or none. The module reports of formats beyond VST 2 carry it
// as members a program reads; the VST 2 report carries it only as its error
// text, whose bytes are fixed for VST 2 hosts, and Vst2Answer is the one
// place those texts are read, every one of them from protocol/protocol.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ScanHost {

enum class EAnswerFailure {
    None,                // the module was read
    LoadFailed,          // it could not be loaded, or its own initialisation refused
    NotAPlugin,          // it is no plug-in of its format
    ResourcesExhausted,  // the server has no room for another module: a fresh one serves the request
    Other,               // any other failure the server gave
};

struct CAnswerFailure {
    EAnswerFailure kind = EAnswerFailure::None;
    // With LoadFailed, when the system refused the load: its error number
    // (126: the module or one of its dependencies was not found).
    std::optional<uint32_t> systemError;
};

// What a VST 2 report's error text says: none for "", LoadFailed with the
// number of "Failed to load library, err=126", NotAPlugin for the server's
// verdicts that the module is no VST 2 plug-in (no entry point, the entry
// point returned nothing, a wrong magic number, a jBridge module),
// ResourcesExhausted, and Other for any other text.
CAnswerFailure Vst2Answer(const std::string &error);

}  // namespace ScanHost
