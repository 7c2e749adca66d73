// Running quenmoor-scan as a host or a shell runs it: started through pipes
// that are its standard input, output and error, read until it ends; and
// reading the catalogue it wrote. For the tests that drive the real client
// (TEST_BIN_DIR names the build's programs).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/fixture_files.h"
#include "tests/support/piped_child.h"

namespace ClientRun {

using Json = nlohmann::json;

inline std::wstring BinPath(const std::string &name)
{
    return FixtureFiles::WindowsPath(std::string(TEST_BIN_DIR) + "/" + name);
}

struct CRun {
    std::optional<unsigned long> exitCode;
    std::string output;  // standard output and standard error, as written
};

// Starts the client with the arguments, the channel as its standard input,
// output and error; the caller drives it.
inline bool StartClient(CPipedChild *client, const std::vector<std::wstring> &arguments)
{
    std::wstring line;
    for (const std::wstring &argument : arguments)
        line += (line.empty() ? L"" : L" ") + ScanHost::QuoteArgument(argument);
    std::string error;
    bool started = client->Start(BinPath("quenmoor-scan.exe"), line, true, &error);
    EXPECT_TRUE(started) << error;
    return started;
}

// Reads everything the client writes until it ends.
inline std::string ReadAll(CPipedChild *client)
{
    std::string output, line;
    while (client->channel.ReadLine(&line, std::chrono::minutes(4)) == ScanHost::ERead::Line)
        output += line + "\n";
    return output;
}

inline CRun RunClient(const std::vector<std::wstring> &arguments)
{
    CRun run;
    CPipedChild client;
    if (!StartClient(&client, arguments))
        return run;
    client.channel.CloseInput();
    run.output = ReadAll(&client);
    std::optional<uint32_t> code = client.process.WaitExit(std::chrono::seconds(30));
    if (code)
        run.exitCode = *code;
    return run;
}

// Waits at most timeout until holds() is true, looking again each time a
// file in folder is made, renamed, removed or written. Returns whether it
// held.
inline bool WaitInFolder(const std::wstring &folder, const std::function<bool()> &holds,
                         std::chrono::milliseconds timeout)
{
    HANDLE change = FindFirstChangeNotificationW(
        folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
    EXPECT_NE(change, INVALID_HANDLE_VALUE) << "cannot watch the folder";
    if (change == INVALID_HANDLE_VALUE)
        return holds();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool held;
    while (!(held = holds())) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || WaitForSingleObject(change, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) {
            held = holds();
            break;
        }
        FindNextChangeNotification(change);
    }
    FindCloseChangeNotification(change);
    return held;
}

inline Json ReadCatalogue(const std::wstring &path)
{
    std::string text;
    if (!FixtureFiles::ReadFileBytes(path, &text))
        return Json();
    return Json::parse(text, nullptr, false);
}

// The catalogue's module entries by file name.
inline std::map<std::string, Json> ByName(const Json &catalogue)
{
    std::map<std::string, Json> modules;
    if (!catalogue.is_object() || !catalogue.contains("modules"))
        return modules;
    for (const Json &module : catalogue["modules"]) {
        std::string path = module.value("path", "");
        modules[path.substr(path.find_last_of('\\') + 1)] = module;
    }
    return modules;
}

// A test with a folder of plug-ins and one for the catalogue, for the client.
class CClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(plugins.path.empty());
        ASSERT_FALSE(work.path.empty());
        catalogue = work / L"catalogue.json";
    }

    // The catalogue and the timeout, then more.
    std::vector<std::wstring> Arguments(const std::wstring &timeout, const std::vector<std::wstring> &more) const
    {
        std::vector<std::wstring> arguments{L"--catalogue", catalogue, L"--timeout", timeout};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    FixtureFiles::CTempFolder plugins, work;
    std::wstring catalogue;
};

inline size_t Count(const std::vector<std::string> &lines, const std::string &line)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace ClientRun
