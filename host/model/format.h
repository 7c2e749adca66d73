// The plug-in formats a scan knows, and their names as the protocol, the
// catalogue and the events spell them: "vst2", "vst3", "clap". Every module
// and plug-in entry is of exactly one.
#pragma once

#include <optional>
#include <string_view>

namespace ScanHost {

enum class EFormat { Vst2, Vst3, Clap };
constexpr EFormat kFormats[] = {EFormat::Vst2, EFormat::Vst3, EFormat::Clap};

// "vst2", "vst3" or "clap".
const char *FormatName(EFormat format);
// The format of a name; nothing for a name that is none.
std::optional<EFormat> FormatFromName(std::string_view name);

// A set of formats, as a field of the entries names the formats that carry it.
using CFormatSet = unsigned;
constexpr CFormatSet FormatBit(EFormat format)
{
    return 1u << static_cast<unsigned>(format);
}
constexpr CFormatSet kVst2 = FormatBit(EFormat::Vst2);
constexpr CFormatSet kVst3 = FormatBit(EFormat::Vst3);
constexpr CFormatSet kClap = FormatBit(EFormat::Clap);
constexpr CFormatSet kEveryFormat = kVst2 | kVst3 | kClap;

// VST 3's category of the classes that are plug-ins; its other classes
// (controllers, ...) are not.
constexpr char kVst3AudioModuleClass[] = "Audio Module Class";

}  // namespace ScanHost
