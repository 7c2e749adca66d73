// The platforms a scan server is built for, and so the machines a module can
// be scanned on: the x86 server loads 32-bit modules, the x64 server 64-bit
// ones. Their names are the ones reports and catalogues give.
#pragma once

namespace ScanHost {

enum class EPlatform { X86, X64 };
constexpr EPlatform kPlatforms[] = {EPlatform::X86, EPlatform::X64};
// The platform of this process.
constexpr EPlatform kBuildPlatform = sizeof(void *) == 8 ? EPlatform::X64 : EPlatform::X86;

// "x86" or "x64", as reports and catalogues name the platform.
const char *PlatformName(EPlatform platform);

}  // namespace ScanHost
