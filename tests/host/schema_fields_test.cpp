// The catalogue's schema (schema/catalogue.schema.json) held to the one list
// of a plug-in entry's fields (host/model/fields.h): every field is a
// property of the plug-in entry with the type of its member, every format's
// entries require exactly the fields that format carries, and the schema
// names no plug-in field the list does not have.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <string>

#include "host/catalogue/files.h"
#include "host/model/fields.h"
#include "tests/fixtures/fixture_files.h"

using namespace ScanHost;
using Json = nlohmann::json;

namespace {

// Keys of a plug-in entry that are no field of the list: which server
// scanned it (required), its format (absent in older catalogues), and what
// its own scan came to.
const std::set<std::string> kEntryKeys = {"platform"};
const std::set<std::string> kFormatKeys = {"format"};
const std::set<std::string> kScanKeys = {"shellId",   "outcome", "message",     "stage",   "exitCode",
                                         "dump",      "exception", "faultModule", "dialogs", "warnings"};

Json Schema()
{
    std::string text, error;
    EXPECT_EQ(ReadCatalogueFile(FixtureFiles::WindowsPath(SCHEMA_FILE), "the schema", &text, &error),
              EFileRead::Read)
        << error;
    return Json::parse(text);
}

// The schema of a property, its reference followed.
const Json &Resolved(const Json &schema, const Json &property)
{
    auto reference = property.find("$ref");
    if (reference == property.end())
        return property;
    const std::string prefix = "#/$defs/";
    const std::string target = reference->get<std::string>();
    EXPECT_EQ(target.compare(0, prefix.size(), prefix), 0) << target;
    return schema["$defs"][target.substr(prefix.size())];
}

// The keys a plug-in entry of format must have: those every entry must,
// and those its format's condition adds.
std::set<std::string> RequiredFor(const Json &schema, EFormat format)
{
    const Json &plugin = schema["$defs"]["plugin"];
    std::set<std::string> required(plugin["required"].begin(), plugin["required"].end());
    for (const Json &condition : plugin.value("allOf", Json::array())) {
        const Json named = condition["if"]["properties"]["format"]["const"];
        if (named == FormatName(format))
            required.insert(condition["then"]["required"].begin(), condition["then"]["required"].end());
    }
    return required;
}

template <typename T>
void ExpectRange(const Json &property, const std::string &key)
{
    EXPECT_EQ(property.value("minimum", Json()), Json(std::numeric_limits<T>::min())) << key;
    EXPECT_EQ(property.value("maximum", Json()), Json(std::numeric_limits<T>::max())) << key;
}

}  // namespace

TEST(SchemaFields, EveryFieldIsAPropertyOfItsMembersType)
{
    const Json schema = Schema();
    const Json &properties = schema["$defs"]["plugin"]["properties"];
    for (const CPluginField &field : kPluginFields) {
        ASSERT_TRUE(properties.contains(field.key)) << field.key << " is not in the schema";
        const Json &property = Resolved(schema, properties[field.key]);
        switch (TypeOf(field)) {
        case EFieldType::Text:
            EXPECT_EQ(property["type"], "string") << field.key;
            break;
        case EFieldType::Number:
            EXPECT_EQ(property["type"], "integer") << field.key;
            if (std::holds_alternative<uint32_t CPluginEntry::*>(field.member))
                ExpectRange<uint32_t>(property, field.key);
            else
                ExpectRange<int32_t>(property, field.key);
            break;
        case EFieldType::Flag:
            EXPECT_EQ(property["type"], "boolean") << field.key;
            break;
        case EFieldType::Texts:
            EXPECT_EQ(property["type"], "array") << field.key;
            EXPECT_EQ(property["items"]["type"], "string") << field.key;
            break;
        }
    }
}

TEST(SchemaFields, EachFormatRequiresTheFieldsItCarries)
{
    const Json schema = Schema();
    for (EFormat format : kFormats) {
        std::set<std::string> expected = kEntryKeys;
        for (const CPluginField &field : kPluginFields)
            if (Carries(field, format))
                expected.insert(field.key);
        if (expected == kEntryKeys)
            continue;  // a format no entry is written for yet
        EXPECT_EQ(RequiredFor(schema, format), expected) << FormatName(format);
    }
}

TEST(SchemaFields, ThePluginEntryHasNoFieldTheListLacks)
{
    const Json schema = Schema();
    std::set<std::string> known = kEntryKeys;
    known.insert(kScanKeys.begin(), kScanKeys.end());
    known.insert(kFormatKeys.begin(), kFormatKeys.end());
    for (const CPluginField &field : kPluginFields)
        known.insert(field.key);
    for (const auto &property : schema["$defs"]["plugin"]["properties"].items())
        EXPECT_TRUE(known.count(property.key())) << property.key() << " is in the schema but in no list of the host";
}
