// Reading moduleinfo.json: its comments are left to the JSON library, which
// skips them; its trailing commas are taken out before it parses, by a pass
// that knows strings and comments and nothing more of JSON.
#include "host/preflight/moduleinfo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>

#include "host/base/error.h"
#include "host/file/mappedfile.h"
#include "host/base/path.h"

namespace ScanHost {

namespace {

using Json = nlohmann::json;

// The end of the comment that starts at text[at] ("//" or "/*"), or at when
// none starts there.
size_t CommentEnd(std::string_view text, size_t at)
{
    if (at + 1 >= text.size() || text[at] != '/')
        return at;
    if (text[at + 1] == '/') {
        size_t end = text.find('\n', at);
        return end == std::string_view::npos ? text.size() : end;
    }
    if (text[at + 1] == '*') {
        size_t end = text.find("*/", at + 2);
        return end == std::string_view::npos ? text.size() : end + 2;
    }
    return at;
}

// text without the commas that stand, outside strings and comments, before
// a closing bracket (with only space and comments between).
std::string WithoutTrailingCommas(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            size_t end = i + 1;
            while (end < text.size() && text[end] != '"')
                end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        if (size_t end = CommentEnd(text, i); end != i) {
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == ',') {
            size_t next = i + 1;
            for (;;) {
                while (next < text.size() && isspace(static_cast<unsigned char>(text[next])))
                    ++next;
                size_t end = CommentEnd(text, next);
                if (end == next)
                    break;
                next = end;
            }
            if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
                ++i;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

std::string TextOf(const Json &object, const char *key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string Upper(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool ParseModuleInfo(std::string_view text, std::vector<CModuleInfoClass> *classes, std::string *why)
{
    bool tooDeep = false;
    const Json json = Json::parse(
        WithoutTrailingCommas(text),
        [&](int depth, Json::parse_event_t, Json &) {
            if (depth > kDeepestModuleInfo)
                tooDeep = true;
            return !tooDeep;
        },
        false, true);
    if (tooDeep) {
        *why = "nested deeper than " + std::to_string(kDeepestModuleInfo) + " levels";
        return false;
    }
    if (json.is_discarded() || !json.is_object()) {
        *why = "not a JSON object";
        return false;
    }
    auto list = json.find("Classes");
    if (list == json.end() || !list->is_array()) {
        *why = "no list of \"Classes\"";
        return false;
    }
    classes->clear();
    for (const Json &item : *list) {
        if (!item.is_object() || !item.contains("CID") || !item["CID"].is_string()) {
            *why = "a class without its \"CID\"";
            return false;
        }
        classes->push_back({TextOf(item, "CID"), TextOf(item, "Category"), TextOf(item, "Name"),
                            TextOf(item, "Version")});
    }
    return true;
}

EModuleInfoRead ReadModuleInfo(const std::wstring &bundle, std::vector<CModuleInfoClass> *classes,
                               std::string *why)
{
    const std::wstring path = JoinPath(JoinPath(JoinPath(bundle, L"Contents"), L"Resources"), L"moduleinfo.json");
    CMappedFile file;
    CError error;
    if (!file.Open(path, &error)) {
        if (IsNotFound(error.code))
            return EModuleInfoRead::Absent;
        *why = error.Text();
        return EModuleInfoRead::Broken;
    }
    if (file.FileSize() > kLargestModuleInfo) {
        *why = "larger than " + std::to_string(kLargestModuleInfo) + " bytes";
        return EModuleInfoRead::Broken;
    }
    const CByteView bytes = file.Bytes();
    std::string text(static_cast<size_t>(bytes.size), '\0');
    if (bytes.size && !bytes.Copy(0, text.size(), text.data())) {
        *why = "it could not be read";
        return EModuleInfoRead::Broken;
    }
    return ParseModuleInfo(text, classes, why) ? EModuleInfoRead::Read : EModuleInfoRead::Broken;
}

std::vector<std::string> CompareModuleInfo(const std::vector<CModuleInfoClass> &classes,
                                           const std::vector<CPluginEntry> &plugins)
{
    std::vector<std::string> warnings;
    std::map<std::string, const CModuleInfoClass *> listed;
    for (const CModuleInfoClass &listedClass : classes)
        if (listedClass.category == kVst3AudioModuleClass)
            listed.emplace(Upper(listedClass.cid), &listedClass);
    std::map<std::string, const CPluginEntry *> loaded;
    for (const CPluginEntry &plugin : plugins)
        loaded.emplace(Upper(plugin.id), &plugin);
    for (const CPluginEntry &plugin : plugins) {
        auto found = listed.find(Upper(plugin.id));
        if (found == listed.end()) {
            warnings.push_back("moduleinfo.json does not list the class " + plugin.id + " (\"" + plugin.name +
                               "\") the module has");
            continue;
        }
        const CModuleInfoClass &info = *found->second;
        if (info.name != plugin.name)
            warnings.push_back("moduleinfo.json names the class " + plugin.id + " \"" + info.name +
                               "\", the module \"" + plugin.name + "\"");
        if (info.version != plugin.version && !plugin.outcome)
            warnings.push_back("moduleinfo.json gives the class " + plugin.id + " version \"" + info.version +
                               "\", the module \"" + plugin.version + "\"");
    }
    for (const CModuleInfoClass &info : classes)
        if (info.category == kVst3AudioModuleClass && !loaded.count(Upper(info.cid)))
            warnings.push_back("moduleinfo.json lists the class " + info.cid + " (\"" + info.name +
                               "\"), which the module does not have");
    return warnings;
}

}  // namespace ScanHost
