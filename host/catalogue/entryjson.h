// Module entries as the catalogue's JSON, shared by the two texts of this
// room that hold them (the document and the journal): an entry to an object
// with its keys in the document's order, and the strict reading of one back.
// A reading that finds the text wrong throws CBadDocument, saying where and
// why; each reader of this room catches it before it returns, so that no
// exception leaves the room.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/model/entries.h"

namespace ScanHost::CatalogueJson {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A text that is not a catalogue's, with where and why.
struct CBadDocument {
    std::string reason;
};

// Throws CBadDocument saying "where: what".
[[noreturn]] void Bad(const std::string &where, const std::string &what);
// The place of key inside where, as messages name it: "modules[3].size".
std::string Member(const std::string &where, const char *key);
// The value of key in object; nullptr when there is none.
const Json *Find(const Json &object, const char *key);
// The value of key in object; throws when there is none.
const Json &Require(const Json &object, const char *key, const std::string &where);
// Throws, naming expected and what value is, unless ok.
void Expect(bool ok, const Json &value, const char *expected, const std::string &where);
// The value as a text; throws when it is none.
std::string String(const Json &value, const std::string &where);
// The value as a whole number from least to most; throws when it is none.
int64_t Integer(const Json &value, int64_t least, uint64_t most, const std::string &where);

// The module's entry as the document holds it: the keys in their order, the
// optional ones only where they apply.
OrderedJson ModuleJson(const CModuleEntry &module);
// The module entry of object, read from a document or journal of version:
// strict about the types of the keys it knows and the outcome names; keys it
// does not know are ignored.
CModuleEntry ReadModule(const Json &object, const std::string &where, int64_t version);

// No catalogue nests deeper than a few levels (the document, its list of
// modules, a module, its plug-ins, a plug-in, its dialogs, a dialog); one
// nested deeper than this is not read.
const size_t kDeepestNesting = 64;
// Whether text opens more than kDeepestNesting lists and objects inside one
// another, counted outside strings as a JSON reader counts them up to the
// first error.
bool NestedTooDeep(std::string_view text);
// What the parser says is wrong and where, without its own error number.
std::string ParseErrorText(const Json::parse_error &error);

}  // namespace ScanHost::CatalogueJson
