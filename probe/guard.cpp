// The guard's machine code, for each of the two ways in which Windows finds
// the handlers of an exception, and the unwind it asks the system for: on
// 32-bit x86 a chain of registration records that functions link on their
// stack, on x64 the unwind information of the functions whose frames are on
// the stack.
#include "probe/guard.h"

#include <windows.h>

#include "probe/fpucontrol.h"

#define GUARD_STRING2(x) #x
#define GUARD_STRING(x) GUARD_STRING2(x)
#define GUARD_SYMBOL(name) GUARD_STRING(__USER_LABEL_PREFIX__) #name

#ifdef _WIN64

// RunGuardedCall is a function of its own, written out below, whose unwind
// information names GuardHandler as its exception handler and holds, as the
// handler's data, the address at which a caught exception resumes (relative
// to the image). Its frame, the guard's, is
//
//   rsp + 0    home space for the four register arguments of the call
//   rsp + 32   alignment, so that rsp is a multiple of 16 at the call
//   rsp + 40   return address
//
// The dispatcher asks GuardHandler about an exception on this thread only
// while that frame is on the stack, and only after every vectored handler
// and every frame below it declined. GuardHandler then has the system unwind
// the frames of the call: their own handlers are told, the nonvolatile
// registers they saved are loaded again, and execution resumes in the
// guard's frame at the resume address with 1 in rax, as a compiler's own
// exception block would. It never returns "continue execution", so
// exceptions raised as non-continuable are caught too. The system walks
// from a fault to the guard through the unwind information of the frames in
// between; a frame that none describes (a function that calls another or
// moves the stack pointer without it) ends the walk, and the exception then
// goes on as unhandled.

extern "C" {

// Returns 0 when the call returned, 1 when an exception was caught.
int RunGuardedCall(void(__cdecl *call)(void *), void *argument);

// The exception handler that RunGuardedCall's unwind information names (a
// language-specific handler: record, the guard's frame, context, dispatcher
// context).
EXCEPTION_DISPOSITION GuardHandler(EXCEPTION_RECORD *exception, void *frame, CONTEXT *,
                                   DISPATCHER_CONTEXT *dispatcher)
{
    // The unwind information names the handler for the search for a handler
    // alone; should it be asked during an unwind all the same, the guard's
    // frame has nothing to undo.
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    const DWORD *resume = static_cast<const DWORD *>(dispatcher->HandlerData);
    // Comes back only by resuming in the guard's frame.
    RtlUnwindEx(frame, reinterpret_cast<void *>(dispatcher->ImageBase + *resume), exception,
                reinterpret_cast<void *>(1), dispatcher->ContextRecord, dispatcher->HistoryTable);
    return ExceptionContinueSearch;
}

}  // extern "C"

__asm__(
    "    .text\n"
    "    .p2align 4\n"
    "    .globl " GUARD_SYMBOL(RunGuardedCall) "\n"
    "    .def " GUARD_SYMBOL(RunGuardedCall) "; .scl 2; .type 32; .endef\n"
    "    .seh_proc " GUARD_SYMBOL(RunGuardedCall) "\n"
    GUARD_SYMBOL(RunGuardedCall) ":\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    movq %rcx, %rax\n"
    "    movq %rdx, %rcx\n"
    "    call *%rax\n"
    "    xorl %eax, %eax\n"
    "1:\n"                              // resume address
    "    addq $40, %rsp\n"
    "    ret\n"
    "    .seh_handler " GUARD_SYMBOL(GuardHandler) ", @except\n"
    "    .seh_handlerdata\n"
    "    .rva 1b\n"
    "    .text\n"
    "    .seh_endproc\n");

#else

// RunGuardedCall builds this registration record on its own stack and links
// it at the head of the chain in fs:[0]:
//
//   record + 0   next record (the chain as it was)
//   record + 4   GuardHandler
//   record + 8   address at which a caught exception resumes
//   record + 12  edi, esi, ebx, ebp of the caller (ebp = record + 24)
//
// When GuardHandler is asked about an exception (every handler above it
// declined), it has the system unwind the frames above the record, then
// makes the record's address the stack again and jumps to the resume
// address, as a compiler's own exception block would. It never returns
// "continue execution", so exceptions raised as non-continuable are caught
// too.

extern "C" {

// Runs the unwind handlers of every frame above the guard's record and
// leaves the record at the head of the chain.
void __cdecl UnwindToGuard(void *frame, EXCEPTION_RECORD *record)
{
    RtlUnwind(frame, nullptr, record, nullptr);
}

}  // extern "C"

namespace {

typedef EXCEPTION_DISPOSITION(__cdecl *ExceptionHandler)(EXCEPTION_RECORD *, void *, CONTEXT *, void *);

// Returns 0 when the call returned, 1 when an exception was caught.
__attribute__((naked)) int __cdecl RunGuardedCall(void(__cdecl *)(void *), void *, ExceptionHandler)
{
    __asm__(
        "    pushl %ebp\n"
        "    movl %esp, %ebp\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    pushl $1f\n"              // resume address
        "    pushl 16(%ebp)\n"         // handler
        "    pushl %fs:0\n"            // next record
        "    movl %esp, %fs:0\n"
        "    pushl 12(%ebp)\n"
        "    call *8(%ebp)\n"
        "    xorl %eax, %eax\n"
        "1:\n"
        "    leal -24(%ebp), %esp\n"   // the record, whatever the callee left
        "    popl %ecx\n"
        "    movl %ecx, %fs:0\n"
        "    addl $8, %esp\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    popl %ebp\n"
        "    ret\n");
}

// The handler in the guard's record (an exception routine: record, frame,
// context, dispatcher context).
__attribute__((naked)) EXCEPTION_DISPOSITION __cdecl GuardHandler(EXCEPTION_RECORD *, void *, CONTEXT *, void *)
{
    __asm__(
        "    movl 4(%esp), %eax\n"      // exception record
        "    testl $6, 4(%eax)\n"       // EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND
        "    jz 2f\n"
        "    movl $1, %eax\n"           // ExceptionContinueSearch: nothing to undo here
        "    ret\n"
        "2:\n"
        "    movl 8(%esp), %ecx\n"      // the guard's registration record
        "    pushl %ecx\n"              // kept on the stack across the unwind,
        "    pushl %eax\n"              // which need not preserve registers
        "    pushl %ecx\n"
        "    call " GUARD_SYMBOL(UnwindToGuard) "\n"
        "    addl $8, %esp\n"
        "    popl %ecx\n"
        "    movl %ecx, %esp\n"
        "    leal 24(%ecx), %ebp\n"
        "    cld\n"
        "    movl $1, %eax\n"
        "    jmp *8(%ecx)\n");
}

}  // namespace

#endif  // _WIN64

bool CallGuarded(void(__cdecl *call)(void *argument), void *argument)
{
    // A call stopped halfway may leave the floating-point unit in any state:
    // values on the x87 register stack, another rounding or precision. The
    // caller's control words are kept to be given back after a catch.
    CFpuControl control = GetFpuControl();
#ifdef _WIN64
    int caught = RunGuardedCall(call, argument);
#else
    int caught = RunGuardedCall(call, argument, GuardHandler);
#endif
    if (!caught)
        return true;
    ResetFpu(control);
    return false;
}
