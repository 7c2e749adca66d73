// The standard plug-in folders: where installers put the plug-ins of the
// formats the scan knows, for both machines, from the registry and the
// environment as this system has them. Only folders are named here; the walk
// (discovery.h) finds the modules in them. A 32-bit program finds the 64-bit
// folders too.
#pragma once

#include <string>
#include <vector>

namespace ScanHost {

// The standard folders that exist, full paths in a fixed order, each once
// (letter case and a closing separator ignored), of these:
//   VST 2: VSTPluginsPath of HKLM\SOFTWARE\VST in the registry's 64-bit and
//          32-bit views; VSTPlugins and Steinberg\VSTPlugins in Program Files,
//          VST2 and Steinberg\VST2 in Common Files;
//   VST 3: VST3 in Common Files;
//   CLAP:  CLAP in Common Files, %LOCALAPPDATA%\Programs\Common\CLAP and each
//          folder of CLAP_PATH (separated by ";");
// each of Program Files and Common Files first the 64-bit one (ProgramW6432,
// CommonProgramW6432; ProgramFiles, CommonProgramFiles where those are not
// set, as on 32-bit Windows), then the 32-bit one (ProgramFiles(x86),
// CommonProgramFiles(x86)). A value that is not set adds nothing.
std::vector<std::wstring> StandardPluginFolders();

}  // namespace ScanHost
