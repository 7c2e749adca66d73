// Deciding what a module is from its file.
#include "host/preflight/preflight.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/base/path.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"

namespace ScanHost {

std::string FileVersionText(const std::wstring &path)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0)
        return std::string();
    std::vector<char> block(size);
    void *fixed = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
        !VerQueryValueW(block.data(), L"\\", &fixed, &length) || !fixed)
        return std::string();
    // Only bytes inside the block are read; a record the block cuts short is
    // taken as far as it goes.
    VS_FIXEDFILEINFO record = {};
    const char *begin = static_cast<const char *>(fixed);
    const char *end = block.data() + block.size();
    if (begin < block.data() || begin >= end)
        return std::string();
    size_t copied = std::min<size_t>({static_cast<size_t>(length), sizeof record, static_cast<size_t>(end - begin)});
    memcpy(&record, begin, copied);
    DWORD high = record.dwProductVersionMS, low = record.dwProductVersionLS;
    if (high == 0 && low == 0) {
        high = record.dwFileVersionMS;
        low = record.dwFileVersionLS;
    }
    if (high == 0 && low == 0)
        return std::string();
    char text[48];
    snprintf(text, sizeof text, "%i.%i.%i.%i", int(high >> 16), int(high & 0xFFFF), int(low >> 16),
             int(low & 0xFFFF));
    return text;
}

namespace {

// Whether path is a folder: the bundle itself, listed when it holds no binary.
bool IsFolder(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(ExtendedPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

CPreflight ExamineModule(const std::wstring &path, EFormat format)
{
    CPreflight verdict;
    auto decide = [&](EOutcome outcome, std::string message, std::string version = std::string()) {
        verdict.outcome = outcome;
        verdict.message = std::move(message);
        verdict.version = std::move(version);
        return verdict;
    };
    if (format == EFormat::Vst3 && IsFolder(path))
        return decide(EOutcome::NotAPlugin, "a VST 3 bundle without a Windows binary (Contents\\<machine>-win\\" +
                                                ToUtf8(NameOf(path)) + ")");
    CPeImage image;
    std::string why;
    switch (ReadPeFile(path, &image, &why)) {
    case EPeFile::Unreadable:
        return verdict;
    case EPeFile::NotAnImage:
        return decide(EOutcome::NotAPlugin, "not a Windows module");
    case EPeFile::Image:
        break;
    }
    // No loader can resolve imports it cannot read.
    if (!image.importsRead)
        return decide(EOutcome::NotAPlugin, "not a Windows module");
    if (image.machine == EMachine::X86)
        verdict.platform = EPlatform::X86;
    else if (image.machine == EMachine::X64)
        verdict.platform = EPlatform::X64;
    else
        return decide(EOutcome::UnsupportedMachine,
                      "a module for " + MachineName(image) + ", which no scan server loads");
    switch (format) {
    case EFormat::Vst2:
        if (image.entry == EEntryExport::NotExported)
            return decide(EOutcome::NotAPlugin, Protocol::kNoEntryPoint, FileVersionText(path));
        break;
    case EFormat::Vst3:
        if (image.factoryEntry == EEntryExport::NotExported)
            return decide(EOutcome::NotAPlugin, Protocol::kVst3NoFactory, FileVersionText(path));
        break;
    case EFormat::Clap:
        if (image.clapEntry == EEntryExport::NotExported)
            return decide(EOutcome::NotAPlugin, Protocol::kClapNoEntry, FileVersionText(path));
        break;
    }
    verdict.headers = std::move(image);
    return verdict;
}

}  // namespace ScanHost
