// Reading PE headers from untrusted bytes.
#include "host/pe/peimage.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "host/base/error.h"
#include "host/file/mappedfile.h"

namespace ScanHost {

namespace {

// The loader refuses an image of more sections than this.
const uint32_t kMostSections = 96;
// The name ordinal table holds 16-bit indexes into the exported functions,
// so a module with more names than this names some function twice; no real
// module does. The export directory of one that claims more is not read.
const uint32_t kMostExportNames = 1u << 16;
const uint32_t kMostImports = 4096;
// A DLL name or export name longer than this is no name the loader takes.
const size_t kLongestName = 512;
// Where the 64-bit load configuration holds the address of its hybrid
// (CHPE) metadata, which only images with ARM64EC code have; the
// configuration's own size (its first field) says whether it reaches so far.
const uint32_t kChpeMetadataPointerOffset = 200;
const uint16_t kMachineArm64 = 0xAA64;    // IMAGE_FILE_MACHINE_ARM64
const uint16_t kMachineArm64EC = 0xA641;  // IMAGE_FILE_MACHINE_ARM64EC

// The text ending in a zero byte at offset; false when it does not end
// within the bytes and kLongestName, or cannot be read.
bool ReadName(const CByteView &bytes, uint64_t offset, std::string *name)
{
    name->clear();
    char chunk[64];
    while (offset < bytes.size && name->size() <= kLongestName) {
        size_t length = static_cast<size_t>(std::min<uint64_t>(bytes.size - offset, sizeof chunk));
        if (!bytes.Copy(offset, length, chunk))
            return false;
        const void *end = memchr(chunk, 0, length);
        size_t used = end ? static_cast<const char *>(end) - chunk : length;
        name->append(chunk, used);
        if (end)
            return name->size() <= kLongestName;
        offset += length;
    }
    return false;
}

// The image's layout: where each relative virtual address lies in the file.
// A section holds the addresses from its VirtualAddress for SizeOfRawData
// bytes; where sections overlap (only crafted files have them), the one first
// in the table holds the address, as the loader's own search finds it. The
// addresses are cut once into runs held by one section each, in address
// order, so that finding an address is a binary search.
class CLayout {
public:
    CLayout(const CByteView &bytes, uint32_t headersSize, const std::vector<IMAGE_SECTION_HEADER> &sections)
        : m_bytes(bytes), m_headersSize(headersSize)
    {
        std::vector<uint64_t> bounds;
        for (const IMAGE_SECTION_HEADER &section : sections)
            if (section.SizeOfRawData != 0) {
                bounds.push_back(section.VirtualAddress);
                bounds.push_back(uint64_t(section.VirtualAddress) + section.SizeOfRawData);
            }
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        for (size_t i = 0; i + 1 < bounds.size(); ++i) {
            for (const IMAGE_SECTION_HEADER &section : sections) {
                uint64_t start = section.VirtualAddress;
                if (bounds[i] < start || bounds[i] - start >= section.SizeOfRawData)
                    continue;
                // The loader reads a section's data from the 512-byte
                // boundary at or below the offset the header gives.
                uint64_t raw = uint64_t(section.PointerToRawData & ~0x1FFu);
                if (!m_runs.empty() && m_runs.back().end == bounds[i] && m_runs.back().raw == raw &&
                    m_runs.back().start == start)
                    m_runs.back().end = bounds[i + 1];
                else
                    m_runs.push_back({bounds[i], bounds[i + 1], start, raw});
                break;
            }
        }
    }

    // The file offset of rva; false when no part of the file holds it.
    bool Offset(uint32_t rva, uint64_t *offset) const
    {
        auto after = std::upper_bound(m_runs.begin(), m_runs.end(), uint64_t(rva),
                                      [](uint64_t address, const CRun &run) { return address < run.from; });
        if (after != m_runs.begin() && rva < std::prev(after)->end) {
            const CRun &run = *std::prev(after);
            *offset = run.raw + (rva - run.start);
            return *offset < m_bytes.size;
        }
        if (rva < m_headersSize && rva < m_bytes.size) {
            *offset = rva;
            return true;
        }
        return false;
    }

    template <typename T>
    bool Read(uint32_t rva, T *value) const
    {
        uint64_t offset;
        return Offset(rva, &offset) && m_bytes.Read(offset, value);
    }

    bool ReadName(uint32_t rva, std::string *name) const
    {
        uint64_t offset;
        return Offset(rva, &offset) && ScanHost::ReadName(m_bytes, offset, name);
    }

private:
    // The addresses [from, end) held by the section that starts at start
    // and whose data begins at the file offset raw.
    struct CRun {
        uint64_t from, end, start, raw;
    };
    const CByteView &m_bytes;
    uint32_t m_headersSize;
    std::vector<CRun> m_runs;
};

// Whether the export directory names one of the entry points of each
// format, in *vst2, *vst3 and *clap.
void ReadEntryExports(const CLayout &layout, const IMAGE_DATA_DIRECTORY &directory, EEntryExport *vst2,
                      EEntryExport *vst3, EEntryExport *clap)
{
    auto all = [&](EEntryExport value) { *vst2 = *vst3 = *clap = value; };
    if (directory.VirtualAddress == 0 || directory.Size == 0)
        return all(EEntryExport::NotExported);
    IMAGE_EXPORT_DIRECTORY exports;
    if (!layout.Read(directory.VirtualAddress, &exports) || exports.NumberOfNames > kMostExportNames)
        return all(EEntryExport::Unknown);
    all(EEntryExport::NotExported);
    for (uint32_t i = 0; i < exports.NumberOfNames; ++i) {
        DWORD nameRva;
        std::string name;
        if (!layout.Read(uint32_t(exports.AddressOfNames + uint64_t(i) * sizeof nameRva), &nameRva) ||
            !layout.ReadName(nameRva, &name)) {
            // What was found stands; what was not is unknown.
            for (EEntryExport *entry : {vst2, vst3, clap})
                if (*entry == EEntryExport::NotExported)
                    *entry = EEntryExport::Unknown;
            return;
        }
        if (name == "VSTPluginMain" || name == "main")
            *vst2 = EEntryExport::Exported;
        else if (name == "GetPluginFactory")
            *vst3 = EEntryExport::Exported;
        else if (name == "clap_entry")
            *clap = EEntryExport::Exported;
    }
}

bool ReadImports(const CLayout &layout, const IMAGE_DATA_DIRECTORY &directory, std::vector<std::string> *imports)
{
    if (directory.VirtualAddress == 0 || directory.Size == 0)
        return true;
    for (uint32_t i = 0; i < kMostImports; ++i) {
        IMAGE_IMPORT_DESCRIPTOR descriptor;
        if (!layout.Read(uint32_t(directory.VirtualAddress + uint64_t(i) * sizeof descriptor), &descriptor))
            return false;
        // The list ends with a descriptor of zeros; the loader stops at the
        // first without a name or a table.
        if (descriptor.Name == 0 || descriptor.FirstThunk == 0)
            return true;
        std::string name;
        if (!layout.ReadName(descriptor.Name, &name) || name.empty())
            return false;
        imports->push_back(name);
    }
    return false;
}

// What the scanner needs of either form of the optional header.
struct COptionalHeader {
    uint32_t headersSize;
    uint32_t directoryCount;
    size_t fixedSize;  // the bytes before the data directories
    IMAGE_DATA_DIRECTORY directories[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
};

// Header is IMAGE_OPTIONAL_HEADER32 or IMAGE_OPTIONAL_HEADER64.
template <typename Header>
bool ReadOptionalHeader(const CByteView &bytes, uint64_t offset, COptionalHeader *result)
{
    Header header;
    if (!bytes.Read(offset, &header))
        return false;
    result->headersSize = header.SizeOfHeaders;
    result->directoryCount = header.NumberOfRvaAndSizes;
    result->fixedSize = offsetof(Header, DataDirectory);
    memcpy(result->directories, header.DataDirectory, sizeof result->directories);
    return true;
}

EMachine MachineOf(uint16_t code)
{
    switch (code) {
    case IMAGE_FILE_MACHINE_I386: return EMachine::X86;
    case IMAGE_FILE_MACHINE_AMD64: return EMachine::X64;
    case kMachineArm64: return EMachine::Arm64;
    case kMachineArm64EC: return EMachine::Arm64EC;
    case IMAGE_FILE_MACHINE_ARM:
    case IMAGE_FILE_MACHINE_THUMB:
    case IMAGE_FILE_MACHINE_ARMNT: return EMachine::Arm;
    case IMAGE_FILE_MACHINE_IA64: return EMachine::Ia64;
    }
    return EMachine::Other;
}

// Whether a 64-bit image's load configuration points to hybrid metadata; a
// configuration that cannot be read has none.
bool HasHybridMetadata(const CLayout &layout, const IMAGE_DATA_DIRECTORY &directory)
{
    if (directory.VirtualAddress == 0 || directory.Size == 0)
        return false;
    uint32_t size = 0;
    uint64_t pointer = 0;
    return layout.Read(directory.VirtualAddress, &size) && size >= kChpeMetadataPointerOffset + sizeof pointer &&
           layout.Read(uint32_t(directory.VirtualAddress + uint64_t(kChpeMetadataPointerOffset)), &pointer) &&
           pointer != 0;
}

}  // namespace

namespace {

// The headers up to the section table.
struct CHeaders {
    IMAGE_FILE_HEADER file;
    WORD magic;  // the optional header's: 32-bit or 64-bit
    COptionalHeader optional;
    uint64_t sectionTable;  // the section table's offset
};

// Reads the DOS, NT and optional headers, and the image's machine from them;
// false with the reason in *why when they are no PE image's. Directories
// beyond the count the optional header gives, or beyond its own size, are
// cleared.
bool ReadHeaders(const CByteView &bytes, CHeaders *headers, CPeImage *image, std::string *why)
{
    IMAGE_DOS_HEADER dos;
    if (!bytes.Read(0, &dos)) {
        *why = "too short for a DOS header";
        return false;
    }
    if (dos.e_magic != IMAGE_DOS_SIGNATURE) {
        *why = "no MZ signature";
        return false;
    }
    uint64_t nt = static_cast<uint32_t>(dos.e_lfanew);
    DWORD signature;
    IMAGE_FILE_HEADER &file = headers->file;
    if (!bytes.Read(nt, &signature) || !bytes.Read(nt + sizeof signature, &file)) {
        *why = "the PE header lies beyond the end of the file";
        return false;
    }
    if (signature != IMAGE_NT_SIGNATURE) {
        *why = "no PE signature";
        return false;
    }
    image->machineCode = file.Machine;
    image->machine = MachineOf(file.Machine);
    image->dll = (file.Characteristics & IMAGE_FILE_DLL) != 0;
    uint64_t optional = nt + sizeof signature + sizeof file;
    if (!bytes.Read(optional, &headers->magic)) {
        *why = "the optional header is cut short";
        return false;
    }
    bool read;
    if (headers->magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        read = ReadOptionalHeader<IMAGE_OPTIONAL_HEADER32>(bytes, optional, &headers->optional);
    } else if (headers->magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        read = ReadOptionalHeader<IMAGE_OPTIONAL_HEADER64>(bytes, optional, &headers->optional);
    } else {
        *why = "the optional header's magic number is unknown";
        return false;
    }
    if (!read) {
        *why = "the optional header is cut short";
        return false;
    }
    COptionalHeader &header = headers->optional;
    uint64_t directoriesInHeader = file.SizeOfOptionalHeader > header.fixedSize
                                       ? (file.SizeOfOptionalHeader - header.fixedSize) / sizeof(IMAGE_DATA_DIRECTORY)
                                       : 0;
    for (uint32_t i = 0; i < IMAGE_NUMBEROF_DIRECTORY_ENTRIES; ++i)
        if (i >= header.directoryCount || i >= directoriesInHeader)
            header.directories[i] = IMAGE_DATA_DIRECTORY();
    headers->sectionTable = optional + file.SizeOfOptionalHeader;
    return true;
}

// Reads the section table, each section's data checked to lie in the file;
// false with the reason in *why.
bool ReadSections(const CByteView &bytes, const CHeaders &headers, std::vector<IMAGE_SECTION_HEADER> *sections,
                  std::string *why)
{
    if (headers.file.NumberOfSections > kMostSections) {
        *why = "more than " + std::to_string(kMostSections) + " sections, which the loader refuses";
        return false;
    }
    sections->resize(headers.file.NumberOfSections);
    for (size_t i = 0; i < sections->size(); ++i) {
        if (!bytes.Read(headers.sectionTable + i * sizeof(IMAGE_SECTION_HEADER), &(*sections)[i])) {
            *why = "the section table is cut short";
            return false;
        }
    }
    for (const IMAGE_SECTION_HEADER &section : *sections)
        if (section.SizeOfRawData != 0 &&
            uint64_t(section.PointerToRawData & ~0x1FFu) + section.SizeOfRawData > bytes.size) {
            *why = "a section reaches beyond the end of the file";
            return false;
        }
    return true;
}

bool ReadImage(const CByteView &bytes, CPeImage *image, std::string *why)
{
    CHeaders headers;
    if (!ReadHeaders(bytes, &headers, image, why))
        return false;
    std::vector<IMAGE_SECTION_HEADER> sections;
    if (!ReadSections(bytes, headers, &sections, why))
        return false;
    const IMAGE_DATA_DIRECTORY *directories = headers.optional.directories;
    CLayout layout(bytes, headers.optional.headersSize, sections);
    if (image->machine == EMachine::X64 && headers.magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC &&
        HasHybridMetadata(layout, directories[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG]))
        image->machine = EMachine::Arm64EC;
    ReadEntryExports(layout, directories[IMAGE_DIRECTORY_ENTRY_EXPORT], &image->entry, &image->factoryEntry,
                     &image->clapEntry);
    image->importsRead = ReadImports(layout, directories[IMAGE_DIRECTORY_ENTRY_IMPORT], &image->imports);
    return true;
}

}  // namespace

EPeFile ReadPeImage(CByteView bytes, CPeImage *image, std::string *why)
{
    *image = CPeImage();
    uint32_t fault = 0;
    bytes.fault = &fault;
    bool read = ReadImage(bytes, image, why);
    if (fault != 0) {
        *image = CPeImage();
        *why = WindowsErrorText(fault);
        return EPeFile::Unreadable;
    }
    return read ? EPeFile::Image : EPeFile::NotAnImage;
}

EPeFile ReadPeFile(const std::wstring &path, CPeImage *image, std::string *why)
{
    CMappedFile file;
    CError error;
    if (!file.Open(path, &error)) {
        *why = WindowsErrorText(error.code);
        return EPeFile::Unreadable;
    }
    if (file.FileSize() == 0) {
        *image = CPeImage();
        *why = "the file is empty";
        return EPeFile::NotAnImage;
    }
    CByteView bytes = file.Bytes();
    if (!bytes.data) {
        *why = WindowsErrorText(file.MapError());
        return EPeFile::Unreadable;
    }
    return ReadPeImage(bytes, image, why);
}

namespace {

std::string NameOf(EMachine machine, uint16_t machineCode)
{
    switch (machine) {
    case EMachine::X86: return "x86";
    case EMachine::X64: return "x64";
    case EMachine::Arm64: return "ARM64";
    case EMachine::Arm64EC: return "ARM64EC";
    case EMachine::Arm: return "ARM";
    case EMachine::Ia64: return "IA-64";
    case EMachine::Other: break;
    }
    char text[24];
    snprintf(text, sizeof text, "machine 0x%04X", static_cast<unsigned>(machineCode));
    return text;
}

}  // namespace

std::string MachineName(uint16_t machineCode)
{
    return NameOf(MachineOf(machineCode), machineCode);
}

std::string MachineName(const CPeImage &image)
{
    return NameOf(image.machine, image.machineCode);
}

}  // namespace ScanHost
