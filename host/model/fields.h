// A plug-in entry's fields, listed once: each field's key (as the catalogue
// and the VST 2 report name it), its member of CPluginEntry and the formats
// whose entries carry it; its type follows from its member's. The
// catalogue's writer and reader, the VST 2 report's parser and the test that
// holds the catalogue's schema to this list all go through it, in its order,
// which is the document's: a field is added by its member in CPluginEntry
// and its line here.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "host/model/entries.h"
#include "host/model/format.h"

namespace ScanHost {

// A field's type: a text, a whole number (32 bits, signed or not, by its
// member), true or false, or a list of texts.
enum class EFieldType { Text, Number, Flag, Texts };

using CFieldMember = std::variant<std::string CPluginEntry::*, int32_t CPluginEntry::*, uint32_t CPluginEntry::*,
                                  bool CPluginEntry::*, std::vector<std::string> CPluginEntry::*>;

struct CPluginField {
    const char *key;
    CFieldMember member;
    CFormatSet formats;  // the formats whose entries carry it
};

// Every plug-in entry has, besides these, its format and platform (which
// server scanned it), and what its own scan came to (a shell's plug-in's
// outcome, message, failure, dialogs and warnings).
inline const CPluginField kPluginFields[] = {
    {"id", &CPluginEntry::id, kEveryFormat},
    {"name", &CPluginEntry::name, kEveryFormat},
    {"vendor", &CPluginEntry::vendor, kEveryFormat},
    {"product", &CPluginEntry::product, kVst2},
    {"version", &CPluginEntry::version, kEveryFormat},
    {"sdkVersion", &CPluginEntry::sdkVersion, kVst3},
    {"description", &CPluginEntry::description, kClap},
    {"url", &CPluginEntry::url, kClap},
    {"numInputs", &CPluginEntry::numInputs, kEveryFormat},
    {"numOutputs", &CPluginEntry::numOutputs, kEveryFormat},
    {"wantsMidi", &CPluginEntry::wantsMidi, kEveryFormat},
    {"sendsMidi", &CPluginEntry::sendsMidi, kEveryFormat},
    {"audio64", &CPluginEntry::audio64, kVst2},
    {"category", &CPluginEntry::category, kVst2},
    {"synthEdit", &CPluginEntry::synthEdit, kVst2},
    {"instrument", &CPluginEntry::instrument, kVst3 | kClap},
    {"subCategories", &CPluginEntry::subCategories, kVst3},
    {"classFlags", &CPluginEntry::classFlags, kVst3},
    {"cardinality", &CPluginEntry::cardinality, kVst3},
    {"features", &CPluginEntry::features, kClap},
};

inline EFieldType TypeOf(const CPluginField &field)
{
    switch (field.member.index()) {
    case 0: return EFieldType::Text;
    case 1:
    case 2: return EFieldType::Number;
    case 3: return EFieldType::Flag;
    }
    return EFieldType::Texts;
}

inline bool Carries(const CPluginField &field, EFormat format)
{
    return (field.formats & FormatBit(format)) != 0;
}

}  // namespace ScanHost
