// Reading a minidump through its checked byte view.
#include "host/minidump/minidump.h"

#include <windows.h>

#include <dbghelp.h>

#include <cstring>

#include "host/file/mappedfile.h"

namespace ScanHost {

namespace {

// A mapped dump file. Every read is checked against its size, and copies
// bytes out, as offsets in the file need not be aligned; a read that faults
// (the file's storage failed) leaves its fields empty.
struct CDumpView : CByteView {
    explicit CDumpView(CByteView bytes) : CByteView(bytes) {}

    // The stream of that type as an offset and size within the file; false
    // when the dump has none or it does not fit the file. The directory was
    // checked against the file's size before.
    bool FindStream(ULONG type, uint64_t *offset, uint64_t *length) const
    {
        MINIDUMP_HEADER header;
        if (!Read(0, &header))
            return false;
        for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
            MINIDUMP_DIRECTORY entry;
            if (!Read(header.StreamDirectoryRva + uint64_t(i) * sizeof entry, &entry))
                return false;
            if (entry.StreamType != type)
                continue;
            if (!Fits(entry.Location.Rva, entry.Location.DataSize))
                return false;
            *offset = entry.Location.Rva;
            *length = entry.Location.DataSize;
            return true;
        }
        return false;
    }
};

void ReadProcessId(const CDumpView &view, CDumpFile *result)
{
    uint64_t at, length;
    MINIDUMP_MISC_INFO misc;
    if (view.FindStream(MiscInfoStream, &at, &length) && length >= sizeof misc && view.Read(at, &misc) &&
        (misc.Flags1 & MINIDUMP_MISC1_PROCESS_ID))
        result->processId = misc.ProcessId;
}

void ReadSystemInfo(const CDumpView &view, CDumpFile *result)
{
    uint64_t at, length;
    MINIDUMP_SYSTEM_INFO system;
    if (view.FindStream(SystemInfoStream, &at, &length) && length >= sizeof system && view.Read(at, &system))
        result->is32Bit = system.ProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL;
}

void ReadException(const CDumpView &view, CDumpFile *result)
{
    uint64_t at, length;
    MINIDUMP_EXCEPTION_STREAM stream;
    if (!view.FindStream(ExceptionStream, &at, &length) || length < sizeof stream || !view.Read(at, &stream))
        return;
    const MINIDUMP_EXCEPTION &record = stream.ExceptionRecord;
    CDumpException exception;
    exception.code = record.ExceptionCode;
    exception.address = record.ExceptionAddress;
    ULONG32 count = record.NumberParameters;
    if (count > EXCEPTION_MAXIMUM_PARAMETERS)
        count = EXCEPTION_MAXIMUM_PARAMETERS;
    exception.parameters.assign(record.ExceptionInformation, record.ExceptionInformation + count);
    result->exception = exception;
}

// A MINIDUMP_STRING at offset; false when its length field or its text
// lies outside the file.
bool ReadDumpString(const CDumpView &view, uint64_t offset, std::wstring *text)
{
    ULONG32 bytes;
    if (!view.Read(offset, &bytes) || !view.Fits(offset + sizeof bytes, bytes))
        return false;
    text->resize(bytes / sizeof(wchar_t));
    return text->empty() || view.Copy(offset + sizeof bytes, text->size() * sizeof(wchar_t), &(*text)[0]);
}

void ReadModules(const CDumpView &view, CDumpFile *result)
{
    uint64_t at, length;
    ULONG32 count;
    if (!view.FindStream(ModuleListStream, &at, &length) || length < sizeof count || !view.Read(at, &count))
        return;
    if (uint64_t(count) * sizeof(MINIDUMP_MODULE) > length - sizeof count)
        return;
    for (ULONG32 index = 0; index < count; ++index) {
        MINIDUMP_MODULE module;
        if (!view.Read(at + sizeof count + uint64_t(index) * sizeof module, &module))
            return;
        CDumpModule read;
        read.base = module.BaseOfImage;
        read.size = module.SizeOfImage;
        read.main = index == 0;
        if (ReadDumpString(view, module.ModuleNameRva, &read.path))
            result->modules.push_back(read);
    }
}

}  // namespace

CDumpFile ReadDumpFile(const std::wstring &path)
{
    CDumpFile result;
    CMappedFile file;
    CError error;
    if (!file.Open(path, &error))
        return result;
    result.opened = true;
    // The stream directory is checked against the file's size first, and so
    // is every stream it lists.
    CDumpView dump(file.Bytes());
    MINIDUMP_HEADER header;
    bool directoryFits = dump.data && dump.Read(0, &header) && memcmp(&header.Signature, "MDMP", 4) == 0 &&
                         dump.Fits(header.StreamDirectoryRva,
                                   uint64_t(header.NumberOfStreams) * sizeof(MINIDUMP_DIRECTORY));
    if (directoryFits) {
        ReadProcessId(dump, &result);
        ReadSystemInfo(dump, &result);
        ReadException(dump, &result);
        ReadModules(dump, &result);
    }
    return result;
}

}  // namespace ScanHost
