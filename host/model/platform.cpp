// The platforms' names, as the protocol spells them.
#include "host/model/platform.h"

#include "protocol/protocol.h"

namespace ScanHost {

const char *PlatformName(EPlatform platform)
{
    return platform == EPlatform::X64 ? Protocol::kPlatformX64 : Protocol::kPlatformX86;
}

}  // namespace ScanHost
