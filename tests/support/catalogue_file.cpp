// The catalogue's file on disk as its tests see it.
#include "tests/support/catalogue_file.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "host/base/path.h"
#include "host/catalogue/document.h"
#include "host/catalogue/journal.h"
#include "host/text/utf8.h"
#include "tests/support/catalogue_entries.h"

namespace CatalogueSupport {

using namespace ScanHost;
using Json = nlohmann::json;

bool Exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<CModuleEntry> CatalogueFile::OnDisk(const std::wstring &path)
{
    std::string bytes, reason, journal;
    std::vector<CModuleEntry> modules;
    EXPECT_TRUE(FixtureFiles::ReadFileBytes(path, &bytes));
    EXPECT_EQ(ParseCatalogue(bytes, &modules, &reason), ECatalogueRead::Read) << reason;
    if (!FixtureFiles::ReadFileBytes(path + L".journal", &journal))
        return modules;
    auto find = [&](const std::string &path) {
        return std::find_if(modules.begin(), modules.end(), [&](const CModuleEntry &module) {
            return PathsEqual(FromUtf8(module.path), FromUtf8(path));
        });
    };
    for (size_t at = 0, end; (end = journal.find('\n', at)) != std::string::npos; at = end + 1) {
        Json line = Json::parse(journal.substr(at, end - at));
        if (at == 0) {
            EXPECT_EQ(line["format"], "quenmoor-catalogue-journal");
            if (line["document"] != DocumentDigest(bytes))
                break;
        } else if (line.contains("remove")) {
            auto found = find(line["remove"]);
            if (found != modules.end())
                modules.erase(found);
        } else {
            std::vector<CModuleEntry> one;
            EXPECT_EQ(ParseCatalogue(Json{{"format", "quenmoor-catalogue"}, {"version", 3},
                                          {"modules", {line["put"]}}}.dump(),
                                     &one, &reason),
                      ECatalogueRead::Read)
                << reason;
            auto found = find(one.at(0).path);
            if (found != modules.end())
                *found = one[0];
            else
                modules.push_back(one[0]);
        }
    }
    return InPathOrder(modules);
}

uint64_t CatalogueFile::FileSize(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace CatalogueSupport
