// The formats' names, as the protocol spells them.
#include "host/model/format.h"

#include "protocol/protocol.h"

namespace ScanHost {

const char *FormatName(EFormat format)
{
    switch (format) {
    case EFormat::Vst3: return Protocol::kFormatVst3;
    case EFormat::Clap: return Protocol::kFormatClap;
    case EFormat::Vst2: break;
    }
    return Protocol::kFormatVst2;
}

std::optional<EFormat> FormatFromName(std::string_view name)
{
    for (EFormat format : kFormats)
        if (name == FormatName(format))
            return format;
    return std::nullopt;
}

}  // namespace ScanHost
