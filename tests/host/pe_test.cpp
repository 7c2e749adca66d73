// The PE reader and the look before loading, over images this test builds
// byte by byte, over every file of the build, and over mutated copies.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "host/base/error.h"
#include "host/base/path.h"
#include "host/pe/peimage.h"
#include "host/preflight/dependencies.h"
#include "host/preflight/preflight.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"
#include "tests/fixtures/fixture_files.h"
#include "tests/support/crafted_image.h"

using namespace ScanHost;

namespace {

// Where the parts of a built image lie: one section holding the export and
// import directories, as a linker lays them out.
const uint32_t kLfanew = 0x40;
// SizeOfHeaders equals kSectionRaw, so the headers fill the file exactly up to where the one
// section's raw data begins.
const uint32_t kHeadersSize = 0x200;
const uint32_t kSectionRva = 0x1000;
const uint32_t kSectionRaw = 0x200;
// With raw data at 0x200 and 0x400 bytes long, every built image is 0x600 bytes, and its virtual
// and raw sizes match.
const uint32_t kSectionSize = 0x400;
const uint32_t kExportRva = kSectionRva;
// Export and import directories each get 0x100 bytes of the section when present: exports at
// 0x1000, imports at 0x1200.
const uint32_t kImportRva = kSectionRva + 0x200;
// The load configuration sits at 0x1300 (file offset 0x500), so its pointer at offset 200 lands at
// file offset 0x5C8 and ends at 0x5D0, inside the 0x600-byte image.
const uint32_t kLoadConfigRva = kSectionRva + 0x300;
// The pointer is 8 bytes, covering offsets 200 to 207: a load configuration size of 0xD0 (208)
// reaches it, one of 0xC8 (200) stops just before it.
const uint32_t kHybridMetadataPointer = 200;  // its offset in the 64-bit load configuration

// A PE image of one section, for a machine, exporting and importing the names
// given. 32-bit machines get a PE32 optional header, the others PE32+.
struct CImageSpec {
    // I386 gives a PE32 optional header, so the default spec is a 32-bit image.
    uint16_t machine = IMAGE_FILE_MACHINE_I386;
    std::vector<std::string> exports;
    std::vector<std::string> imports;
    // A 64-bit load configuration of this size (none when 0), whose hybrid
    // metadata pointer, when the size reaches it, holds this address.
    uint32_t loadConfigSize = 0;
    // Written only when loadConfigSize is nonzero; the tests use zero to mean no hybrid code.
    uint64_t hybridMetadata = 0;
};

template <typename T>
void Put(std::string *bytes, size_t offset, const T &value)
{
    // Copies the raw bytes of value over the string; bytes must already hold offset + sizeof
    // value, since the string is never grown.
    memcpy(&(*bytes)[offset], &value, sizeof value);
}

void PutName(std::string *bytes, size_t offset, const std::string &name)
{
    // Copies name.size() + 1 bytes, so the terminating zero is written too.
    memcpy(&(*bytes)[offset], name.c_str(), name.size() + 1);
}

size_t FileOffset(uint32_t rva)
{
    // Valid only for addresses inside the one section, for example kImportRva 0x1200 maps to
    // 0x1200 - 0x1000 + 0x200 = 0x400.
    return rva - kSectionRva + kSectionRaw;
}

// Offsets into a built image, for tests that cut or damage it.
struct CImageParts {
    // File offsets of the file header, optional header, section table and the export and import
    // directories in the built bytes.
    size_t fileHeader, optionalHeader, sectionTable, exportDirectory, importDirectory;
};

// Lays out the DOS header at 0, "PE\0\0" at 0x40, the file header at 0x44, and the optional header
// at 0x58. The section table follows at 0x138 for PE32 (224-byte optional header) or 0x148 for
// PE32+ (240 bytes), all before 0x200.
std::string BuildImage(const CImageSpec &spec, CImageParts *parts = nullptr)
{
    // Zero filled, so every field not set stays zero, including the all-zero descriptor that ends
    // the import list.
    std::string bytes(kSectionRaw + kSectionSize, '\0');
    IMAGE_DOS_HEADER dos = {};
    dos.e_magic = IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = kLfanew;
    Put(&bytes, 0, dos);
    Put(&bytes, kLfanew, DWORD(IMAGE_NT_SIGNATURE));

    // Only I386 and ARMNT count as 32-bit; AMD64, IA-64, ARM64 and any unknown code get a PE32+
    // header.
    bool pe32 = spec.machine == IMAGE_FILE_MACHINE_I386 || spec.machine == IMAGE_FILE_MACHINE_ARMNT;
    IMAGE_FILE_HEADER file = {};
    file.Machine = spec.machine;
    file.NumberOfSections = 1;
    file.SizeOfOptionalHeader = pe32 ? sizeof(IMAGE_OPTIONAL_HEADER32) : sizeof(IMAGE_OPTIONAL_HEADER64);
    // Every built image is marked a DLL, which the reading test checks for each case.
    file.Characteristics = IMAGE_FILE_DLL | IMAGE_FILE_EXECUTABLE_IMAGE;
    const size_t fileAt = kLfanew + 4;
    Put(&bytes, fileAt, file);

    const size_t optionalAt = fileAt + sizeof file;
    // An empty list leaves the directory's size zero while its address stays set.
    IMAGE_DATA_DIRECTORY exportDirectory = {kExportRva, spec.exports.empty() ? 0u : 0x100u};
    IMAGE_DATA_DIRECTORY importDirectory = {kImportRva, spec.imports.empty() ? 0u : 0x100u};
    if (pe32) {
        IMAGE_OPTIONAL_HEADER32 optional = {};
        optional.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
        optional.SizeOfHeaders = kHeadersSize;
        optional.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT] = exportDirectory;
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT] = importDirectory;
        Put(&bytes, optionalAt, optional);
    } else {
        IMAGE_OPTIONAL_HEADER64 optional = {};
        optional.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
        optional.SizeOfHeaders = kHeadersSize;
        optional.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT] = exportDirectory;
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT] = importDirectory;
        // The load configuration directory exists only in the PE32+ header; a PE32 spec would get
        // the bytes below without a directory that names them.
        if (spec.loadConfigSize)
            optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG] = {kLoadConfigRva, spec.loadConfigSize};
        Put(&bytes, optionalAt, optional);
    }
    if (spec.loadConfigSize) {
        // The first DWORD of the load configuration is its Size field, written to match the
        // directory's size.
        Put(&bytes, FileOffset(kLoadConfigRva), DWORD(spec.loadConfigSize));
        Put(&bytes, FileOffset(kLoadConfigRva + kHybridMetadataPointer), spec.hybridMetadata);
    }

    // The section table starts right after the optional header, at the size the file header
    // declares.
    const size_t tableAt = optionalAt + file.SizeOfOptionalHeader;
    IMAGE_SECTION_HEADER section = {};
    // Six bytes, so the rest of the 8-byte name field stays zero.
    memcpy(section.Name, ".rdata", 6);
    // Virtual size and raw size both 0x400, which keeps the rule in FileOffset exact for every
    // address in the section.
    section.Misc.VirtualSize = kSectionSize;
    section.VirtualAddress = kSectionRva;
    section.SizeOfRawData = kSectionSize;
    section.PointerToRawData = kSectionRaw;
    Put(&bytes, tableAt, section);

    // Exports: the directory, the name table, the names.
    if (!spec.exports.empty()) {
        // Only the name count and the name table are filled in; the function and ordinal tables
        // stay zero.
        IMAGE_EXPORT_DIRECTORY exports = {};
        exports.NumberOfNames = static_cast<DWORD>(spec.exports.size());
        // The name table follows the 40-byte directory, at 0x1028.
        exports.AddressOfNames = kExportRva + sizeof exports;
        Put(&bytes, FileOffset(kExportRva), exports);
        // Names follow the 4-byte pointers: with two exports the pointers take 0x1028 to 0x102F,
        // "VSTPluginMain" starts at 0x1030 and, at 14 bytes with its zero, "main" starts at
        // 0x103E.
        uint32_t nameRva = exports.AddressOfNames + 4 * exports.NumberOfNames;
        for (size_t i = 0; i < spec.exports.size(); ++i) {
            Put(&bytes, FileOffset(exports.AddressOfNames + 4 * uint32_t(i)), DWORD(nameRva));
            PutName(&bytes, FileOffset(nameRva), spec.exports[i]);
            nameRva += static_cast<uint32_t>(spec.exports[i].size() + 1);
        }
    }
    // Imports: the descriptors, a zero one, the names.
    uint32_t nameRva = kImportRva + 20 * uint32_t(spec.imports.size() + 1);
    for (size_t i = 0; i < spec.imports.size(); ++i) {
        IMAGE_IMPORT_DESCRIPTOR descriptor = {};
        descriptor.Name = nameRva;
        // Every descriptor points at the section's last 8 bytes, which stay zero, so each thunk
        // list is empty from its first entry.
        descriptor.FirstThunk = kSectionRva + kSectionSize - 8;
        Put(&bytes, FileOffset(kImportRva + 20 * uint32_t(i)), descriptor);
        PutName(&bytes, FileOffset(nameRva), spec.imports[i]);
        nameRva += static_cast<uint32_t>(spec.imports[i].size() + 1);
    }
    if (parts)
        *parts = {fileAt, optionalAt, tableAt, FileOffset(kExportRva), FileOffset(kImportRva)};
    return bytes;
}

// The bytes placed so that they end where an inaccessible page begins: a
// read past their end faults at once instead of reading a neighbour.
class CGuardedBytes {
public:
    // Rounds the size up to whole pages and adds one page. For 0x600 bytes with 4096-byte pages
    // this gives 8192 bytes, and the data starts 0xA00 bytes in, ending where the guard page
    // begins.
    explicit CGuardedBytes(const std::string &bytes)
    {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        size_t page = system.dwPageSize;
        m_size = (bytes.size() + page - 1) / page * page + page;
        // No check of the allocation; each test image needs only a few pages.
        m_base = static_cast<uint8_t *>(VirtualAlloc(nullptr, m_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        // The last page turns inaccessible, and a read of even one byte past the copy faults.
        VirtualProtect(m_base + m_size - page, page, PAGE_NOACCESS, &old);
        // An empty string puts data at the start of the guard page itself, so any read at all
        // faults.
        data = m_base + m_size - page - bytes.size();
        // The cast only lets the constructor fill the bytes that callers then see as const.
        memcpy(const_cast<uint8_t *>(data), bytes.data(), bytes.size());
    }
    // Releases the whole reservation, guard page included.
    ~CGuardedBytes() { VirtualFree(m_base, 0, MEM_RELEASE); }
    // Copying is removed because two owners would each release the same memory.
    CGuardedBytes(const CGuardedBytes &) = delete;
    CGuardedBytes &operator=(const CGuardedBytes &) = delete;

    // data + the length given to the constructor is the first inaccessible byte.
    const uint8_t *data;

private:
    uint8_t *m_base;
    size_t m_size;
};

// Reads through the guard, so any read past the bytes faults at once. Only EPeFile::Image counts
// as true; every other result gives false and leaves the reason in why.
bool Read(const std::string &bytes, CPeImage *image, std::string *why)
{
    CGuardedBytes guarded(bytes);
    return ReadPeImage(CByteView{guarded.data, bytes.size()}, image, why) == EPeFile::Image;
}

// Exports both entry names a plug-in may carry, over a 32-bit header by default.
CImageSpec Plugin(std::vector<std::string> imports = {"KERNEL32.dll"})
{
    CImageSpec spec;
    spec.exports = {"VSTPluginMain", "main"};
    spec.imports = std::move(imports);
    return spec;
}

std::wstring TestProgram()
{
    wchar_t path[MAX_PATH];
    // The returned length excludes the terminating zero, so the string holds the path alone.
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

}  // namespace

// ---------------------------------------------------------------- reading

TEST(PeImage, ReadsMachineEntryPointAndImports)
{
    // The ARM64EC cases use the x64 machine field with a 0xD0-byte load configuration, which
    // reaches the 8-byte field at offset 200. A nonzero value there makes Arm64EC; a zero value,
    // or a 0xC8 size ending before the field, stays X64. "mainly" and "VSTPluginMain2" show that
    // only exact names count.
    struct {
        const char *what;
        CImageSpec spec;
        EMachine machine;
        EEntryExport entry;
    } const cases[] = {
        {"x86 plug-in", Plugin({"KERNEL32.dll", "fx_bridge.dll"}), EMachine::X86, EEntryExport::Exported},
        {"main only", {IMAGE_FILE_MACHINE_I386, {"Other", "main"}, {}}, EMachine::X86, EEntryExport::Exported},
        {"a DLL of other exports", {IMAGE_FILE_MACHINE_I386, {"Init", "mainly", "VSTPluginMain2"}, {"a.dll"}},
         EMachine::X86, EEntryExport::NotExported},
        {"no export directory", {IMAGE_FILE_MACHINE_I386, {}, {"a.dll"}}, EMachine::X86, EEntryExport::NotExported},
        {"x64", {IMAGE_FILE_MACHINE_AMD64, {"VSTPluginMain"}, {"KERNEL32.dll"}}, EMachine::X64,
         EEntryExport::Exported},
        {"ARM64", {0xAA64, {"VSTPluginMain"}, {}}, EMachine::Arm64, EEntryExport::Exported},
        {"ARM64EC: an x64 header over hybrid code",
         {IMAGE_FILE_MACHINE_AMD64, {"VSTPluginMain"}, {}, 0xD0, 0x180002000}, EMachine::Arm64EC,
         EEntryExport::Exported},
        {"x64 with a load configuration and no hybrid metadata",
         {IMAGE_FILE_MACHINE_AMD64, {"VSTPluginMain"}, {}, 0xD0, 0}, EMachine::X64, EEntryExport::Exported},
        {"x64 whose load configuration ends before the hybrid metadata",
         {IMAGE_FILE_MACHINE_AMD64, {"VSTPluginMain"}, {}, 0xC8, 0x180002000}, EMachine::X64,
         EEntryExport::Exported},
        {"ARM64EC in an object's machine field", {0xA641, {"VSTPluginMain"}, {}}, EMachine::Arm64EC,
         EEntryExport::Exported},
        {"IA-64", {IMAGE_FILE_MACHINE_IA64, {"main"}, {}}, EMachine::Ia64, EEntryExport::Exported},
        {"ARM", {IMAGE_FILE_MACHINE_ARMNT, {"main"}, {}}, EMachine::Arm, EEntryExport::Exported},
        {"another machine", {0x01C4 + 1, {}, {}}, EMachine::Other, EEntryExport::NotExported},
    };
    for (const auto &c : cases) {
        CPeImage image;
        std::string why;
        ASSERT_TRUE(Read(BuildImage(c.spec), &image, &why)) << c.what << ": " << why;
        EXPECT_EQ(image.machine, c.machine) << c.what;
        // machineCode keeps the header's raw field even when the machine is classified as ARM64EC.
        EXPECT_EQ(image.machineCode, c.spec.machine) << c.what;
        EXPECT_TRUE(image.dll) << c.what;
        EXPECT_EQ(image.entry, c.entry) << c.what;
        // importsRead holds for every built image, whose import directory is whole or absent.
        EXPECT_TRUE(image.importsRead) << c.what;
        EXPECT_EQ(image.imports, c.spec.imports) << c.what;
    }
}

TEST(PeImage, MachineNames)
{
    EXPECT_EQ(MachineName(IMAGE_FILE_MACHINE_I386), "x86");
    EXPECT_EQ(MachineName(IMAGE_FILE_MACHINE_AMD64), "x64");
    EXPECT_EQ(MachineName(0xAA64), "ARM64");
    EXPECT_EQ(MachineName(0xA641), "ARM64EC");
    EXPECT_EQ(MachineName(IMAGE_FILE_MACHINE_ARMNT), "ARM");
    EXPECT_EQ(MachineName(0x0200), "IA-64");
    // A code with no name of its own is shown in hexadecimal.
    EXPECT_EQ(MachineName(0x9041), "machine 0x9041");
    // The image overload names the classified machine, not the raw code, so an x64 field over
    // hybrid code reads "ARM64EC".
    CPeImage hybrid;
    hybrid.machineCode = IMAGE_FILE_MACHINE_AMD64;
    hybrid.machine = EMachine::Arm64EC;
    EXPECT_EQ(MachineName(hybrid), "ARM64EC");
}

// The test executable itself is the image: a program, not a DLL, so it exports no entry point.
TEST(PeImage, ReadsARealProgram)
{
    CPeImage image;
    std::string why;
    ASSERT_EQ(ReadPeFile(TestProgram(), &image, &why), EPeFile::Image) << why;
#ifdef _WIN64
    EXPECT_EQ(image.machine, EMachine::X64);
#else
    EXPECT_EQ(image.machine, EMachine::X86);
#endif
    EXPECT_FALSE(image.dll);
    EXPECT_EQ(image.entry, EEntryExport::NotExported);
    EXPECT_TRUE(image.importsRead);
    bool kernel32 = false;
    for (const std::string &import : image.imports)
        kernel32 = kernel32 || _stricmp(import.c_str(), "kernel32.dll") == 0;
    EXPECT_TRUE(kernel32);
}

TEST(PeImage, WhatIsNoWholeImageSaysWhy)
{
    CImageParts parts;
    const std::string good = BuildImage(Plugin(), &parts);
    std::string noPe = good;
    // Overwrites the 'E' of "PE\0\0" at e_lfanew + 1.
    noPe[kLfanew + 1] = 'X';
    std::string farHeader = good;
    // Points the PE header near the top of the positive LONG range, far past the 0x600-byte file.
    Put(&farHeader, offsetof(IMAGE_DOS_HEADER, e_lfanew), LONG(0x7FFFFFF0));
    std::string negativeHeader = good;
    Put(&negativeHeader, offsetof(IMAGE_DOS_HEADER, e_lfanew), LONG(-8));
    std::string badMagic = good;
    // 0x0107 is neither the PE32 nor the PE32+ magic.
    Put(&badMagic, parts.optionalHeader, WORD(0x0107));
    std::string manySections = good;
    // 90 sections of 40 bytes each need 3600 bytes from offset 0x138, past the file's end but
    // within the loader's limit of 96.
    Put(&manySections, parts.fileHeader + offsetof(IMAGE_FILE_HEADER, NumberOfSections), WORD(90));
    std::string tooManySections = good;
    // 97 is one more than the loader's limit, so the count alone decides.
    Put(&tooManySections, parts.fileHeader + offsetof(IMAGE_FILE_HEADER, NumberOfSections), WORD(97));
    std::string farSection = good;
    // With raw data at 0x200, a size of 0xFFFFFE00 ends at exactly 0x100000000, one past what 32
    // bits hold.
    Put(&farSection, parts.sectionTable + offsetof(IMAGE_SECTION_HEADER, SizeOfRawData), DWORD(0xFFFFFE00));
    struct {
        const char *what;
        std::string bytes;
        const char *why;
    } const cases[] = {
        {"empty", "", "too short for a DOS header"},
        {"a text file", std::string("This is not a DLL, it is a text file named like one.\r\n", 54) + std::string(40, 'x'),
         "no MZ signature"},
        {"cut inside the DOS header", good.substr(0, 30), "too short for a DOS header"},
        {"cut inside the PE header", good.substr(0, parts.fileHeader + 10), "the PE header lies beyond"},
        {"cut inside the optional header", good.substr(0, parts.optionalHeader + 50), "the optional header is cut short"},
        {"cut inside the section table", good.substr(0, parts.sectionTable + 20), "the section table is cut short"},
        {"cut inside the export directory", good.substr(0, parts.exportDirectory + 12), "beyond the end of the file"},
        {"cut inside the import directory", good.substr(0, parts.importDirectory + 30), "beyond the end of the file"},
        {"no PE signature", noPe, "no PE signature"},
        {"PE header far beyond the file", farHeader, "the PE header lies beyond"},
        {"PE header at a negative offset", negativeHeader, "the PE header lies beyond"},
        {"unknown optional header", badMagic, "magic number is unknown"},
        {"more sections than the file holds", manySections, "the section table is cut short"},
        {"more sections than the loader takes", tooManySections, "more than 96 sections, which the loader refuses"},
        {"a section reaching past 4 GiB", farSection, "beyond the end of the file"},
    };
    // Every case must fail, and its reason must contain the phrase given, so a shorter or
    // different message still fails the test.
    for (const auto &c : cases) {
        CPeImage image;
        std::string why;
        EXPECT_FALSE(Read(c.bytes, &image, &why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
}

TEST(PeImage, DirectoriesThatLieLeaveTheImageButNotItsAnswers)
{
    CImageParts parts;
    const std::string good = BuildImage(Plugin({"a.dll", "b.dll"}), &parts);
    // The plug-in image is PE32, so the directory array lies at the PE32 header's offset.
    const size_t directories = parts.optionalHeader + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
    const size_t exportDirectory = directories + IMAGE_DIRECTORY_ENTRY_EXPORT * sizeof(IMAGE_DATA_DIRECTORY);
    const size_t importDirectory = directories + IMAGE_DIRECTORY_ENTRY_IMPORT * sizeof(IMAGE_DATA_DIRECTORY);

    std::string importsOutside = good;
    // The first DWORD of the import directory entry is its address, moved far outside the section.
    Put(&importsOutside, importDirectory, DWORD(0x7FFFF000));
    std::string importNameOutside = good;
    // Only the first descriptor's name moves; the second stays good.
    Put(&importNameOutside, parts.importDirectory + offsetof(IMAGE_IMPORT_DESCRIPTOR, Name), DWORD(0xFFFFFFF0));
    std::string importNameUnended = good;
    // The first name runs to the end of the section without a zero byte.
    Put(&importNameUnended, parts.importDirectory + offsetof(IMAGE_IMPORT_DESCRIPTOR, Name),
        DWORD(kSectionRva + kSectionSize - 4));
    // Fills the last 4 bytes with 'a', so a name starting 4 bytes before the section's end finds
    // no zero before the file ends.
    memset(&importNameUnended[good.size() - 4], 'a', 4);
    std::string exportsOutside = good;
    Put(&exportsOutside, exportDirectory, DWORD(0x7FFFF000));
    std::string absurdExportCount = good;
    Put(&absurdExportCount, parts.exportDirectory + offsetof(IMAGE_EXPORT_DIRECTORY, NumberOfNames),
        DWORD(0xFFFFFFFF));
    std::string exportNamesOutside = good;
    Put(&exportNamesOutside, parts.exportDirectory + offsetof(IMAGE_EXPORT_DIRECTORY, AddressOfNames),
        DWORD(0xFFFFFFFC));
    std::string fewerDirectories = good;
    // A count of 1 keeps only entry 0, the export directory; the import entry at index 1 lies
    // beyond it.
    Put(&fewerDirectories, parts.optionalHeader + offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes), DWORD(1));

    struct {
        const char *what;
        std::string bytes;
        EEntryExport entry;
        bool importsRead;
    } const cases[] = {
        {"import directory outside the file", importsOutside, EEntryExport::Exported, false},
        {"an import name outside the file", importNameOutside, EEntryExport::Exported, false},
        {"an import name without an end", importNameUnended, EEntryExport::Exported, false},
        {"export directory outside the file", exportsOutside, EEntryExport::Unknown, true},
        {"four thousand million export names", absurdExportCount, EEntryExport::Unknown, true},
        {"export names outside the file", exportNamesOutside, EEntryExport::Unknown, true},
        // Only the export directory is within the count: no imports at all.
        {"one data directory", fewerDirectories, EEntryExport::Exported, true},
    };
    // Damage inside one directory still leaves an image. Broken imports clear importsRead but keep
    // the entry point found; broken exports make the entry Unknown but keep the imports.
    for (const auto &c : cases) {
        CPeImage image;
        std::string why;
        ASSERT_TRUE(Read(c.bytes, &image, &why)) << c.what << ": " << why;
        EXPECT_EQ(image.entry, c.entry) << c.what;
        EXPECT_EQ(image.importsRead, c.importsRead) << c.what;
    }
}

// Where sections overlap, the first in the table holds an address, whatever
// their order by address; sections out of order are found all the same.
TEST(PeImage, OverlappingAndUnsortedSectionsAreFoundAsTheLoaderFindsThem)
{
    CImageParts parts;
    const std::string good = BuildImage(Plugin({"a.dll", "b.dll"}), &parts);
    // A second section of zeros after the image's data, listed before or
    // after the image's own.
    auto withDecoy = [&](bool first, uint32_t rva, uint32_t size) {
        // The decoy's raw data is 0x400 zero bytes appended at offset 0x600, after the image's own
        // data.
        std::string bytes = good + std::string(kSectionSize, '\0');
        IMAGE_SECTION_HEADER real;
        // The image's own header is copied first, because the decoy may take its place in the
        // table.
        memcpy(&real, &bytes[parts.sectionTable], sizeof real);
        IMAGE_SECTION_HEADER decoy = {};
        decoy.VirtualAddress = rva;
        // Only the raw size is set; the decoy's virtual size stays zero.
        decoy.SizeOfRawData = size;
        decoy.PointerToRawData = static_cast<DWORD>(good.size());
        Put(&bytes, parts.sectionTable, first ? decoy : real);
        Put(&bytes, parts.sectionTable + sizeof real, first ? real : decoy);
        // With two 40-byte entries from 0x138, the table still ends before the section data at
        // 0x200.
        Put(&bytes, parts.fileHeader + offsetof(IMAGE_FILE_HEADER, NumberOfSections), WORD(2));
        return bytes;
    };
    struct {
        const char *what;
        std::string bytes;
        std::vector<std::string> imports;  // the export directory is the image's own in every case
    } const cases[] = {
        {"zeros over the import directory, listed first", withDecoy(true, kImportRva - 0x100, 0x200), {}},
        {"zeros over the import directory, listed second", withDecoy(false, kImportRva - 0x100, 0x200),
         {"a.dll", "b.dll"}},
        {"zeros over the whole section, listed second", withDecoy(false, kSectionRva, kSectionSize),
         {"a.dll", "b.dll"}},
        {"zeros at a lower address, listed second", withDecoy(false, 0x200, 0x200), {"a.dll", "b.dll"}},
        {"zeros at a higher address, listed first", withDecoy(true, 0x8000, 0x200), {"a.dll", "b.dll"}},
    };
    // Exports stay found in every case, because no decoy listed first covers 0x1000.
    for (const auto &c : cases) {
        CPeImage image;
        std::string why;
        ASSERT_TRUE(Read(c.bytes, &image, &why)) << c.what << ": " << why;
        EXPECT_EQ(image.entry, EEntryExport::Exported) << c.what;
        EXPECT_TRUE(image.importsRead) << c.what;
        EXPECT_EQ(image.imports, c.imports) << c.what;
    }
}

// A file crafted to cost the reader the most is classified after reading no
// more than the loader would: 96 sections, 65,536 export names.
TEST(PeImage, CraftedHeadersAreReadOnlyAsFarAsTheLoaderGoes)
{
    FixtureFiles::CTempFolder temp;
    ASSERT_FALSE(temp.path.empty());
    struct {
        const char *what;
        uint16_t sections;
        uint32_t names;
        EPeFile read;
        EEntryExport entry;
        const char *why;
    } const cases[] = {
        {"65,535 sections and a million names", 65535, 1000000, EPeFile::NotAnImage, EEntryExport::Unknown,
         "more than 96 sections, which the loader refuses"},
        {"96 sections and a million names", 96, 1000000, EPeFile::Image, EEntryExport::Unknown, ""},
        {"96 sections and 65,536 names", 96, 65536, EPeFile::Image, EEntryExport::NotExported, ""},
    };
    for (const auto &c : cases) {
        // The same path is overwritten for each case.
        const std::wstring path = temp / L"crafted.dll";
        // CraftedImage::Build takes the section count and the export name count of the case.
        ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, CraftedImage::Build(c.sections, c.names))) << c.what;
        CPeImage image;
        std::string why;
        EXPECT_EQ(ReadPeFile(path, &image, &why), c.read) << c.what;
        // Compared exactly: an image leaves why empty, and a refusal gives exactly the loader's
        // limit message.
        EXPECT_EQ(why, c.why) << c.what;
        // The million-name image reads as an image but leaves its entry point Unknown, while
        // 65,536 names are read far enough to find no entry.
        EXPECT_EQ(image.entry, c.entry) << c.what;
        // The look before loading: no module at all, or one whose entry point
        // the server looks for.
        CPreflight verdict = ExamineModule(path);
        if (c.read == EPeFile::NotAnImage) {
            EXPECT_EQ(verdict.outcome, EOutcome::NotAPlugin) << c.what;
            EXPECT_EQ(verdict.message, "not a Windows module") << c.what;
        } else if (c.entry == EEntryExport::Unknown) {
            // No outcome means the look before loading decides nothing and leaves the module to a
            // server.
            EXPECT_FALSE(verdict.outcome) << c.what;
        } else {
            EXPECT_EQ(verdict.outcome, EOutcome::NotAPlugin) << c.what;
            EXPECT_EQ(verdict.message, Protocol::kNoEntryPoint) << c.what;
        }
    }
}

// Bytes whose pages fault when read (a mapped file whose storage went away
// faults so) make the file unreadable, and the process goes on.
TEST(PeImage, AReadThatFaultsIsAnErrorOfTheModule)
{
    CImageParts parts;
    const std::string image = BuildImage(Plugin(), &parts);
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const size_t page = system.dwPageSize;
    // Two pages reserved, the first committed: the headers lie at its end,
    // the section's data in the second, which has no storage.
    uint8_t *base = static_cast<uint8_t *>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(base, nullptr);
    ASSERT_NE(VirtualAlloc(base, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    // The first 0x200 bytes, the headers, end exactly at the end of the committed page; the
    // section data, from file offset 0x200, lies in the uncommitted page.
    uint8_t *data = base + page - kSectionRaw;
    memcpy(data, image.data(), kSectionRaw);
    CPeImage read;
    std::string why;
    // The view claims the whole 0x600 bytes, so reading the directories faults. The fault is
    // reported as Unreadable with the text of ERROR_NOACCESS rather than ending the process.
    EXPECT_EQ(ReadPeImage(CByteView{data, image.size()}, &read, &why), EPeFile::Unreadable);
    EXPECT_EQ(why, WindowsErrorText(ERROR_NOACCESS));
    // Even though the headers could be read, the failed read leaves the machine Other.
    EXPECT_EQ(read.machine, EMachine::Other);
    // The same bytes whole read as the image they are.
    ASSERT_NE(VirtualAlloc(base + page, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    // With both pages committed, the whole image is copied to the same address and read again.
    memcpy(data, image.data(), image.size());
    EXPECT_EQ(ReadPeImage(CByteView{data, image.size()}, &read, &why), EPeFile::Image) << why;
    EXPECT_EQ(read.entry, EEntryExport::Exported);
    VirtualFree(base, 0, MEM_RELEASE);

    // A mapped module whose view is taken away underneath.
    FixtureFiles::CTempFolder temp;
    ASSERT_FALSE(temp.path.empty());
    const std::wstring path = temp / L"plugin.dll";
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(path, image));
    CMappedFile file;
    CError error;
    ASSERT_TRUE(file.Open(path, &error)) << error.Text();
    // The view the mapped file holds is unmapped behind its back, so Bytes() still points at the
    // released addresses.
    ASSERT_TRUE(UnmapViewOfFile(file.Bytes().data));
    EXPECT_EQ(ReadPeImage(file.Bytes(), &read, &why), EPeFile::Unreadable);
    EXPECT_EQ(why, WindowsErrorText(ERROR_NOACCESS));
}

// Whatever a file holds, the reader ends without a fault and within its
// bounds: every file of the build, and mutations of images.
TEST(PeImage, SurvivesEveryFileOfTheBuild)
{
    // Starts one folder above the test binary's folder and walks down from there.
    std::vector<std::wstring> folders{FixtureFiles::WindowsPath(TEST_BIN_DIR "/..")};
    size_t files = 0;
    // Folders are kept on a stack, so the walk goes depth first; 20,000 files bound its length.
    while (!folders.empty() && files < 20000) {
        std::wstring folder = folders.back();
        folders.pop_back();
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
        // A folder that cannot be listed is skipped.
        if (search == INVALID_HANDLE_VALUE)
            continue;
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // The Wine prefix holds a whole system; its own folders are enough.
                if (name != L"wineprefix" && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                    folders.push_back(path);
                continue;
            }
            CPeImage image;
            std::string why;
            EPeFile read = ReadPeFile(path, &image, &why);
            // An image must list at most 4096 imports, and any other result must give a reason.
            if (read == EPeFile::Image)
                EXPECT_LE(image.imports.size(), 4096u) << ToUtf8(path);
            else
                EXPECT_FALSE(why.empty()) << ToUtf8(path);
            ++files;
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    // More than ten files must have been read, so an empty walk cannot pass.
    EXPECT_GT(files, 10u);
}

TEST(PeImage, SurvivesThousandsOfMutations)
{
    std::string program;
    ASSERT_TRUE(FixtureFiles::ReadFileBytes(TestProgram(), &program));
    // The program's headers and first sections are where the reader looks.
    program.resize(std::min<size_t>(program.size(), 64 * 1024));
    const std::string seeds[] = {BuildImage(Plugin({"a.dll", "b.dll", "c.dll"})),
                                 BuildImage({IMAGE_FILE_MACHINE_AMD64, {"main"}, {"KERNEL32.dll"}}), program};
    // Boundary values for sizes, offsets and counts, plus the section's own address.
    const uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0, 0x1000, kSectionRva};
    // A fixed seed makes every run apply the same mutations.
    std::mt19937 random(20261211);
    size_t images = 0;
    for (int round = 0; round < 3000; ++round) {
        // Rounds cycle through the seeds, each getting 1000.
        std::string bytes = seeds[round % 3];
        // Damage where the headers and directories are, mostly.
        size_t span = std::min<size_t>(bytes.size(), round % 2 ? 0x600 : bytes.size());
        // Between 1 and 8 changes each round.
        int changes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < changes; ++i) {
            size_t at = random() % span;
            switch (random() % 3) {
            case 0:
                bytes[at] = static_cast<char>(random());
                break;
            case 1:
                // Rounding down to a multiple of 4 never moves the write later, so this check
                // keeps the aligned DWORD inside the bytes.
                if (at + 4 <= bytes.size())
                    Put(&bytes, at & ~size_t(3), DWORD(extremes[random() % 8]));
                break;
            case 2:
                // Flips one bit of the chosen byte.
                bytes[at] ^= static_cast<char>(1u << (random() % 8));
                break;
            }
        }
        if (random() % 4 == 0)
            bytes.resize(random() % bytes.size());
        CPeImage image;
        std::string why;
        // Read through the guard page, so any read past the mutated bytes faults.
        if (Read(bytes, &image, &why)) {
            ++images;
            EXPECT_LE(image.imports.size(), 4096u);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
    // Most mutations still leave an image to read further.
    EXPECT_GT(images, 300u);
}

// ---------------------------------------------------------------- the look before loading

class Preflight : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(temp.path.empty()); }

    // A failed write is recorded, but the path is still returned.
    std::wstring Write(const std::wstring &name, const std::string &bytes)
    {
        std::wstring path = temp / name;
        EXPECT_TRUE(FixtureFiles::WriteFileBytes(path, bytes));
        return path;
    }

    // A new temporary folder for each test.
    FixtureFiles::CTempFolder temp;
};

TEST_F(Preflight, DecidesWhatTheHeadersAloneTell)
{
    CImageParts parts;
    const std::string plugin = BuildImage(Plugin(), &parts);
    std::string bogusImports = plugin;
    // The import directory moves to 0x00FFF000, outside the section. The reader alone keeps such
    // an image with importsRead false, yet the look before loading calls it no Windows module.
    Put(&bogusImports,
        parts.optionalHeader + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) +
            IMAGE_DIRECTORY_ENTRY_IMPORT * sizeof(IMAGE_DATA_DIRECTORY),
        DWORD(0x00FFF000));
    struct {
        const wchar_t *name;
        std::string bytes;
        std::optional<EOutcome> outcome;
        std::string message;
        EPlatform platform = EPlatform::X86;  // when the outcome is not decided: the server that loads it
    } const cases[] = {
        {L"text.dll", "[Settings]\r\nThis is a text file.\r\n", EOutcome::NotAPlugin, "not a Windows module"},
        {L"empty.dll", "", EOutcome::NotAPlugin, "not a Windows module"},
        {L"cut.dll", plugin.substr(0, parts.importDirectory + 8), EOutcome::NotAPlugin, "not a Windows module"},
        {L"bogus.dll", bogusImports, EOutcome::NotAPlugin, "not a Windows module"},
        {L"arm.dll", BuildImage({0xAA64, {"VSTPluginMain"}, {}}), EOutcome::UnsupportedMachine,
         "a module for ARM64, which no scan server loads"},
        {L"hybrid.dll", BuildImage({IMAGE_FILE_MACHINE_AMD64, {"VSTPluginMain"}, {}, 0xD0, 0x180002000}),
         EOutcome::UnsupportedMachine, "a module for ARM64EC, which no scan server loads"},
        {L"itanium.dll", BuildImage({IMAGE_FILE_MACHINE_IA64, {"VSTPluginMain"}, {}}), EOutcome::UnsupportedMachine,
         "a module for IA-64, which no scan server loads"},
        {L"helper.dll", BuildImage({IMAGE_FILE_MACHINE_I386, {"HelperInit"}, {"KERNEL32.dll"}}),
         EOutcome::NotAPlugin, Protocol::kNoEntryPoint},
        {L"wide-helper.dll", BuildImage({IMAGE_FILE_MACHINE_AMD64, {"HelperInit"}, {"KERNEL32.dll"}}),
         EOutcome::NotAPlugin, Protocol::kNoEntryPoint},
        {L"plugin.dll", plugin, std::nullopt, "", EPlatform::X86},
        {L"wide.dll", BuildImage({IMAGE_FILE_MACHINE_AMD64, {"VSTPluginMain"}, {}}), std::nullopt, "", EPlatform::X64},
    };
    // Each case is written under its own name, since the extension and name matter to the verdict.
    for (const auto &c : cases) {
        SCOPED_TRACE(ToUtf8(c.name));
        CPreflight verdict = ExamineModule(Write(c.name, c.bytes));
        // ASSERT so that a wrong outcome stops the case before its other checks.
        ASSERT_EQ(verdict.outcome, c.outcome);
        EXPECT_EQ(verdict.message, c.message);
        // The look before loading never fills in a version.
        EXPECT_EQ(verdict.version, "");
        // The platform matters only when the server is to load the module.
        if (!c.outcome) {
            EXPECT_EQ(verdict.platform, c.platform);
        }
    }
    // A file that is not there is for the server of this process's own
    // platform to report.
    CPreflight gone = ExamineModule(temp / L"gone.dll");
    EXPECT_FALSE(gone.outcome);
    EXPECT_EQ(gone.platform, kBuildPlatform);
}

// Each format's entry point decides for its modules alone; a VST 3 bundle's
// folder, listed when it holds no binary, is no plug-in.
TEST_F(Preflight, EachFormatLooksForItsOwnEntryPoint)
{
    const std::string vst2 = BuildImage({IMAGE_FILE_MACHINE_AMD64, {"VSTPluginMain"}, {}});
    const std::string vst3 = BuildImage({IMAGE_FILE_MACHINE_AMD64, {"InitDll", "GetPluginFactory"}, {}});
    const std::string clap = BuildImage({IMAGE_FILE_MACHINE_AMD64, {"clap_entry"}, {}});
    struct {
        const wchar_t *name;
        // A reference to the strings above, which outlive the array.
        const std::string &bytes;
        EFormat format;
        const char *message;  // nullptr: the server loads it
    } const cases[] = {
        {L"a.dll", vst2, EFormat::Vst2, nullptr},        {L"b.vst3", vst3, EFormat::Vst3, nullptr},
        {L"c.clap", clap, EFormat::Clap, nullptr},       {L"d.dll", vst3, EFormat::Vst2, Protocol::kNoEntryPoint},
        {L"e.vst3", vst2, EFormat::Vst3, Protocol::kVst3NoFactory}, {L"f.clap", vst3, EFormat::Clap, Protocol::kClapNoEntry},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(ToUtf8(c.name));
        CPreflight verdict = ExamineModule(Write(c.name, c.bytes), c.format);
        // An outcome exists exactly when a message is expected; a module with its format's entry
        // point is left to the server.
        EXPECT_EQ(verdict.outcome.has_value(), c.message != nullptr);
        EXPECT_EQ(verdict.message, c.message ? c.message : "");
        EXPECT_EQ(verdict.platform, EPlatform::X64);
    }
    const std::wstring bundle = temp / L"Empty.vst3";
    // An empty folder named like a bundle, with no Contents inside.
    ASSERT_TRUE(CreateDirectoryW(bundle.c_str(), nullptr));
    CPreflight empty = ExamineModule(bundle, EFormat::Vst3);
    EXPECT_EQ(empty.outcome, EOutcome::NotAPlugin);
    // The message names the path the binary was looked for at, with <machine> in place of the
    // machine's folder name.
    EXPECT_EQ(empty.message, "a VST 3 bundle without a Windows binary (Contents\\<machine>-win\\Empty.vst3)");
}

TEST_F(Preflight, MissingDependenciesAreNamedWithWhoWantsThem)
{
    // The plug-in needs a DLL of its own beside it, which needs another; a
    // system folder holds what the system gives; cycles end.
    FixtureFiles::CTempFolder system;
    ASSERT_FALSE(system.path.empty());
    // The contents need not be an image: a file of the name in a folder counts as present.
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(system / L"KERNEL32.dll", "present"));
    // KERNEL32.dll is in the system folder, bridge.DLL beside the plug-in (in another case), the
    // API-set name is skipped, absent1.dll exists nowhere, and Plug.dll imports itself.
    const std::wstring plugin =
        Write(L"Plug.dll", BuildImage(Plugin({"KERNEL32.dll", "bridge.DLL", "api-ms-win-crt-runtime-l1-1-0.dll",
                                              "absent1.dll", "Plug.dll"})));
    // bridge.dll repeats absent1.dll and Plug.dll, adds ABSENT2.dll and an ext-ms API set, and
    // imports kernel32.dll in lower case.
    Write(L"bridge.dll", BuildImage({IMAGE_FILE_MACHINE_I386, {}, {"kernel32.dll", "ABSENT2.dll", "Plug.dll",
                                                                   "absent1.dll", "EXT-MS-WIN-Thing-l1-1-0.dll"}}));

    std::vector<CMissingDependency> missing = FindMissingDependencies(plugin, {system.path});
    // absent1.dll is reported once, wanted by the plug-in that named it first; the self import and
    // the cycle back to Plug.dll end without a report.
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0].name, "absent1.dll");
    EXPECT_EQ(missing[0].wantedBy, "Plug.dll");
    EXPECT_EQ(missing[1].name, "ABSENT2.dll");
    EXPECT_EQ(missing[1].wantedBy, "bridge.dll");
    // Each missing DLL reads "needs X (not found), wanted by Y", joined by "; ".
    EXPECT_EQ(MissingDependencyMessage(missing),
              "needs absent1.dll (not found), wanted by Plug.dll; needs ABSENT2.dll (not found), wanted by bridge.dll");

    // Found in any of the folders, it is not missing; without the folders
    // even the system's DLL is.
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(system / L"absent2.dll", "present"));
    // A folder that does not exist is passed over, and the next one still counts.
    missing = FindMissingDependencies(plugin, {temp / L"nowhere", system.path});
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].name, "absent1.dll");
    // Without folders, only what lies beside the module is found. KERNEL32.dll, absent1.dll and
    // ABSENT2.dll go missing, in the order the plug-in and then bridge.dll name them.
    missing = FindMissingDependencies(plugin, {});
    ASSERT_EQ(missing.size(), 3u);
    EXPECT_EQ(missing[0].name, "KERNEL32.dll");

    // A DLL for another machine is none the loader takes, beside the module
    // or in a folder.
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(system / L"absent1.dll", BuildImage({IMAGE_FILE_MACHINE_AMD64, {}, {}})));
    // The same rule holds beside the module: the 64-bit ABSENT2.dll there does not count.
    Write(L"ABSENT2.dll", BuildImage({IMAGE_FILE_MACHINE_AMD64, {}, {}}));
    ASSERT_TRUE(DeleteFileW((system / L"absent2.dll").c_str()));
    missing = FindMissingDependencies(plugin, {system.path});
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0].name, "absent1.dll");
    EXPECT_EQ(missing[1].name, "ABSENT2.dll");
    // Replaced by a 32-bit image, absent1.dll is found.
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(system / L"absent1.dll", BuildImage({IMAGE_FILE_MACHINE_I386, {}, {}})));
    missing = FindMissingDependencies(plugin, {system.path});
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].name, "ABSENT2.dll");
}

// The side-by-side store, laid out as Windows and Wine's prefix lay it out:
// a DLL is present for a module when an assembly of the module's machine
// holds it; the store is listed once for a scan.
TEST_F(Preflight, TheSideBySideStoreHoldsTheDllsOfItsMachinesAssemblies)
{
    FixtureFiles::CTempFolder store;
    ASSERT_FALSE(store.path.empty());
    // An assembly folder's name begins with its machine, x86_ here and amd64_ in the next,
    // followed by an underscore.
    const std::wstring crt90 = store / L"x86_microsoft.vc90.crt_1fc8b3b9a1e18e3b_9.0.30729.6161_none_deadbeef";
    const std::wstring crt80 = store / L"amd64_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.9672_none_deadbeef";
    for (const std::wstring &folder : {crt90, crt80, store / L"manifests"})
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << ToUtf8(folder);
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(crt90 + L"\\msvcr90.dll", "present"));
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(crt80 + L"\\msvcr80.dll", "present"));
    // Neither a file named like an assembly nor the manifests count.
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(store / L"x86_msvcr80.dll", "present"));
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(store / L"manifests\\msvcr80.dll", "present"));

    const std::vector<std::string> imports{"MSVCR90.dll", "MSVCR80.dll", "absent.dll"};
    // Plugin gives a 32-bit image, Wide a 64-bit one, both importing the same three names.
    const std::wstring old = Write(L"Old.dll", BuildImage(Plugin(imports)));
    const std::wstring wide = Write(L"Wide.dll", BuildImage({IMAGE_FILE_MACHINE_AMD64, {"VSTPluginMain"}, imports}));
    CSideBySideStore sideBySide(store.path);
    // A store at a path that does not exist holds nothing.
    CSideBySideStore nowhere(store / L"nowhere");
    struct {
        const char *label;
        std::wstring module;
        CSideBySideStore *store;
        std::vector<std::string> missing;
    } const cases[] = {
        {"x86 module", old, &sideBySide, {"MSVCR80.dll", "absent.dll"}},
        {"x64 module", wide, &sideBySide, {"MSVCR90.dll", "absent.dll"}},
        {"no store", old, nullptr, imports},
        {"a store that is not there", old, &nowhere, imports},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> names;
        for (const CMissingDependency &dependency : FindMissingDependencies(c.module, {}, c.store))
            names.push_back(dependency.name);
        EXPECT_EQ(names, c.missing);
    }
    // File names compare without case, and a machine with no assembly holds nothing.
    EXPECT_TRUE(sideBySide.Holds(EMachine::X86, L"MsVcR90.DLL"));
    EXPECT_FALSE(sideBySide.Holds(EMachine::Arm64, L"msvcr90.dll"));

    // An assembly installed during the scan is not seen by the scan's store:
    // it was listed once.
    const std::wstring crt80x86 = store / L"x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.9672_none_deadbeef";
    ASSERT_TRUE(CreateDirectoryW(crt80x86.c_str(), nullptr));
    ASSERT_TRUE(FixtureFiles::WriteFileBytes(crt80x86 + L"\\msvcp80.dll", "present"));
    EXPECT_FALSE(sideBySide.Holds(EMachine::X86, L"msvcp80.dll"));
    // A store built now lists the folder again and sees the new assembly.
    EXPECT_TRUE(CSideBySideStore(store.path).Holds(EMachine::X86, L"msvcp80.dll"));
}

TEST_F(Preflight, DependencyFoldersAreTheLoadersInItsOrder)
{
    wchar_t windows[MAX_PATH];
    UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::wstring extra = temp.path;
    std::wstring oldPath(32767, L'\0');
    // Resized to the length returned, so an unset PATH leaves the string empty.
    oldPath.resize(GetEnvironmentVariableW(L"PATH", &oldPath[0], 32767));
    // This process's system folder on the PATH, and a folder in it, as a
    // server of either platform sees them.
    wchar_t system[MAX_PATH];
    UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(systemLength, 0u);
    const std::wstring ownSystem(system, systemLength);
    ASSERT_TRUE(SetEnvironmentVariableW(
        L"PATH", (L"\"" + extra + L"\";;" + ownSystem + L";" + ownSystem + L"\\Wbem;" + oldPath).c_str()));
    // The current directory, which a server is started in.
    FixtureFiles::CTempFolder current;
    ASSERT_FALSE(current.path.empty());
    std::wstring oldCurrent(32767, L'\0');
    // Saved so it can be restored after the loop.
    oldCurrent.resize(GetCurrentDirectoryW(32767, &oldCurrent[0]));
    ASSERT_TRUE(SetCurrentDirectoryW(current.path.c_str()));
    for (EPlatform platform : kPlatforms) {
        SCOPED_TRACE(PlatformName(platform));
        std::vector<std::wstring> folders = DependencyFolders(platform);
        // The order is the system folder, Windows\System, the Windows folder, the current folder,
        // then PATH's folders.
        ASSERT_GE(folders.size(), 7u);
        EXPECT_EQ(folders[1], std::wstring(windows, length) + L"\\System");
        EXPECT_EQ(folders[2], std::wstring(windows, length));
        EXPECT_TRUE(PathsEqual(folders[3], current.path)) << ToUtf8(folders[3]);
        EXPECT_EQ(folders[4], extra);  // PATH's first folder, its quotes taken off, the empty one skipped
        // PATH's entry for this process's system folder becomes the platform's own system folder,
        // and its Wbem folder follows the same rule.
        EXPECT_EQ(folders[5], folders[0]);
        EXPECT_EQ(folders[6], folders[0] + L"\\Wbem");
        if (platform == kBuildPlatform) {
            EXPECT_EQ(folders[0], ownSystem);
        }
        // The system folder lies under the Windows folder, compared without case.
        EXPECT_EQ(_wcsnicmp(folders[0].c_str(), windows, length), 0) << ToUtf8(folders[0]);
        // The system folder is the platform's own, whichever this process is:
        // its kernel32.dll is for that platform's machine. (A system that runs
        // no 32-bit programs may have no 32-bit system folder at all.)
        CPeImage kernel;
        std::string why;
        EPeFile read = ReadPeFile(folders[0] + L"\\kernel32.dll", &kernel, &why);
        // Only for the other platform may kernel32.dll be unreadable; for this process's platform
        // it must read as an image.
        if (platform != kBuildPlatform && read == EPeFile::Unreadable)
            continue;
        ASSERT_EQ(read, EPeFile::Image) << ToUtf8(folders[0]) << ": " << why;
        EXPECT_EQ(kernel.machine, platform == EPlatform::X64 ? EMachine::X64 : EMachine::X86);
    }
    // Restores the PATH and the current folder the test changed.
    SetEnvironmentVariableW(L"PATH", oldPath.c_str());
    SetCurrentDirectoryW(oldCurrent.c_str());
}
