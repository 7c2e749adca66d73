// Reading crash dumps back: exceptions by name, the module an address lies
// in, and real minidumps of a child that faults in its own code or inside a
// DLL it loaded, also copies of them that lie about their streams, which
// are read without a crash and without anything from outside the file. And
// the clearing of the dumps no entry refers to, which touches nothing else.
#include <gtest/gtest.h>
#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <random>
#include <string>
#include <vector>

#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/minidump/crash.h"
#include "host/minidump/dumpfiles.h"
#include "host/minidump/minidump.h"
#include "host/process/childprocess.h"
#include "host/scanner/dumps.h"
#include "host/text/utf8.h"
#include "support/module_image.h"

using namespace ScanHost;

namespace {

// The folder of a test's files, removed with them at the end.
class CScratch {
public:
    CScratch()
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        path = std::wstring(temp) + L"quenmoor-dumps-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(GetTickCount64());
        CreateDirectoryW(path.c_str(), nullptr);
    }
    ~CScratch()
    {
        for (const std::wstring &file : m_files)
            DeleteFileW(file.c_str());
        RemoveDirectoryW(path.c_str());
    }
    std::wstring File(const std::wstring &name)
    {
        m_files.push_back(path + L"\\" + name);
        return m_files.back();
    }

    std::wstring path;

private:
    std::vector<std::wstring> m_files;
};

std::wstring ChildPath()
{
    return FromUtf8(TEST_BIN_DIR) + L"/dump-child.exe";
}

std::wstring FaulterPath()
{
    return FromUtf8(FAULTER_PATH);
}

// Runs dump-child with the arguments after the dump's path; returns its
// exit code (9 when it wrote the dump).
std::optional<uint32_t> RunChild(const std::wstring &dump, const std::wstring &arguments)
{
    CChildLaunch launch;
    launch.program = ChildPath();
    launch.arguments = L"\"" + dump + L"\" " + arguments;
    CChildProcess child;
    CError error;
    if (!child.Start(launch, &error)) {
        ADD_FAILURE() << error.Text();
        return std::nullopt;
    }
    return child.WaitExit(std::chrono::milliseconds(60000));
}

std::vector<uint8_t> ReadBytes(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::vector<uint8_t> bytes;
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!bytes.empty() && !ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr))
        bytes.clear();
    CloseHandle(file);
    bytes.resize(got);
    return bytes;
}

bool WriteBytes(const std::wstring &path, const std::vector<uint8_t> &bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool whole = bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                             nullptr) &&
                                   written == bytes.size());
    CloseHandle(file);
    return whole;
}

// The offset after "+0x" in "Foo.dll+0x1A2B"; nothing when the text has none.
std::optional<uint64_t> Offset(const std::string &place)
{
    size_t plus = place.rfind("+0x");
    if (plus == std::string::npos || plus + 3 == place.size())
        return std::nullopt;
    char *end = nullptr;
    uint64_t offset = strtoull(place.c_str() + plus + 3, &end, 16);
    if (*end)
        return std::nullopt;
    return offset;
}

CDumpException Exception(uint32_t code, std::vector<uint64_t> parameters = {})
{
    CDumpException exception;
    exception.code = code;
    exception.parameters = std::move(parameters);
    return exception;
}

TEST(DumpExceptionName, NamesEachKnownCodeAndTheAccess)
{
    const struct {
        CDumpException exception;
        bool is32Bit;
        const char *name;
    } cases[] = {
        {Exception(0xC0000005, {1, 0}), true, "access violation writing 0x00000000"},
        {Exception(0xC0000005, {0, 0xDEADBEEF}), true, "access violation reading 0xDEADBEEF"},
        {Exception(0xC0000005, {8, 0x12345678}), true, "access violation executing 0x12345678"},
        // A 32-bit dump may carry the address with its sign extended.
        {Exception(0xC0000005, {0, 0xFFFFFFFF80001000ull}), true, "access violation reading 0x80001000"},
        {Exception(0xC0000005, {1, 0}), false, "access violation writing 0x0000000000000000"},
        {Exception(0xC0000005, {0, 0x7FF612345678ull}), false, "access violation reading 0x00007FF612345678"},
        {Exception(0xC0000005, {1}), true, "access violation"},
        {Exception(0xC0000005), true, "access violation"},
        {Exception(0xC0000005, {3, 0x10}), true, "access violation at 0x00000010"},
        {Exception(0xC00000FD), true, "stack overflow"},
        {Exception(0xC0000094), true, "integer division by zero"},
        {Exception(0xC0000095), true, "integer overflow"},
        {Exception(0xC000001D), true, "illegal instruction"},
        {Exception(0xC0000096), true, "privileged instruction"},
        {Exception(0x80000003), true, "breakpoint"},
        {Exception(0x80000004), true, "single step"},
        {Exception(0x80000001), true, "guard page"},
        {Exception(0x80000002), true, "datatype misalignment"},
        {Exception(0xE06D7363, {0x19930520, 0x1000, 0x2000}), true, "C++ exception"},
        {Exception(0xC0000006, {0, 0x1000, 0xC000009C}), true, "in-page error"},
        {Exception(0xC000008C), true, "array bounds exceeded"},
        {Exception(0xC000008D), true, "floating-point denormal operand"},
        {Exception(0xC000008E), true, "floating-point division by zero"},
        {Exception(0xC000008F), true, "floating-point inexact result"},
        {Exception(0xC0000090), true, "floating-point invalid operation"},
        {Exception(0xC0000091), true, "floating-point overflow"},
        {Exception(0xC0000092), true, "floating-point stack check"},
        {Exception(0xC0000093), true, "floating-point underflow"},
        {Exception(0xC00002B4), true, "floating-point multiple faults"},
        {Exception(0xC00002B5), true, "floating-point multiple traps"},
        {Exception(0xC0000409), true, "stack buffer overrun"},
        {Exception(0xC0000374), true, "heap corruption"},
        {Exception(0xC0000008), true, "invalid handle"},
        {Exception(0xC0000025), true, "noncontinuable exception"},
        {Exception(0x40000015), true, "abort"},
        {Exception(0xC0000135), true, "exception 0xC0000135"},
        {Exception(0x20474343), false, "exception 0x20474343"},
        {Exception(0), true, "exception 0x00000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ExceptionName(c.exception, c.is32Bit), c.name) << std::hex << c.exception.code;
}

CDumpModule Module(uint64_t base, uint64_t size, const wchar_t *path, bool main = false)
{
    CDumpModule module;
    module.base = base;
    module.size = size;
    module.path = path;
    module.main = main;
    return module;
}

TEST(DumpFaultPlace, NamesTheModuleThatHoldsTheAddress)
{
    const std::vector<CDumpModule> modules = {
        Module(0x400000, 0x20000, L"C:\\Program Files\\Quenmoor\\RavoZazora-x86.exe", true),
        Module(0x10000000, 0x5000, L"C:\\VST\\Foo.dll"),
        Module(0x10005000, 0x1000, L"D:/plug ins/Bar.dll"),
        Module(0x20000000, 0, L"C:\\Empty.dll"),
        Module(0x77000000, 0x100000, L"ntdll.dll"),
    };
    const struct {
        uint64_t address;
        bool is32Bit;
        const char *module;
        bool inMain;
        const char *phrase;
    } cases[] = {
        {0x10001A2B, true, "Foo.dll+0x1A2B", false, "in Foo.dll+0x1A2B"},
        {0x10000000, true, "Foo.dll+0x0", false, "in Foo.dll+0x0"},
        {0x10004FFF, true, "Foo.dll+0x4FFF", false, "in Foo.dll+0x4FFF"},
        // The end of one module is the base of the next.
        {0x10005000, true, "Bar.dll+0x0", false, "in Bar.dll+0x0"},
        {0x10006000, true, "", false, "at 0x10006000"},
        {0x20000000, true, "", false, "at 0x20000000"},
        {0x401234, true, "RavoZazora-x86.exe+0x1234", true, "in the server"},
        {0x77012345, true, "ntdll.dll+0x12345", false, "in ntdll.dll+0x12345"},
        {0xFFFFFFFF10000010ull, true, "Foo.dll+0x10", false, "in Foo.dll+0x10"},
        {0x12345678, true, "", false, "at 0x12345678"},
        {0, true, "", false, "at 0x00000000"},
        {0x7FF600001000ull, false, "", false, "at 0x00007FF600001000"},
    };
    for (const auto &c : cases) {
        CFaultPlace place = FindFaultPlace(modules, c.address, c.is32Bit);
        EXPECT_EQ(place.module, c.module) << std::hex << c.address;
        EXPECT_EQ(place.inMainModule, c.inMain) << std::hex << c.address;
        EXPECT_EQ(place.phrase, c.phrase) << std::hex << c.address;
    }
}

TEST(DumpFaultPlace, OnlyTheMainModuleIsTheServer)
{
    // A module named like the server that is not the process's own is just
    // another module.
    std::vector<CDumpModule> modules = {Module(0x400000, 0x1000, L"C:\\host.exe", true),
                                        Module(0x500000, 0x1000, L"C:\\plugins\\RavoZazora-x86.exe")};
    EXPECT_EQ(FindFaultPlace(modules, 0x400010, true).phrase, "in the server");
    EXPECT_EQ(FindFaultPlace(modules, 0x500010, true).phrase, "in RavoZazora-x86.exe+0x10");
}

TEST(DumpDescription, ExceptionWithItsPlaceAndAbortWithout)
{
    CDumpFile dump;
    dump.is32Bit = true;
    dump.modules = {Module(0x400000, 0x20000, L"C:\\RavoZazora-x86.exe", true),
                    Module(0x10000000, 0x5000, L"C:\\VST\\Foo.dll")};
    EXPECT_EQ(DescribeCrash(dump).text, "");
    EXPECT_EQ(DescribeCrash(dump).exception, "");

    dump.exception = Exception(0xC0000005, {1, 0});
    dump.exception->address = 0x10001A2B;
    CCrashDescription crash = DescribeCrash(dump);
    EXPECT_EQ(crash.exception, "access violation writing 0x00000000");
    EXPECT_EQ(crash.faultModule, "Foo.dll+0x1A2B");
    EXPECT_EQ(crash.text, "access violation writing 0x00000000 in Foo.dll+0x1A2B");

    dump.exception = Exception(0xC00000FD);
    dump.exception->address = 0x400100;
    crash = DescribeCrash(dump);
    EXPECT_EQ(crash.faultModule, "RavoZazora-x86.exe+0x100");
    EXPECT_EQ(crash.text, "stack overflow in the server");

    dump.exception = Exception(0xC000001D);
    dump.exception->address = 0x30000000;
    crash = DescribeCrash(dump);
    EXPECT_EQ(crash.faultModule, "");
    EXPECT_EQ(crash.text, "illegal instruction at 0x30000000");

    // The server's abort handler dumps its own frame's address.
    dump.exception = Exception(0x40000015);
    dump.exception->address = 0x400200;
    crash = DescribeCrash(dump);
    EXPECT_EQ(crash.exception, "abort");
    EXPECT_EQ(crash.faultModule, "");
    EXPECT_EQ(crash.text, "abort");
}

// More than the faulter's exported function takes.
const uint64_t kFaultAsBytes = 0x200;

// Real dumps of dump-child faulting in its own code or in fx_faulter.dll.
struct CRealFault {
    const char *fault;
    bool inFaulter;
    const char *exception;
};

void PrintTo(const CRealFault &c, std::ostream *out)
{
    *out << c.fault << (c.inFaulter ? " in the faulter" : " in the child");
}

class RealDumpTest : public testing::TestWithParam<CRealFault> {};

TEST_P(RealDumpTest, NamesTheExceptionAndTheModuleItLiesIn)
{
    const CRealFault &c = GetParam();
    CScratch scratch;
    std::wstring dump = scratch.File(L"fault.mdmp");
    std::wstring arguments = FromUtf8(c.fault);
    if (c.inFaulter)
        arguments += L" \"" + FaulterPath() + L"\"";
    ASSERT_EQ(RunChild(dump, arguments), std::optional<uint32_t>(9));

    CDumpFile read = ReadDumpFile(dump);
    ASSERT_TRUE(read.opened);
    ASSERT_TRUE(read.exception);
    EXPECT_EQ(read.is32Bit, sizeof(void *) == 4);
    ASSERT_FALSE(read.modules.empty());
    EXPECT_TRUE(read.modules.front().main);
    EXPECT_EQ(ToUtf8(NameOf(read.modules.front().path)), "dump-child.exe");

    CCrashDescription crash = DescribeCrash(read);
    EXPECT_EQ(crash.exception, c.exception);
    std::wstring module = c.inFaulter ? FaulterPath() : ChildPath();
    std::string name = ToUtf8(NameOf(module));
    ASSERT_EQ(crash.faultModule.compare(0, name.size() + 1, name + "+"), 0) << crash.faultModule;
    std::optional<uint64_t> offset = Offset(crash.faultModule);
    ASSERT_TRUE(offset) << crash.faultModule;
    // Within the image the loader maps from that file, past its headers.
    EXPECT_GE(*offset, 0x1000u);
    EXPECT_LT(*offset, ModuleImage::SizeOfImage(module));
    // The faulter's faults, but for the recursion's stack probe, lie in the
    // function it exports.
    if (c.inFaulter && std::string(c.fault) != "stack") {
        std::optional<uint64_t> function = ModuleImage::ExportOffset(module, "FaultAs");
        ASSERT_TRUE(function);
        EXPECT_GE(*offset, *function);
        EXPECT_LT(*offset, *function + kFaultAsBytes);
    }
    EXPECT_EQ(crash.text, std::string(c.exception) + (c.inFaulter ? " in " + crash.faultModule : " in the server"));
}

const std::string kNull = sizeof(void *) == 4 ? "0x00000000" : "0x0000000000000000";
const std::string kWild = sizeof(void *) == 4 ? "0xDEADBEEF" : "0x00000000DEADBEEF";
const std::string kWriteNull = "access violation writing " + kNull;
const std::string kReadWild = "access violation reading " + kWild;

const CRealFault kRealFaults[] = {
    {"write", false, kWriteNull.c_str()},
    {"write", true, kWriteNull.c_str()},
    {"read", false, kReadWild.c_str()},
    {"read", true, kReadWild.c_str()},
    {"divide", false, "integer division by zero"},
    {"divide", true, "integer division by zero"},
    {"illegal", false, "illegal instruction"},
    {"illegal", true, "illegal instruction"},
    {"breakpoint", false, "breakpoint"},
    {"breakpoint", true, "breakpoint"},
    {"stack", false, "stack overflow"},
    {"stack", true, "stack overflow"},
};
INSTANTIATE_TEST_SUITE_P(Faults, RealDumpTest, testing::ValuesIn(kRealFaults));

TEST(RealDump, RaisedExceptionKeepsItsParametersAndLiesInTheSystemsCode)
{
    CScratch scratch;
    std::wstring dump = scratch.File(L"raise.mdmp");
    ASSERT_EQ(RunChild(dump, L"raise E06D7363 19930520 1234 5678"), std::optional<uint32_t>(9));
    CDumpFile read = ReadDumpFile(dump);
    ASSERT_TRUE(read.exception);
    EXPECT_EQ(read.exception->code, 0xE06D7363u);
    EXPECT_EQ(read.exception->parameters, (std::vector<uint64_t>{0x19930520, 0x1234, 0x5678}));
    CCrashDescription crash = DescribeCrash(read);
    EXPECT_EQ(crash.exception, "C++ exception");
    // RaiseException lies in a system module, not the child's own code.
    EXPECT_FALSE(crash.faultModule.empty());
    EXPECT_EQ(crash.faultModule.find("dump-child"), std::string::npos) << crash.faultModule;
    EXPECT_EQ(crash.text, "C++ exception in " + crash.faultModule);
}

// A real dump's bytes, and where its streams lie, for making copies that lie.
class LyingDumpTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::wstring dump = m_scratch.File(L"original.mdmp");
        ASSERT_EQ(RunChild(dump, L"write \"" + FaulterPath() + L"\""), std::optional<uint32_t>(9));
        m_bytes = ReadBytes(dump);
        m_original = ReadDumpFile(dump);
        ASSERT_TRUE(m_original.exception);
        ASSERT_GE(m_original.modules.size(), 3u);
        ASSERT_GE(m_bytes.size(), sizeof(MINIDUMP_HEADER));
        MINIDUMP_HEADER header;
        memcpy(&header, m_bytes.data(), sizeof header);
        m_directory = header.StreamDirectoryRva;
        for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
            MINIDUMP_DIRECTORY entry;
            memcpy(&entry, m_bytes.data() + m_directory + i * sizeof entry, sizeof entry);
            if (entry.StreamType == ExceptionStream)
                m_exceptionEntry = m_directory + i * sizeof entry;
            if (entry.StreamType == ModuleListStream) {
                m_moduleEntry = m_directory + i * sizeof entry;
                m_moduleList = entry.Location.Rva;
            }
        }
        ASSERT_NE(m_exceptionEntry, 0u);
        ASSERT_NE(m_moduleEntry, 0u);
    }

    template <typename T>
    T Get(const std::vector<uint8_t> &bytes, size_t offset)
    {
        T value;
        memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    template <typename T>
    void Put(std::vector<uint8_t> *bytes, size_t offset, T value)
    {
        memcpy(bytes->data() + offset, &value, sizeof value);
    }

    // Where the module's entry lies in the module list.
    size_t ModuleAt(size_t index) { return m_moduleList + 4 + index * sizeof(MINIDUMP_MODULE); }
    size_t NameRvaAt(size_t index) { return ModuleAt(index) + offsetof(MINIDUMP_MODULE, ModuleNameRva); }

    CDumpFile ReadCopy(const std::vector<uint8_t> &bytes)
    {
        std::wstring path = m_scratch.File(L"copy" + std::to_wstring(++m_copies) + L".mdmp");
        EXPECT_TRUE(WriteBytes(path, bytes));
        return ReadDumpFile(path);
    }

    CScratch m_scratch;
    std::vector<uint8_t> m_bytes;
    CDumpFile m_original;
    size_t m_directory = 0, m_exceptionEntry = 0, m_moduleEntry = 0, m_moduleList = 0;
    int m_copies = 0;
};

bool SameModule(const CDumpModule &a, const CDumpModule &b)
{
    return a.base == b.base && a.size == b.size && a.path == b.path;
}

TEST_F(LyingDumpTest, StreamsOutsideTheFileAreNotRead)
{
    const uint32_t size = static_cast<uint32_t>(m_bytes.size());
    const size_t rva = offsetof(MINIDUMP_DIRECTORY, Location) + offsetof(MINIDUMP_LOCATION_DESCRIPTOR, Rva);
    const size_t length = offsetof(MINIDUMP_DIRECTORY, Location) + offsetof(MINIDUMP_LOCATION_DESCRIPTOR, DataSize);
    const struct {
        const char *label;
        size_t offset;
        uint32_t value;
        bool exceptionRead, modulesRead;
    } cases[] = {
        {"directory past the end", offsetof(MINIDUMP_HEADER, StreamDirectoryRva), size, false, false},
        {"directory across the end", offsetof(MINIDUMP_HEADER, StreamDirectoryRva), size - 4, false, false},
        {"absurd stream count", offsetof(MINIDUMP_HEADER, NumberOfStreams), 0xFFFFFFFF, false, false},
        {"exception stream past the end", m_exceptionEntry + rva, size, false, true},
        {"exception stream across the end", m_exceptionEntry + rva, size - 16, false, true},
        {"exception stream too long", m_exceptionEntry + length, 0xFFFFFFF0, false, true},
        {"exception stream too short", m_exceptionEntry + length, 8, false, true},
        {"module list past the end", m_moduleEntry + rva, size + 100, true, false},
        {"module list too long", m_moduleEntry + length, size, true, false},
        {"module list shorter than its count", m_moduleEntry + length, 4 + sizeof(MINIDUMP_MODULE), true, false},
        {"module list without its count", m_moduleEntry + length, 2, true, false},
        {"absurd module count", m_moduleList, 0xFFFFFFFF, true, false},
        {"module count past the stream", m_moduleList, static_cast<uint32_t>(m_original.modules.size() + 1), true,
         false},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> bytes = m_bytes;
        Put(&bytes, c.offset, c.value);
        CDumpFile read = ReadCopy(bytes);
        EXPECT_TRUE(read.opened) << c.label;
        EXPECT_EQ(bool(read.exception), c.exceptionRead) << c.label;
        if (read.exception) {
            EXPECT_EQ(read.exception->address, m_original.exception->address) << c.label;
        }
        EXPECT_EQ(read.modules.size(), c.modulesRead ? m_original.modules.size() : 0u) << c.label;
    }
}

TEST_F(LyingDumpTest, ModulesWhoseNameLiesOutsideTheFileAreLeftOut)
{
    const uint32_t size = static_cast<uint32_t>(m_bytes.size());
    const size_t last = m_original.modules.size() - 1;
    const struct {
        const char *label;
        size_t module;
        bool rvaChanged;  // else the name's length
        uint32_t value;
    } cases[] = {
        {"main module's name past the end", 0, true, size},
        {"name's length field across the end", 1, true, size - 2},
        {"absurd name length", 1, false, 0xFFFFFFFF},
        {"name length one unit past the end", last, false, 0},  // set below from the name's place
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> bytes = m_bytes;
        uint32_t nameRva = Get<uint32_t>(bytes, NameRvaAt(c.module));
        if (c.rvaChanged)
            Put(&bytes, NameRvaAt(c.module), c.value);
        else
            Put(&bytes, nameRva, c.value ? c.value : size - nameRva - 4 + 2);
        CDumpFile read = ReadCopy(bytes);
        ASSERT_EQ(read.modules.size(), m_original.modules.size() - 1) << c.label;
        for (size_t index = 0, original = 0; index < read.modules.size(); ++index, ++original) {
            if (original == c.module)
                ++original;
            EXPECT_TRUE(SameModule(read.modules[index], m_original.modules[original])) << c.label;
            EXPECT_EQ(read.modules[index].main, original == 0) << c.label;
        }
    }
    // Without the main module, the child's own code is no longer "the
    // server", and the faulter's place is still named.
    std::vector<uint8_t> bytes = m_bytes;
    Put(&bytes, NameRvaAt(0), size);
    CCrashDescription crash = DescribeCrash(ReadCopy(bytes));
    EXPECT_EQ(crash.text, DescribeCrash(m_original).text);
    EXPECT_EQ(crash.faultModule.compare(0, 14, "fx_faulter.dll"), 0) << crash.faultModule;
}

TEST_F(LyingDumpTest, TruncatedCopiesReadOnlyWhatTheyHold)
{
    for (size_t size : {size_t(0), size_t(4), size_t(31), sizeof(MINIDUMP_HEADER), m_directory + 5, m_bytes.size() / 4,
                        m_bytes.size() / 2, m_bytes.size() - 1}) {
        std::vector<uint8_t> bytes(m_bytes.begin(), m_bytes.begin() + size);
        CDumpFile read = ReadCopy(bytes);
        EXPECT_TRUE(read.opened) << size;
        if (read.exception) {
            EXPECT_EQ(read.exception->address, m_original.exception->address) << size;
        }
        for (const CDumpModule &module : read.modules) {
            bool known = false;
            for (const CDumpModule &original : m_original.modules)
                known = known || SameModule(module, original);
            EXPECT_TRUE(known) << size << " " << ToUtf8(module.path);
        }
        if (size <= m_directory + 5) {
            EXPECT_TRUE(!read.exception && read.modules.empty()) << size;
        }
    }
}

TEST_F(LyingDumpTest, RandomlyDamagedCopiesStayWithinTheFile)
{
    std::mt19937 random(20240611);
    const size_t headerPart = std::min(m_bytes.size(), m_moduleList + 4 + m_original.modules.size() * sizeof(MINIDUMP_MODULE));
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes = m_bytes;
        for (int change = 0; change < 4; ++change) {
            size_t offset = random() % (headerPart - 4);
            Put(&bytes, offset, static_cast<uint32_t>(random()));
        }
        CDumpFile read = ReadCopy(bytes);
        ASSERT_TRUE(read.opened);
        ASSERT_LE(read.modules.size() * sizeof(MINIDUMP_MODULE), bytes.size());
        for (const CDumpModule &module : read.modules)
            ASSERT_LE(module.path.size() * sizeof(wchar_t), bytes.size());
        if (read.exception) {
            ASSERT_LE(read.exception->parameters.size(), 15u);
        }
    }
}

// ---------------------------------------------------------------------------
// Clearing the dumps that no entry needs.

TEST(DumpNames, OnlyTheNamesTheServersGiveAreDumps)
{
    const struct {
        const wchar_t *name;
        bool dump;
    } cases[] = {
        {L"RavoZazora-x86-2026-12-13-10-48-02.mdmp", true},
        {L"RavoZazora-x64-2026-01-01-00-00-00.mdmp", true},
        {L"RavoZazora-x64-2026-12-31-23-59-59-2.mdmp", true},
        {L"RavoZazora-x86-2026-12-13-10-48-02-17.mdmp", true},
        {L"RavoZazora-x86-2026-12-13-10-48-02-1.mdmp", false},   // the plain name is number 1
        {L"RavoZazora-x86-2026-12-13-10-48-02-02.mdmp", false},  // a leading zero
        {L"RavoZazora-x86-2026-12-13-10-48-02-.mdmp", false},
        {L"RavoZazora-x86-2026-12-13-10-48-2.mdmp", false},      // a part one digit short
        {L"RavoZazora-x86-2026-12-13-10-48-002.mdmp", false},
        {L"RavoZazora-x86-2026-13-13-10-48-02.mdmp", false},     // month 13
        {L"RavoZazora-x86-2026-12-13-24-48-02.mdmp", false},     // hour 24
        {L"RavoZazora-x86-2026-12-13-10-60-02.mdmp", false},
        {L"RavoZazora-arm-2026-12-13-10-48-02.mdmp", false},
        {L"RavoZazora-2026-12-13-10-48-02.mdmp", false},
        {L"ravozazora-x86-2026-12-13-10-48-02.mdmp", false},     // letter case other than the server's
        {L"RavoZazora-x86-2026-12-13-10-48-02.MDMP", false},
        {L"RavoZazora-x86-2026-12-13-10-48-02.mdmp.txt", false},
        {L"RavoZazora-x86-2026-12-13-10-48-02.dmp", false},
        {L"Other-x86-2026-12-13-10-48-02.mdmp", false},
        {L"RavoZazora-x86-2026-12-13-10-48-02", false},
        {L"RavoZazora-x86.exe", false},
        {L"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsServerDumpName(c.name), c.dump) << ToUtf8(c.name);
}

TEST(DumpClearing, RemovesOnlyUnreferredDumpsAndLeavesEverythingElse)
{
    CScratch scratch;
    // Each kind of file a dump folder may hold, and whether it stays.
    enum class EKind { Referred, ReferredByPlugin, Unreferred, InUse, Other, Subfolder };
    const struct {
        const wchar_t *name;
        EKind kind;
        bool stays;
    } cases[] = {
        {L"RavoZazora-x64-2026-12-13-10-48-02.mdmp", EKind::Referred, true},
        {L"RavoZazora-x86-2026-12-13-10-48-02-2.mdmp", EKind::ReferredByPlugin, true},
        {L"RavoZazora-x86-2026-12-13-10-48-03.mdmp", EKind::Unreferred, false},
        {L"RavoZazora-x64-2026-12-13-10-48-02-3.mdmp", EKind::Unreferred, false},
        {L"RavoZazora-x64-2026-12-13-10-48-04.mdmp", EKind::InUse, true},
        {L"notes.txt", EKind::Other, true},
        {L"crash.mdmp", EKind::Other, true},
        {L"RavoZazora-x86-2026-12-13-10-48-03.mdmp.bak", EKind::Other, true},
        {L"RavoZazora-x86-2026-12-13-10-48-03-01.mdmp", EKind::Other, true},
        {L"ravozazora-x86-2026-12-13-10-48-05.mdmp", EKind::Other, true},
        {L"RavoZazora-x86-2026-12-13-10-48-06.mdmp", EKind::Subfolder, true},
    };
    CModuleEntry crashed, shell;
    crashed.path = "C:\\plugins\\crashed.dll";
    shell.path = "C:\\plugins\\shell.dll";
    shell.plugins.resize(2);
    std::vector<std::wstring> subfolders;
    CHandle inUse;
    for (const auto &c : cases) {
        std::wstring path = scratch.path + L"\\" + c.name;
        if (c.kind == EKind::Subfolder) {
            ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
            subfolders.push_back(path);
            continue;
        }
        ASSERT_TRUE(WriteBytes(scratch.File(c.name), {'M', 'D', 'M', 'P'}));
        // Named in the catalogue's way, in a letter case and with separators
        // of its own.
        std::wstring named = path;
        std::replace(named.begin(), named.end(), L'\\', L'/');
        std::transform(named.begin(), named.end(), named.begin(), towupper);
        if (c.kind == EKind::Referred)
            crashed.failure.dump = ToUtf8(named);
        if (c.kind == EKind::ReferredByPlugin)
            shell.plugins[1].failure.dump = ToUtf8(named);
        // Open as a dump viewer might hold it, without letting it go.
        if (c.kind == EKind::InUse)
            inUse.Reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    }
    ASSERT_TRUE(inUse);
    std::vector<std::wstring> referred = ReferredDumps({crashed, CModuleEntry(), shell});
    ASSERT_EQ(referred.size(), 2u);

    std::vector<std::wstring> removed = ClearUnreferredDumps(scratch.path, referred);
    inUse.Reset();
    std::vector<std::wstring> expectRemoved;
    for (const auto &c : cases) {
        std::wstring path = scratch.path + L"\\" + c.name;
        EXPECT_EQ(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES, c.stays) << ToUtf8(c.name);
        if (!c.stays)
            expectRemoved.push_back(path);
    }
    std::sort(removed.begin(), removed.end());
    std::sort(expectRemoved.begin(), expectRemoved.end());
    EXPECT_EQ(removed, expectRemoved);
    for (const std::wstring &subfolder : subfolders)
        RemoveDirectoryW(subfolder.c_str());
}

}  // namespace
