// Putting into words what a crash dump records.
#include "host/minidump/crash.h"

#include <windows.h>

#include <cstdio>

#include "host/base/path.h"
#include "host/text/utf8.h"

namespace ScanHost {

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

}  // namespace ScanHost
