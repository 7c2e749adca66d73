// The catalogue's file on disk as its tests see it: a fixture with a
// temporary folder, and the catalogue's entries read from the document and
// its journal as a host reads them while a scan runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/model/entries.h"
#include "tests/fixtures/fixture_files.h"

namespace CatalogueSupport {

// Whether a file or folder is at path.
bool Exists(const std::wstring &path);

class CatalogueFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(temp.path.empty()); }

    // The catalogue's entries as a host reads them while a scan runs: the
    // document, and over it the journal's whole lines when its first line
    // names that document. Each entry is read as a document of one module.
    std::vector<ScanHost::CModuleEntry> OnDisk(const std::wstring &path);

    // A file's size in bytes; 0 when there is none.
    static uint64_t FileSize(const std::wstring &path);

    FixtureFiles::CTempFolder temp;
    std::string warning, error;
};

}  // namespace CatalogueSupport
