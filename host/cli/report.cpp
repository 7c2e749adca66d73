// --report FILE.
#include "host/cli/report.h"

#include <windows.h>

#include "host/base/clock.h"
#include "host/base/path.h"
#include "host/page/page.h"
#include "host/text/utf8.h"

using namespace ScanHost;

bool ReportPathUsable(const std::string &path, std::string *error)
{
    const std::wstring full = FullPath(FromUtf8(path));
    const DWORD attributes = full.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(full.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = "--report names a folder, not a file: " + path;
        return false;
    }
    const std::wstring folder = FolderOf(full);
    const DWORD folderAttributes = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(folder.c_str());
    if (folderAttributes == INVALID_FILE_ATTRIBUTES || !(folderAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = "--report: no such folder: " + ToUtf8(folder.empty() ? FromUtf8(path) : folder);
        return false;
    }
    return true;
}

bool WriteReport(const std::string &path, const std::vector<CModuleEntry> &modules, const std::wstring &cataloguePath,
                 std::string *error)
{
    const std::string page = ReportPage(modules, {ToUtf8(cataloguePath), CurrentUtcTime()});
    return WriteReportPage(FullPath(FromUtf8(path)), page, error);
}
