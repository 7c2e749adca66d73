// Catalogue entries for the catalogue's tests: equality and printing of the
// model's entries, and a sample catalogue in which every field has a value
// other than its default somewhere and every outcome appears.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "host/model/entries.h"

namespace ScanHost {

bool operator==(const CFailure &a, const CFailure &b);
bool operator==(const CDialog &a, const CDialog &b);
bool operator==(const CMissingDependency &a, const CMissingDependency &b);
bool operator==(const CPluginEntry &a, const CPluginEntry &b);
bool operator==(const CModuleEntry &a, const CModuleEntry &b);
// A module entry as the catalogue's text gives it.
void PrintTo(const CModuleEntry &module, std::ostream *out);

}  // namespace ScanHost

namespace CatalogueSupport {

ScanHost::CFailure Failure(const char *stage, std::optional<uint32_t> exitCode, const char *dump);
// A module entry of 123456 bytes with fixed times.
ScanHost::CModuleEntry Module(const char *path, ScanHost::EOutcome outcome, const char *message,
                              ScanHost::CFailure failure = {});
// Every field with a value other than its default somewhere, every outcome,
// texts that need escapes, in no particular order.
std::vector<ScanHost::CModuleEntry> SampleModules();
// The entries in the catalogue's order: by path, ignoring letter case.
std::vector<ScanHost::CModuleEntry> InPathOrder(std::vector<ScanHost::CModuleEntry> modules);

}  // namespace CatalogueSupport
