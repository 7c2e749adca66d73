// Finding a crashed server's dump, putting what it says into words, and
// clearing the dumps that no entry needs.
#include "host/scanner/dumps.h"

#include <windows.h>

#include <climits>
#include <cstdio>
#include <set>
#include <vector>

#include "host/base/clock.h"
#include "host/base/handle.h"
#include "host/base/path.h"
#include "host/text/utf8.h"
#include "protocol/protocol.h"

namespace ScanHost {

namespace {

// A dump file of the folder with its creation time.
struct CListedDump {
    std::wstring path;
    uint64_t created;
};

std::vector<CListedDump> ListDumps(const std::wstring &folder)
{
    std::vector<CListedDump> dumps;
    WIN32_FIND_DATAW found;
    CFindHandle search(FindFirstFileW((folder + L"\\*" + Protocol::kDumpExtensionWide.text).c_str(), &found));
    if (!search)
        return dumps;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            dumps.push_back({JoinPath(folder, found.cFileName),
                             FileTimeValue(found.ftCreationTime.dwHighDateTime, found.ftCreationTime.dwLowDateTime)});
    } while (FindNextFileW(search.Get(), &found));
    return dumps;
}

}  // namespace

CDumpFolder::CDumpFolder(std::wstring folder) : m_folder(std::move(folder))
{
    if (m_folder.empty())
        return;
    for (const CListedDump &dump : ListDumps(m_folder))
        m_seen.insert(dump.path);
}

std::wstring CDumpFolder::Claim(uint32_t processId)
{
    if (m_folder.empty())
        return std::wstring();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::wstring> unnamed;
    for (const CListedDump &dump : ListDumps(m_folder)) {
        if (m_seen.count(dump.path))
            continue;
        CDumpFile file = ReadDumpFile(dump.path);
        if (file.processId && *file.processId == processId) {
            m_seen.insert(dump.path);
            return dump.path;
        }
        // A dump another server is still writing is not this one's.
        if (file.opened && !file.processId)
            unnamed.push_back(dump.path);
    }
    if (unnamed.size() == 1) {
        m_seen.insert(unnamed.front());
        return unnamed.front();
    }
    return std::wstring();
}

bool CDumpFolder::MayBeWriting(uint32_t processId, uint64_t since)
{
    if (m_folder.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const CListedDump &dump : ListDumps(m_folder)) {
        if (m_seen.count(dump.path) || dump.created < since)
            continue;
        CDumpFile file = ReadDumpFile(dump.path);
        if (!file.opened || (file.processId && *file.processId == processId))
            return true;
    }
    return false;
}

namespace {

// An address as the process saw it: a 32-bit process's have 32 bits, also
// when the dump extended their sign.
uint64_t ProcessAddress(uint64_t address, bool is32Bit)
{
    return is32Bit ? address & 0xFFFFFFFFu : address;
}

std::string AddressText(uint64_t address, bool is32Bit)
{
    char text[32];
    if (is32Bit)
        snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(address & 0xFFFFFFFFu));
    else
        snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(address));
    return text;
}

// The names of exception codes that need no parameters.
struct CExceptionName {
    uint32_t code;
    const char *name;
};
const CExceptionName kExceptionNames[] = {
    {EXCEPTION_GUARD_PAGE, "guard page"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "datatype misalignment"},
    {EXCEPTION_BREAKPOINT, "breakpoint"},
    {EXCEPTION_SINGLE_STEP, "single step"},
    {STATUS_FATAL_APP_EXIT, "abort"},
    {EXCEPTION_IN_PAGE_ERROR, "in-page error"},
    {EXCEPTION_INVALID_HANDLE, "invalid handle"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "illegal instruction"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "noncontinuable exception"},
    {EXCEPTION_INVALID_DISPOSITION, "invalid disposition"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "array bounds exceeded"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, "floating-point denormal operand"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "floating-point division by zero"},
    {EXCEPTION_FLT_INEXACT_RESULT, "floating-point inexact result"},
    {EXCEPTION_FLT_INVALID_OPERATION, "floating-point invalid operation"},
    {EXCEPTION_FLT_OVERFLOW, "floating-point overflow"},
    {EXCEPTION_FLT_STACK_CHECK, "floating-point stack check"},
    {EXCEPTION_FLT_UNDERFLOW, "floating-point underflow"},
    {STATUS_FLOAT_MULTIPLE_FAULTS, "floating-point multiple faults"},
    {STATUS_FLOAT_MULTIPLE_TRAPS, "floating-point multiple traps"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "integer division by zero"},
    {EXCEPTION_INT_OVERFLOW, "integer overflow"},
    {EXCEPTION_PRIV_INSTRUCTION, "privileged instruction"},
    {EXCEPTION_STACK_OVERFLOW, "stack overflow"},
    {STATUS_HEAP_CORRUPTION, "heap corruption"},
    {STATUS_STACK_BUFFER_OVERRUN, "stack buffer overrun"},
    {0xE06D7363u, "C++ exception"},  // the code of the Microsoft C++ run time's throw
};

}  // namespace

std::string ExceptionName(const CDumpException &exception, bool is32Bit)
{
    if (exception.code == EXCEPTION_ACCESS_VIOLATION) {
        if (exception.parameters.size() < 2)
            return "access violation";
        const char *access = exception.parameters[0] == 0   ? "reading"
                             : exception.parameters[0] == 1 ? "writing"
                             : exception.parameters[0] == 8 ? "executing"
                                                            : "at";
        return std::string("access violation ") + access + " " +
               AddressText(ProcessAddress(exception.parameters[1], is32Bit), is32Bit);
    }
    for (const CExceptionName &known : kExceptionNames)
        if (known.code == exception.code)
            return known.name;
    char text[32];
    snprintf(text, sizeof text, "exception 0x%08X", static_cast<unsigned>(exception.code));
    return text;
}

CFaultPlace FindFaultPlace(const std::vector<CDumpModule> &modules, uint64_t address, bool is32Bit)
{
    CFaultPlace place;
    address = ProcessAddress(address, is32Bit);
    for (const CDumpModule &module : modules) {
        uint64_t base = ProcessAddress(module.base, is32Bit);
        if (address < base || address - base >= module.size)
            continue;
        std::wstring name = NameOf(module.path);
        char offset[32];
        snprintf(offset, sizeof offset, "+0x%llX", static_cast<unsigned long long>(address - base));
        place.module = ToUtf8(name) + offset;
        place.inMainModule = module.main;
        place.phrase = module.main ? "in the server" : "in " + place.module;
        return place;
    }
    place.phrase = "at " + AddressText(address, is32Bit);
    return place;
}

CCrashDescription DescribeCrash(const CDumpFile &dump)
{
    CCrashDescription description;
    if (!dump.exception)
        return description;
    description.exception = ExceptionName(*dump.exception, dump.is32Bit);
    description.text = description.exception;
    if (dump.exception->code == STATUS_FATAL_APP_EXIT)
        return description;
    CFaultPlace place = FindFaultPlace(dump.modules, dump.exception->address, dump.is32Bit);
    description.faultModule = place.module;
    description.text += " " + place.phrase;
    return description;
}

namespace {

// Reads a name from its start, one part at a time: each Take moves past what
// it matched, or returns false when the name does not go on so (the reader is
// then of no further use).
class CNameReader {
public:
    explicit CNameReader(std::wstring_view name) : m_name(name) {}

    bool AtEnd() const { return m_at == m_name.size(); }
    bool Peek(wchar_t c) const { return m_at < m_name.size() && m_name[m_at] == c; }

    bool Take(const char *text)
    {
        for (; *text; ++text, ++m_at)
            if (m_at == m_name.size() || m_name[m_at] != static_cast<unsigned char>(*text))
                return false;
        return true;
    }

    // A number from low to high in exactly that many decimal digits, or in 1
    // to 9 digits without a leading zero when digits is 0.
    bool TakeNumber(size_t digits, long low, long high)
    {
        size_t begin = m_at;
        long value = 0;
        while (m_at < m_name.size() && m_name[m_at] >= L'0' && m_name[m_at] <= L'9' &&
               (digits ? m_at - begin < digits : m_at - begin < 9))
            value = value * 10 + (m_name[m_at++] - L'0');
        size_t taken = m_at - begin;
        if (taken == 0 || (digits && taken != digits) || (!digits && m_name[begin] == L'0'))
            return false;
        return value >= low && value <= high;
    }

    // The text a printf format with literal characters, "%i" and "%.Ni"
    // makes, each number checked against the next of ranges.
    bool TakeFormatted(const char *format, const long (*ranges)[2])
    {
        for (const char *c = format; *c; ++c) {
            if (*c != '%') {
                char literal[2] = {*c, 0};
                if (!Take(literal))
                    return false;
                continue;
            }
            size_t digits = 0;
            if (c[1] == '.') {
                digits = static_cast<size_t>(c[2] - '0');
                c += 2;
            }
            if (c[1] != 'i' || !TakeNumber(digits, (*ranges)[0], (*ranges)[1]))
                return false;
            ++c;
            ++ranges;
        }
        return true;
    }

private:
    std::wstring_view m_name;
    size_t m_at = 0;
};

// The parts of a dump's time stamp, from year to second, as the server fills
// them from the local time.
const long kTimeRanges[][2] = {{1601, 9999}, {1, 12}, {1, 31}, {0, 23}, {0, 59}, {0, 59}};
// The number after a taken name: from 2 on.
const long kNumberRanges[][2] = {{2, INT_MAX}};

}  // namespace

bool IsServerDumpName(std::wstring_view name)
{
    CNameReader reader(name);
    if (!reader.Take(Protocol::kServerName) || !reader.Take("-"))
        return false;
    CNameReader x86 = reader;
    if (x86.Take(Protocol::kPlatformX86))
        reader = x86;
    else if (!reader.Take(Protocol::kPlatformX64))
        return false;
    if (!reader.TakeFormatted(Protocol::kDumpTimeFormat, kTimeRanges))
        return false;
    if (!reader.Peek(L'.') && !reader.TakeFormatted(Protocol::kDumpNumberFormat, kNumberRanges))
        return false;
    return reader.Take(Protocol::kDumpExtension) && reader.AtEnd();
}

std::vector<std::wstring> ReferredDumps(const std::vector<CModuleEntry> &modules)
{
    std::vector<std::wstring> dumps;
    for (const CModuleEntry &module : modules) {
        if (!module.failure.dump.empty())
            dumps.push_back(FromUtf8(module.failure.dump));
        for (const CPluginEntry &plugin : module.plugins)
            if (!plugin.failure.dump.empty())
                dumps.push_back(FromUtf8(plugin.failure.dump));
    }
    return dumps;
}

std::vector<std::wstring> ClearUnreferredDumps(const std::wstring &folder, const std::vector<std::wstring> &referred)
{
    std::vector<std::wstring> removed;
    std::wstring fullFolder = FullPath(folder);
    if (fullFolder.empty())
        return removed;
    std::set<std::wstring, bool (*)(std::wstring_view, std::wstring_view)> keep(PathKeyLess);
    for (const std::wstring &path : referred) {
        std::wstring full = FullPath(path);
        if (!full.empty())
            keep.insert(full);
    }
    // Listed in full before any is removed, so that removing never meets a
    // listing under way.
    std::vector<std::wstring> unreferred;
    WIN32_FIND_DATAW found;
    CFindHandle search(FindFirstFileW(JoinPath(fullFolder, L"*").c_str(), &found));
    if (!search)
        return removed;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !IsServerDumpName(found.cFileName))
            continue;
        std::wstring path = JoinPath(fullFolder, found.cFileName);
        if (!keep.count(path))
            unreferred.push_back(path);
    } while (FindNextFileW(search.Get(), &found));
    for (const std::wstring &path : unreferred)
        if (DeleteFileW(path.c_str()))
            removed.push_back(path);
    return removed;
}

}  // namespace ScanHost
