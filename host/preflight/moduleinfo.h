// What a VST 3 bundle's moduleinfo.json says of the module's classes, read
// as any untrusted file is: bounded in size and nesting, in the JSON5 forms
// the file may take (comments, trailing commas). It is never more than a
// second word beside what the loaded module answers: a file that cannot be
// read is a warning, and where the two disagree the module's answer stands
// and a warning names the difference.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/model/entries.h"

namespace ScanHost {

struct CModuleInfoClass {
    std::string cid;  // as the file writes it
    std::string category, name, version;
};

// The largest moduleinfo.json read, and the deepest nesting of lists and
// objects in one.
constexpr size_t kLargestModuleInfo = 1u << 20;
constexpr int kDeepestModuleInfo = 16;

enum class EModuleInfoRead { Absent, Read, Broken };

// Parses the text of a moduleinfo.json into its classes. False with the
// reason in *why when it is no such file: no JSON even with its comments and
// trailing commas, nested deeper than kDeepestModuleInfo, or without a list
// of classes of the right types.
bool ParseModuleInfo(std::string_view text, std::vector<CModuleInfoClass> *classes, std::string *why);

// Reads <bundle>\Contents\Resources\moduleinfo.json: Absent when there is
// none, Broken with the reason in *why when it cannot be read, is larger than
// kLargestModuleInfo or cannot be parsed.
EModuleInfoRead ReadModuleInfo(const std::wstring &bundle, std::vector<CModuleInfoClass> *classes,
                               std::string *why);

// The warnings that name where the file's audio module classes and the
// plug-ins the loaded module gave differ: a class missing from either side,
// another name, another version; none when they agree.
std::vector<std::string> CompareModuleInfo(const std::vector<CModuleInfoClass> &classes,
                                           const std::vector<CPluginEntry> &plugins);

}  // namespace ScanHost
