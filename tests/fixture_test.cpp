// Tests of the fixture plug-ins themselves, in this process: the callback
// tour fails for every wrong answer it is meant to catch, and a fixture DLL
// follows its config and records what it was asked.
#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "probe/vst2.h"
#include "tests/fixtures/fixture_config.h"
#include "tests/fixtures/fixture_files.h"

namespace {

// What a host answers, as the scan server must; a test may make one answer
// wrong at a time.
struct CAnswers {
    // Runs the fixture plug-ins inside this process against ReferenceHost, a host callback that
    // answers from the global g_answers, so each test sets those answers before calling RunTour or
    // a fixture's entry point. The tour tests spoil one answer at a time and expect the tour to
    // report that opcode. The config test checks unescaping and parsing. The DLL tests stage a
    // fixture into a temporary folder, load it, call VSTPluginMain directly, and then compare the
    // trace file the fixture wrote with the calls the test made.
    intptr_t version = 2400;
    intptr_t currentId = 0;
    intptr_t sampleRate = 44100;
    intptr_t blockSize = 512;
    intptr_t processLevel = 4;
    const char *vendor = "Halvorn Software";
    const char *product = "Quenmoor";
    size_t stringBytes = 64;       // bytes written into string buffers, at most
    intptr_t vendorVersion = 3;
    bool caseSensitiveCanDo = false;
    bool prefixCanDo = false;      // answers 1 when the question starts a known name
    intptr_t unhandled = 0;        // answer to opcodes the host does not handle
};

// Shared by every test, by ReferenceHost, and by the thread the real-like test starts; tests reset
// it by assigning a default CAnswers, so a spoiled answer does not carry over into the next case.
CAnswers g_answers;

// The only names audioMasterCanDo answers 1 for; matching ignores case unless caseSensitiveCanDo
// is set.
const char *const kCapabilities[] = {"sizeWindow", "sendVstEvents", "sendVstMidiEvent", "sendVstTimeInfo",
                                     "supplyIdle", "receiveVstEvents", "receiveVstMidiEvent", "startStopProcess",
                                     "sendVstMidiEventFlagIsRealtime", "shellCategory"};

// Writes a string answer into the caller's buffer and always returns 1; up to 64 bytes it
// truncates to stringBytes - 1 characters plus a terminator, so with stringBytes 8, "Halvorn
// Software" becomes "Halvorn".
intptr_t CopyAnswer(void *ptr, const char *text)
{
    char *out = static_cast<char *>(ptr);
    size_t length = strlen(text);
    // With stringBytes 65 the memset below clears indexes 0 to 64, so byte 64 is written, which
    // the tour reports as "opcode 32 wrote byte 64".
    if (g_answers.stringBytes <= 64) {
        length = length < g_answers.stringBytes - 1 ? length : g_answers.stringBytes - 1;
        memcpy(out, text, length);
        out[length] = 0;
    } else {
        // A host that pads the text out to a longer buffer than 64 bytes.
        memset(out, 0, g_answers.stringBytes);
        memcpy(out, text, length);
    }
    return 1;
}

// Ignores the effect, index, value and float arguments; any opcode not listed falls to the default
// case and answers a.unhandled, which is 0 unless a test spoils it.
intptr_t __cdecl ReferenceHost(AEffect *, int32_t opcode, int32_t, intptr_t, void *ptr, float)
{
    const CAnswers &a = g_answers;
    switch (opcode) {
    case audioMasterAutomate: return 0;
    case audioMasterVersion: return a.version;
    case audioMasterCurrentId: return a.currentId;
    case audioMasterWantMidi: return 0;
    case audioMasterNeedIdle: return 1;
    case audioMasterGetSampleRate: return a.sampleRate;
    case audioMasterGetBlockSize: return a.blockSize;
    case audioMasterGetCurrentProcessLevel: return a.processLevel;
    case audioMasterGetVendorString: return CopyAnswer(ptr, a.vendor);
    case audioMasterGetProductString: return CopyAnswer(ptr, a.product);
    case audioMasterGetVendorVersion: return a.vendorVersion;
    case audioMasterCanDo: {
        const char *question = static_cast<const char *>(ptr);
        for (const char *name : kCapabilities) {
            // With caseSensitiveCanDo, "SENDVSTEVENTS" fails strcmp against "sendVstEvents" and
            // the loop ends with 0, which is the case the tour reports.
            if (a.caseSensitiveCanDo ? strcmp(question, name) == 0 : _stricmp(question, name) == 0)
                return 1;
            // Compares only strlen(question) characters, so "sendVstEvent" matches "sendVstEvents"
            // and answers 1; the question[0] test stops an empty question from matching, since a
            // zero-length compare always succeeds.
            if (a.prefixCanDo && question[0] && _strnicmp(question, name, strlen(question)) == 0)
                return 1;
        }
        return 0;
    }
    default: return a.unhandled;
    }
}

// The default answers pass; after currentId is changed, the tour still passes when RunTour's
// second argument matches that currentId.
TEST(TourTest, PassesAgainstTheAnswersTheServerMustGive)
{
    g_answers = CAnswers();
    EXPECT_EQ(FixtureConfig::RunTour(ReferenceHost, 0), "tour passed");
    g_answers.currentId = 0x1A2B3C4D;
    EXPECT_EQ(FixtureConfig::RunTour(ReferenceHost, 0x1A2B3C4D), "tour passed");
}

// Each case restores the defaults, spoils exactly one field, and checks both the failure prefix
// and the fragment that names the spoiled opcode or canDo question.
TEST(TourTest, ReportsEveryWrongAnswer)
{
    struct CCase {
        const char *label;
        void (*spoil)(CAnswers *);
        const char *reported;
    };
    const CCase cases[] = {
        {"version", [](CAnswers *a) { a->version = 2300; }, " opcode 1 answered 2300;"},
        {"current id", [](CAnswers *a) { a->currentId = 7; }, " opcode 2 answered 7;"},
        {"sample rate", [](CAnswers *a) { a->sampleRate = 48000; }, " opcode 16 answered 48000;"},
        {"block size", [](CAnswers *a) { a->blockSize = 256; }, " opcode 17 answered 256;"},
        {"process level", [](CAnswers *a) { a->processLevel = 0; }, " opcode 23 answered 0;"},
        {"vendor", [](CAnswers *a) { a->vendor = "Halvorn"; }, " opcode 32 gave a wrong text;"},
        {"product", [](CAnswers *a) { a->product = "quenmoor"; }, " opcode 33 gave a wrong text;"},
        {"string past 64 bytes", [](CAnswers *a) { a->stringBytes = 65; }, " opcode 32 wrote byte 64;"},
        {"vendor version", [](CAnswers *a) { a->vendorVersion = 2; }, " opcode 34 answered 2;"},
        {"canDo case", [](CAnswers *a) { a->caseSensitiveCanDo = true; }, " canDo 'SENDVSTEVENTS' answered 0;"},
        {"canDo prefix", [](CAnswers *a) { a->prefixCanDo = true; }, " canDo 'sendVstEvent' answered 1;"},
        {"unhandled opcode", [](CAnswers *a) { a->unhandled = 1; }, " opcode -1 answered 1;"},
    };
    for (const CCase &c : cases) {
        SCOPED_TRACE(c.label);
        g_answers = CAnswers();
        c.spoil(&g_answers);
        std::string result = FixtureConfig::RunTour(ReferenceHost, 0);
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(result.rfind("tour failed:", 0), 0u) << result;
        EXPECT_NE(result.find(c.reported), std::string::npos) << result;
    }
}

TEST(FixtureConfigTest, TextsTakeEscapesForAnyByte)
{
    EXPECT_EQ(FixtureConfig::Unescape("a\\\"b\\\\c/\\t\\xe9\\x14\\n\\r\\b\\f\\x7F"),
              std::string("a\"b\\c/\t\xe9\x14\n\r\b\f\x7f"));
    // A trailing lone backslash and a \x escape without hex digits are kept literally rather than
    // dropped.
    EXPECT_EQ(FixtureConfig::Unescape("end\\"), "end\\");
    EXPECT_EQ(FixtureConfig::Unescape("\\xZ1"), "\\xZ1");

    FixtureConfig::CConfig config;
    // Covers CRLF and LF line ends, 0xFFFFFFFF wrapping to -1, a shell line with a hex id and an
    // escaped name, a shell line with no name, a line without '=' that is skipped, and no name=
    // line, so hasName stays false.
    FixtureConfig::Parse("id=0xFFFFFFFF\r\ncanDo.receiveVstEvents=-1\nshell=1a2b3c4d Alpha \\x22A\\x22\n"
                         "shell=2\nnot a setting\ncrash=close\n",
                         &config);
    EXPECT_EQ(config.id, -1);
    EXPECT_EQ(config.canDo["receiveVstEvents"], -1);
    ASSERT_EQ(config.shell.size(), 2u);
    EXPECT_EQ(config.shell[0].id, 0x1A2B3C4D);
    EXPECT_EQ(config.shell[0].name, "Alpha \"A\"");
    EXPECT_EQ(config.shell[1].id, 2);
    EXPECT_EQ(config.shell[1].name, "");
    EXPECT_TRUE(config.crash == FixtureConfig::ECrash::Close);
    EXPECT_FALSE(config.hasName);
}

// Loads a staged fixture here, as the server would, and calls it directly.
TEST(FixtureDllTest, ShellAnswersByTheCurrentIdAndTracesItsCalls)
{
    FixtureFiles::CTempFolder folder;
    std::wstring dll = FixtureFiles::Stage(folder, "fx_effect", L"Shell",
                                           "id=0x53484C4C\nname=Bundle\ncategory=10\nsubCategory=2\n"
                                           "shell=00000011 One\nshell=00000022 Two\n");
    ASSERT_FALSE(dll.empty());
    // With a full path, this flag makes Windows search for the fixture's dependent DLLs starting
    // in the staged folder.
    HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr);
    auto entry = reinterpret_cast<VstEntryProc>(reinterpret_cast<void *>(GetProcAddress(module, "VSTPluginMain")));
    ASSERT_NE(entry, nullptr);
    g_answers = CAnswers();

    // With currentId 0, the entry point returns the shell itself, whose category is
    // kPlugCategShell.
    AEffect *shell = entry(ReferenceHost);
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->magic, kEffectMagic);
    EXPECT_EQ(shell->uniqueID, 0x53484C4C);
    EXPECT_EQ(shell->dispatcher(shell, effGetPlugCategory, 0, 0, nullptr, 0.0f), kPlugCategShell);
    char name[513];
    std::vector<std::pair<intptr_t, std::string>> listed;
    // Capped at four calls. The shell should list 0x11 and 0x22 and then return 0, which ends the
    // loop after three entries; a fourth entry would mean the list never ended.
    for (int i = 0; i < 4; ++i) {
        name[0] = 0;
        intptr_t id = shell->dispatcher(shell, effShellGetNextPlugin, 0, 0, name, 0.0f);
        listed.emplace_back(id, name);
        if (!id)
            break;
    }
    EXPECT_EQ(listed, (std::vector<std::pair<intptr_t, std::string>>{{0x11, "One"}, {0x22, "Two"}, {0, ""}}));
    shell->dispatcher(shell, effClose, 0, 0, nullptr, 0.0f);

    // A currentId naming a listed sub-plugin makes the entry point return that sub-plugin, with
    // the uniqueID, subCategory and name from its shell line; it does not enumerate further and
    // answers 0.
    g_answers.currentId = 0x22;
    AEffect *sub = entry(ReferenceHost);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->uniqueID, 0x22);
    EXPECT_EQ(sub->dispatcher(sub, effGetPlugCategory, 0, 0, nullptr, 0.0f), 2);
    strcpy(name, "untouched");
    sub->dispatcher(sub, effGetEffectName, 0, 0, name, 0.0f);
    EXPECT_STREQ(name, "Two");
    EXPECT_EQ(sub->dispatcher(sub, effShellGetNextPlugin, 0, 0, name, 0.0f), 0);
    sub->dispatcher(sub, effClose, 0, 0, nullptr, 0.0f);

    // An id that is not in the shell list makes the entry point return null, and the trace shows
    // that entry call with no dispatch after it.
    g_answers.currentId = 0x33;
    EXPECT_EQ(entry(ReferenceHost), nullptr);
    FreeLibrary(module);

    // The trace records attach and detach, each entry call with currentId as eight hex digits, and
    // each dispatcher opcode in the order the test called them.
    EXPECT_EQ(FixtureFiles::ReadTrace(dll),
              (std::vector<std::string>{"attach", "entry VSTPluginMain currentId=00000000", "dispatch 35",
                                        "dispatch 70", "dispatch 70", "dispatch 70", "dispatch 1",
                                        "entry VSTPluginMain currentId=00000022", "dispatch 35", "dispatch 45",
                                        "dispatch 70", "dispatch 1", "entry VSTPluginMain currentId=00000033",
                                        "detach"}));
}

// The real-like fixture carries its weight in the file, sets up its
// parameters and uses its thread-local storage on every thread, those that
// were there before it was loaded included; a fixture without a weight says
// so.
TEST(FixtureDllTest, RealLikeFixtureHasItsWeightParametersAndThreadStorage)
{
    FixtureFiles::CTempFolder folder;
    std::wstring dll = FixtureFiles::Stage(folder, "fx_reallike", L"Heavy",
                                           "id=0x48454156\nparams=300\nstartupWork=10\ntouchTable=64\n");
    std::wstring light = FixtureFiles::Stage(folder, "fx_effect", L"Light", "id=0x4C494748\ntouchTable=64\n");
    ASSERT_FALSE(dll.empty());
    ASSERT_FALSE(light.empty());
    std::string bytes;
    ASSERT_TRUE(FixtureFiles::ReadFileBytes(dll, &bytes));
    // 3u << 20 is 3,145,728 bytes, which matches the "of 3072" KB the weight trace line reports.
    EXPECT_GT(bytes.size(), 3u << 20);

    for (const std::wstring &path : {dll, light}) {
        HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module, nullptr);
        auto entry =
            reinterpret_cast<VstEntryProc>(reinterpret_cast<void *>(GetProcAddress(module, "VSTPluginMain")));
        ASSERT_NE(entry, nullptr);
        g_answers = CAnswers();
        // Twice on this thread, once on a thread started after the load.
        AEffect *effects[3] = {entry(ReferenceHost), entry(ReferenceHost), nullptr};
        // The thread starts only after the load, and join finishes before effects[2] is read.
        std::thread([&] { effects[2] = entry(ReferenceHost); }).join();
        for (AEffect *effect : effects) {
            ASSERT_NE(effect, nullptr);
            // The heavy fixture's params=300 is expected to show here as 300; the light fixture
            // has no params line and shows 0.
            EXPECT_EQ(effect->unreadCounts[1], path == dll ? 300 : 0);
            effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
        }
        FreeLibrary(module);
    }

    std::vector<std::string> heavy;
    for (const std::string &line : FixtureFiles::ReadTrace(dll)) {
        if (line.rfind("weight", 0) == 0)
            heavy.push_back(line.substr(0, line.find(", sum")) + line.substr(line.find(", tls")));
        else if (line.rfind("startup", 0) == 0)
            heavy.push_back(line);
    }
    // The thread_local count goes 1 and then 2 for the two calls on this thread, and back to 1 on
    // the new thread, so each thread has its own counter.
    EXPECT_EQ(heavy, (std::vector<std::string>{"startup work 10", "weight table 64 KB of 3072, tls ok, thread_local 1",
                                               "startup work 10", "weight table 64 KB of 3072, tls ok, thread_local 2",
                                               "startup work 10", "weight table 64 KB of 3072, tls ok, thread_local 1"}));
    std::vector<std::string> lightTrace = FixtureFiles::ReadTrace(light);
    // The light fixture has no weight, so it traces "no weight" once for each of its three entry
    // calls.
    EXPECT_EQ(std::count(lightTrace.begin(), lightTrace.end(), "no weight"), 3);
}

}  // namespace
