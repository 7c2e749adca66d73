// Mapping a file read-only, and the guarded copy every read of it goes
// through.
#include "host/file/mappedfile.h"

#include <windows.h>
#include <winternl.h>

#include <utility>

#define COPY_STRING2(x) #x
#define COPY_STRING(x) COPY_STRING2(x)
#define COPY_SYMBOL(name) COPY_STRING(__USER_LABEL_PREFIX__) #name

// GuardedCopyRun is written out below, one instruction doing the copy
// (GuardedCopyRead: rep movsb, with the source in esi/rsi, the destination in
// edi/rdi and the count in ecx/rcx) and the code after it (GuardedCopyResume),
// which returns eax/rax. Its frame carries an exception handler: on 32-bit x86
// a registration record it links at the head of this thread's chain for the
// length of the copy, on x64 its unwind information, which the system reads
// only while the frame is on this thread's stack. The handler takes a fault of
// that one instruction reading its source and goes on at GuardedCopyResume
// with the fault's status in eax/rax, the stack as it was at the fault; any
// other exception is left to the handlers further out.

extern "C" {

// Copies length bytes from from to to. Returns 0 when they were copied, or
// the status code of the fault raised by reading from (the one an in-page
// error carries, such as STATUS_DEVICE_NOT_CONNECTED, or
// STATUS_ACCESS_VIOLATION for pages that are not there), part of the bytes
// then copied. A fault writing to is no read fault and is not caught.
uint32_t __cdecl GuardedCopyRun(void *to, const void *from, size_t length);
extern const char GuardedCopyRead[];
extern const char GuardedCopyResume[];

#ifdef _WIN64
EXCEPTION_DISPOSITION GuardedCopyHandler(EXCEPTION_RECORD *exception, void *frame, CONTEXT *context,
                                         DISPATCHER_CONTEXT *dispatcher);
#else
EXCEPTION_DISPOSITION __cdecl GuardedCopyHandler(EXCEPTION_RECORD *exception, void *frame, CONTEXT *context,
                                                 void *dispatcher);
#endif

}  // extern "C"

namespace {

// The status a read fault of the copy returns; 0 for any other exception.
uint32_t ReadFaultStatus(const EXCEPTION_RECORD *exception)
{
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return 0;
    // The first parameter of both faults says whether the access was a read
    // (0), a write (1) or an execution (8); the third of an in-page error is
    // the status of the failed I/O.
    if (exception->NumberParameters < 2 || exception->ExceptionInformation[0] != 0)
        return 0;
    if (exception->ExceptionCode == EXCEPTION_IN_PAGE_ERROR)
        return exception->NumberParameters >= 3 && exception->ExceptionInformation[2] != 0
                   ? static_cast<uint32_t>(exception->ExceptionInformation[2])
                   : static_cast<uint32_t>(EXCEPTION_IN_PAGE_ERROR);
    if (exception->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
        return static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION);
    return 0;
}

}  // namespace

#ifdef _WIN64

__asm__(
    "    .text\n"
    "    .p2align 4\n"
    "    .globl " COPY_SYMBOL(GuardedCopyRun) "\n"
    "    .def " COPY_SYMBOL(GuardedCopyRun) "; .scl 2; .type 32; .endef\n"
    "    .globl " COPY_SYMBOL(GuardedCopyRead) "\n"
    "    .globl " COPY_SYMBOL(GuardedCopyResume) "\n"
    "    .seh_proc " COPY_SYMBOL(GuardedCopyRun) "\n"
    COPY_SYMBOL(GuardedCopyRun) ":\n"
    "    pushq %rsi\n"
    "    .seh_pushreg %rsi\n"
    "    pushq %rdi\n"
    "    .seh_pushreg %rdi\n"
    "    .seh_endprologue\n"
    "    movq %rcx, %rdi\n"
    "    movq %rdx, %rsi\n"
    "    movq %r8, %rcx\n"
    "    xorl %eax, %eax\n"
    COPY_SYMBOL(GuardedCopyRead) ":\n"
    "    rep movsb\n"
    COPY_SYMBOL(GuardedCopyResume) ":\n"
    "    popq %rdi\n"
    "    popq %rsi\n"
    "    ret\n"
    "    .seh_handler " COPY_SYMBOL(GuardedCopyHandler) ", @except\n"
    "    .seh_endproc\n");

extern "C" EXCEPTION_DISPOSITION GuardedCopyHandler(EXCEPTION_RECORD *exception, void *, CONTEXT *context,
                                                    DISPATCHER_CONTEXT *)
{
    uint32_t status = ReadFaultStatus(exception);
    if (status == 0 || context->Rip != reinterpret_cast<DWORD64>(GuardedCopyRead))
        return ExceptionContinueSearch;
    context->Rip = reinterpret_cast<DWORD64>(GuardedCopyResume);
    context->Rax = status;
    return ExceptionContinueExecution;
}

#else

// The frame, from ebp down: the caller's ebp, esi and edi, then the
// registration record (the next record, the handler).
__asm__(
    "    .text\n"
    "    .p2align 4\n"
    "    .globl " COPY_SYMBOL(GuardedCopyRun) "\n"
    "    .def " COPY_SYMBOL(GuardedCopyRun) "; .scl 2; .type 32; .endef\n"
    "    .globl " COPY_SYMBOL(GuardedCopyRead) "\n"
    "    .globl " COPY_SYMBOL(GuardedCopyResume) "\n"
    COPY_SYMBOL(GuardedCopyRun) ":\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    pushl $" COPY_SYMBOL(GuardedCopyHandler) "\n"
    "    pushl %fs:0\n"
    "    movl %esp, %fs:0\n"
    "    movl 8(%ebp), %edi\n"
    "    movl 12(%ebp), %esi\n"
    "    movl 16(%ebp), %ecx\n"
    "    xorl %eax, %eax\n"
    "    cld\n"
    COPY_SYMBOL(GuardedCopyRead) ":\n"
    "    rep movsb\n"
    COPY_SYMBOL(GuardedCopyResume) ":\n"
    "    popl %ecx\n"
    "    movl %ecx, %fs:0\n"
    "    addl $4, %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebp\n"
    "    ret\n");

extern "C" EXCEPTION_DISPOSITION __cdecl GuardedCopyHandler(EXCEPTION_RECORD *exception, void *, CONTEXT *context,
                                                            void *)
{
    uint32_t status = ReadFaultStatus(exception);
    if (status == 0 || context->Eip != reinterpret_cast<DWORD>(GuardedCopyRead))
        return ExceptionContinueSearch;
    context->Eip = reinterpret_cast<DWORD>(GuardedCopyResume);
    context->Eax = status;
    return ExceptionContinueExecution;
}

#endif  // _WIN64

namespace ScanHost {

bool CByteView::Copy(uint64_t offset, size_t length, void *to) const
{
    if (!Fits(offset, length))
        return false;
    uint32_t status = GuardedCopyRun(to, data + offset, length);
    if (status == 0)
        return true;
    if (fault && *fault == 0)
        *fault = RtlNtStatusToDosError(static_cast<NTSTATUS>(status));
    return false;
}

bool CMappedFile::Open(const std::wstring &path, CError *error)
{
    CHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        *error = CError::Last("CreateFileW");
        return false;
    }
    m_file = std::move(file);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_file.Get(), &size)) {
        m_mapError = GetLastError();
        return true;
    }
    m_fileSize = static_cast<uint64_t>(size.QuadPart);
    if (m_fileSize == 0 || m_fileSize > SIZE_MAX) {
        m_mapError = m_fileSize == 0 ? 0 : ERROR_NOT_ENOUGH_MEMORY;
        return true;
    }
    m_mapping.Reset(CreateFileMappingW(m_file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    m_view.Reset(m_mapping ? MapViewOfFile(m_mapping.Get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
    if (!m_view) {
        m_mapError = GetLastError();
        return true;
    }
    m_bytes = {static_cast<const uint8_t *>(m_view.Get()), m_fileSize};
    return true;
}

}  // namespace ScanHost
