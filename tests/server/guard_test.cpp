// The exception guard around one plug-in call: faults of every kind inside
// the call are caught and the program goes on; handlers the plug-in installs
// inside the call are asked first and told of the unwind; the thread is left
// as it was (on 32-bit x86 its handler chain, on x64 its nonvolatile
// registers and stack pointer); faults outside the call, or on another thread
// during it, still reach the process's unhandled-exception filter.
#include <gtest/gtest.h>
#include <fenv.h>
#include <float.h>
#include <stddef.h>
#include <windows.h>

#include <vector>

#include "probe/guard.h"

// The plug-in's side of a call under a handler of its own: the raise it
// makes inside the call, and its handler (an exception routine: record,
// frame, context, dispatcher context). On 32-bit x86 the handler's frame is
// the plug-in's registration record; on x64 it is the frame of
// GuardTestRaiseUnderOwnHandler, which keeps the call 32 bytes above its
// bottom. Both have C names, for the assembly below.
extern "C" {
void __cdecl GuardTestRaiseInPlugin(void *call);
EXCEPTION_DISPOSITION __cdecl GuardTestPluginHandler(EXCEPTION_RECORD *exception, void *frame, CONTEXT *, void *);
}

namespace {

#ifdef _WIN64

// Every nonvolatile register of the x64 calling convention, in the order in
// which GuardTestCallKeepingRegisters loads and reads them.
struct SRegisters {
    unsigned long long general[8];  // rbx, rbp, rdi, rsi, r12, r13, r14, r15
    unsigned long long rsp;
    unsigned long long xmm[10][2];  // xmm6 to xmm15
};

const char *const kGeneralRegisterNames[8] = {"rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15"};

// One call through GuardTestCallKeepingRegisters: it loads loaded's values
// into the registers (and stores rsp into loaded.rsp), calls guarded(call,
// argument), and stores the registers as they came back into found and what
// guarded returned into returned.
struct SRegisterCall {
    bool (*guarded)(void(__cdecl *)(void *), void *);
    void(__cdecl *call)(void *);
    void *argument;
    SRegisters loaded;
    SRegisters found;
    unsigned long long returned;
};

// The offsets the assembly below uses.
static_assert(offsetof(SRegisterCall, call) == 8, "");
static_assert(offsetof(SRegisterCall, argument) == 16, "");
static_assert(offsetof(SRegisterCall, loaded) == 24, "");
static_assert(offsetof(SRegisterCall, found) == 256, "");
static_assert(offsetof(SRegisterCall, returned) == 488, "");
static_assert(offsetof(SRegisters, rsp) == 64 && offsetof(SRegisters, xmm) == 72, "");

#endif  // _WIN64

}  // namespace

#ifdef _WIN64

extern "C" {
void GuardTestCallKeepingRegisters(SRegisterCall *call);
void __cdecl GuardTestClobberAndFault(void *);
void __cdecl GuardTestRaiseUnderOwnHandler(void *call);
}

// The prologue that saves the nonvolatile general registers, each push
// described in the unwind information, and the epilogue that loads them back.
#define PUSH_NONVOLATILE                                                                          \
    "    pushq %rbx\n    .seh_pushreg %rbx\n    pushq %rbp\n    .seh_pushreg %rbp\n"              \
    "    pushq %rdi\n    .seh_pushreg %rdi\n    pushq %rsi\n    .seh_pushreg %rsi\n"              \
    "    pushq %r12\n    .seh_pushreg %r12\n    pushq %r13\n    .seh_pushreg %r13\n"              \
    "    pushq %r14\n    .seh_pushreg %r14\n    pushq %r15\n    .seh_pushreg %r15\n"
#define POP_NONVOLATILE \
    "    popq %r15\n    popq %r14\n    popq %r13\n    popq %r12\n    popq %rsi\n    popq %rdi\n    popq %rbp\n    popq %rbx\n"

// GuardTestCallKeepingRegisters keeps its SRegisterCall in a variable of its
// own across the call (the tests run on one thread), so that it reads the
// registers back whatever came back in rsp; it then takes its own stack from
// the value it stored.
//
// GuardTestClobberAndFault saves every nonvolatile register, as its unwind
// information says, puts other values into them and writes to address 0.
//
// GuardTestRaiseUnderOwnHandler(call) keeps call in its frame and calls
// GuardTestRaiseInPlugin(call); its unwind information names
// GuardTestPluginHandler for exceptions and for unwinds.
__asm__(
    "    .bss\n"
    "    .p2align 3\n"
    "GuardTestRegisterCall:\n"
    "    .space 8\n"
    "\n"
    "    .text\n"
    "    .p2align 4\n"
    "    .globl GuardTestCallKeepingRegisters\n"
    "    .def GuardTestCallKeepingRegisters; .scl 2; .type 32; .endef\n"
    "    .seh_proc GuardTestCallKeepingRegisters\n"
    "GuardTestCallKeepingRegisters:\n"
    PUSH_NONVOLATILE
    "    subq $200, %rsp\n"           // home space, xmm6 to xmm15, alignment
    "    .seh_stackalloc 200\n"
    "    movdqa %xmm6, 32(%rsp)\n"
    "    .seh_savexmm %xmm6, 32\n"
    "    movdqa %xmm7, 48(%rsp)\n"
    "    .seh_savexmm %xmm7, 48\n"
    "    movdqa %xmm8, 64(%rsp)\n"
    "    .seh_savexmm %xmm8, 64\n"
    "    movdqa %xmm9, 80(%rsp)\n"
    "    .seh_savexmm %xmm9, 80\n"
    "    movdqa %xmm10, 96(%rsp)\n"
    "    .seh_savexmm %xmm10, 96\n"
    "    movdqa %xmm11, 112(%rsp)\n"
    "    .seh_savexmm %xmm11, 112\n"
    "    movdqa %xmm12, 128(%rsp)\n"
    "    .seh_savexmm %xmm12, 128\n"
    "    movdqa %xmm13, 144(%rsp)\n"
    "    .seh_savexmm %xmm13, 144\n"
    "    movdqa %xmm14, 160(%rsp)\n"
    "    .seh_savexmm %xmm14, 160\n"
    "    movdqa %xmm15, 176(%rsp)\n"
    "    .seh_savexmm %xmm15, 176\n"
    "    .seh_endprologue\n"
    "    movq %rcx, GuardTestRegisterCall(%rip)\n"
    "    movq %rsp, 88(%rcx)\n"       // loaded.rsp
    "    movq 24(%rcx), %rbx\n"
    "    movq 32(%rcx), %rbp\n"
    "    movq 40(%rcx), %rdi\n"
    "    movq 48(%rcx), %rsi\n"
    "    movq 56(%rcx), %r12\n"
    "    movq 64(%rcx), %r13\n"
    "    movq 72(%rcx), %r14\n"
    "    movq 80(%rcx), %r15\n"
    "    movdqu 96(%rcx), %xmm6\n"
    "    movdqu 112(%rcx), %xmm7\n"
    "    movdqu 128(%rcx), %xmm8\n"
    "    movdqu 144(%rcx), %xmm9\n"
    "    movdqu 160(%rcx), %xmm10\n"
    "    movdqu 176(%rcx), %xmm11\n"
    "    movdqu 192(%rcx), %xmm12\n"
    "    movdqu 208(%rcx), %xmm13\n"
    "    movdqu 224(%rcx), %xmm14\n"
    "    movdqu 240(%rcx), %xmm15\n"
    "    movq 0(%rcx), %rax\n"        // guarded
    "    movq 16(%rcx), %rdx\n"       // argument
    "    movq 8(%rcx), %rcx\n"        // call
    "    call *%rax\n"
    "    movq GuardTestRegisterCall(%rip), %r10\n"
    "    movzbl %al, %eax\n"
    "    movq %rax, 488(%r10)\n"      // returned
    "    movq %rbx, 256(%r10)\n"
    "    movq %rbp, 264(%r10)\n"
    "    movq %rdi, 272(%r10)\n"
    "    movq %rsi, 280(%r10)\n"
    "    movq %r12, 288(%r10)\n"
    "    movq %r13, 296(%r10)\n"
    "    movq %r14, 304(%r10)\n"
    "    movq %r15, 312(%r10)\n"
    "    movq %rsp, 320(%r10)\n"
    "    movdqu %xmm6, 328(%r10)\n"
    "    movdqu %xmm7, 344(%r10)\n"
    "    movdqu %xmm8, 360(%r10)\n"
    "    movdqu %xmm9, 376(%r10)\n"
    "    movdqu %xmm10, 392(%r10)\n"
    "    movdqu %xmm11, 408(%r10)\n"
    "    movdqu %xmm12, 424(%r10)\n"
    "    movdqu %xmm13, 440(%r10)\n"
    "    movdqu %xmm14, 456(%r10)\n"
    "    movdqu %xmm15, 472(%r10)\n"
    "    movq 88(%r10), %rsp\n"
    "    movdqa 32(%rsp), %xmm6\n"
    "    movdqa 48(%rsp), %xmm7\n"
    "    movdqa 64(%rsp), %xmm8\n"
    "    movdqa 80(%rsp), %xmm9\n"
    "    movdqa 96(%rsp), %xmm10\n"
    "    movdqa 112(%rsp), %xmm11\n"
    "    movdqa 128(%rsp), %xmm12\n"
    "    movdqa 144(%rsp), %xmm13\n"
    "    movdqa 160(%rsp), %xmm14\n"
    "    movdqa 176(%rsp), %xmm15\n"
    "    addq $200, %rsp\n"
    POP_NONVOLATILE
    "    ret\n"
    "    .seh_endproc\n"
    "\n"
    "    .p2align 4\n"
    "    .globl GuardTestClobberAndFault\n"
    "    .def GuardTestClobberAndFault; .scl 2; .type 32; .endef\n"
    "    .seh_proc GuardTestClobberAndFault\n"
    "GuardTestClobberAndFault:\n"
    PUSH_NONVOLATILE
    "    subq $168, %rsp\n"           // xmm6 to xmm15, alignment
    "    .seh_stackalloc 168\n"
    "    movdqa %xmm6, 0(%rsp)\n"
    "    .seh_savexmm %xmm6, 0\n"
    "    movdqa %xmm7, 16(%rsp)\n"
    "    .seh_savexmm %xmm7, 16\n"
    "    movdqa %xmm8, 32(%rsp)\n"
    "    .seh_savexmm %xmm8, 32\n"
    "    movdqa %xmm9, 48(%rsp)\n"
    "    .seh_savexmm %xmm9, 48\n"
    "    movdqa %xmm10, 64(%rsp)\n"
    "    .seh_savexmm %xmm10, 64\n"
    "    movdqa %xmm11, 80(%rsp)\n"
    "    .seh_savexmm %xmm11, 80\n"
    "    movdqa %xmm12, 96(%rsp)\n"
    "    .seh_savexmm %xmm12, 96\n"
    "    movdqa %xmm13, 112(%rsp)\n"
    "    .seh_savexmm %xmm13, 112\n"
    "    movdqa %xmm14, 128(%rsp)\n"
    "    .seh_savexmm %xmm14, 128\n"
    "    movdqa %xmm15, 144(%rsp)\n"
    "    .seh_savexmm %xmm15, 144\n"
    "    .seh_endprologue\n"
    "    movq $-1, %rbx\n"
    "    movq $-2, %rbp\n"
    "    movq $-3, %rdi\n"
    "    movq $-4, %rsi\n"
    "    movq $-5, %r12\n"
    "    movq $-6, %r13\n"
    "    movq $-7, %r14\n"
    "    movq $-8, %r15\n"
    "    pcmpeqd %xmm6, %xmm6\n"
    "    pcmpeqd %xmm7, %xmm7\n"
    "    pcmpeqd %xmm8, %xmm8\n"
    "    pcmpeqd %xmm9, %xmm9\n"
    "    pcmpeqd %xmm10, %xmm10\n"
    "    pcmpeqd %xmm11, %xmm11\n"
    "    pcmpeqd %xmm12, %xmm12\n"
    "    pcmpeqd %xmm13, %xmm13\n"
    "    pcmpeqd %xmm14, %xmm14\n"
    "    pcmpeqd %xmm15, %xmm15\n"
    "    xorl %eax, %eax\n"
    "    movl $1, (%rax)\n"
    "    movdqa 0(%rsp), %xmm6\n"
    "    movdqa 16(%rsp), %xmm7\n"
    "    movdqa 32(%rsp), %xmm8\n"
    "    movdqa 48(%rsp), %xmm9\n"
    "    movdqa 64(%rsp), %xmm10\n"
    "    movdqa 80(%rsp), %xmm11\n"
    "    movdqa 96(%rsp), %xmm12\n"
    "    movdqa 112(%rsp), %xmm13\n"
    "    movdqa 128(%rsp), %xmm14\n"
    "    movdqa 144(%rsp), %xmm15\n"
    "    addq $168, %rsp\n"
    POP_NONVOLATILE
    "    ret\n"
    "    .seh_endproc\n"
    "\n"
    "    .p2align 4\n"
    "    .globl GuardTestRaiseUnderOwnHandler\n"
    "    .def GuardTestRaiseUnderOwnHandler; .scl 2; .type 32; .endef\n"
    "    .seh_proc GuardTestRaiseUnderOwnHandler\n"
    "GuardTestRaiseUnderOwnHandler:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    movq %rcx, 32(%rsp)\n"
    "    call GuardTestRaiseInPlugin\n"
    "    nop\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    "    .seh_handler GuardTestPluginHandler, @except, @unwind\n"
    "    .seh_endproc\n");

#endif  // _WIN64

namespace {

#ifndef _WIN64

// The head of this thread's handler chain, fs:[0].
EXCEPTION_REGISTRATION_RECORD *ChainHead()
{
    EXCEPTION_REGISTRATION_RECORD *head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void SetChainHead(EXCEPTION_REGISTRATION_RECORD *head)
{
    __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// Calls CallGuarded and checks that the handler chain is as it was.
bool GuardedCall(void(__cdecl *call)(void *), void *argument)
{
    EXCEPTION_REGISTRATION_RECORD *before = ChainHead();
    bool returned = CallGuarded(call, argument);
    EXPECT_EQ(ChainHead(), before);
    return returned;
}

#else

// Calls CallGuarded with known values in every nonvolatile register and
// checks that they, and the stack pointer, are as they were.
bool GuardedCall(void(__cdecl *call)(void *), void *argument)
{
    SRegisterCall registers = {};
    registers.guarded = CallGuarded;
    registers.call = call;
    registers.argument = argument;
    for (int i = 0; i < 8; ++i)
        registers.loaded.general[i] = 0x1122334455667700ull + static_cast<unsigned long long>(i);
    for (int i = 0; i < 10; ++i) {
        registers.loaded.xmm[i][0] = 0x0102030405060700ull + static_cast<unsigned long long>(i);
        registers.loaded.xmm[i][1] = 0x8090A0B0C0D0E000ull + static_cast<unsigned long long>(i);
    }
    GuardTestCallKeepingRegisters(&registers);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(registers.found.general[i], registers.loaded.general[i]) << kGeneralRegisterNames[i];
    EXPECT_EQ(registers.found.rsp, registers.loaded.rsp) << "rsp";
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(registers.found.xmm[i][0], registers.loaded.xmm[i][0]) << "xmm" << i + 6;
        EXPECT_EQ(registers.found.xmm[i][1], registers.loaded.xmm[i][1]) << "xmm" << i + 6;
    }
    return registers.returned != 0;
}

#endif  // _WIN64

void __cdecl WriteToNull(void *)
{
    volatile int *volatile target = nullptr;
    *target = 1;
}

void __cdecl Breakpoint(void *)
{
    __asm__ volatile("int3");
}

void __cdecl IllegalInstruction(void *)
{
    __asm__ volatile("ud2");
}

void __cdecl DivideByZero(void *)
{
    // Written out, as the compiler may turn a division by a known zero into
    // anything.
    __asm__ volatile("xorl %%ecx, %%ecx\n movl $1, %%eax\n cltd\n idivl %%ecx" : : : "eax", "ecx", "edx");
}

void __cdecl RaiseCustom(void *)
{
    RaiseException(0xE0001234, 0, 0, nullptr);
}

void __cdecl RaiseNoncontinuable(void *)
{
    RaiseException(0xE0005678, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

void __cdecl Returns(void *argument)
{
    *static_cast<int *>(argument) = 42;
}

TEST(Guard, CatchesEveryKindOfFaultInsideTheCall)
{
    struct {
        const char *what;
        void(__cdecl *call)(void *);
    } cases[] = {
        {"null write", WriteToNull},
        {"int3", Breakpoint},
        {"illegal instruction", IllegalInstruction},
        {"division by zero", DivideByZero},
        {"custom exception", RaiseCustom},
        {"non-continuable exception", RaiseNoncontinuable},
#ifdef _WIN64
        {"null write with every nonvolatile register changed", GuardTestClobberAndFault},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Values the caller keeps across the call, in registers or not.
        volatile int kept = 12345;
        EXPECT_FALSE(GuardedCall(c.call, nullptr));
        EXPECT_EQ(kept, 12345);
    }
}

TEST(Guard, ACallThatReturnsReturnsTrue)
{
    int result = 0;
    EXPECT_TRUE(GuardedCall(Returns, &result));
    EXPECT_EQ(result, 42);
}

TEST(Guard, CatchesAgainAfterACatch)
{
    for (int i = 0; i < 100; ++i)
        ASSERT_FALSE(CallGuarded(WriteToNull, nullptr)) << i;
    int result = 0;
    EXPECT_TRUE(GuardedCall(Returns, &result));
}

// A plug-in call under a handler of the plug-in's own.
struct SPluginCall {
    bool handles;                  // its handler answers "continue execution" to a raise
    std::vector<DWORD> calls;      // flags of every call its handler gets
    bool returned = false;
};

#ifndef _WIN64

struct SPluginFrame {
    EXCEPTION_REGISTRATION_RECORD record;
    SPluginCall *call;
};

SPluginCall *PluginCallOf(void *frame)
{
    return static_cast<SPluginFrame *>(frame)->call;
}

void __cdecl RaiseUnderOwnHandler(void *argument)
{
    SPluginFrame frame;
    frame.record.Next = ChainHead();
    // The system calls handlers so that either calling convention works.
    frame.record.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(reinterpret_cast<void *>(GuardTestPluginHandler));
    frame.call = static_cast<SPluginCall *>(argument);
    SetChainHead(&frame.record);
    GuardTestRaiseInPlugin(argument);
    SetChainHead(frame.record.Next);
}

#else

SPluginCall *PluginCallOf(void *frame)
{
    return *reinterpret_cast<SPluginCall **>(static_cast<char *>(frame) + 32);
}

void __cdecl RaiseUnderOwnHandler(void *argument)
{
    GuardTestRaiseUnderOwnHandler(argument);
}

#endif  // _WIN64

namespace {

// Whether a handler was called during an unwind; the system may set other
// flags of its own on any call.
bool Unwinding(DWORD flags)
{
    return (flags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0;
}

}  // namespace

TEST(Guard, ThePluginsOwnHandlersAreAskedFirst)
{
    SPluginCall call;
    call.handles = true;
    EXPECT_TRUE(GuardedCall(RaiseUnderOwnHandler, &call));
    EXPECT_TRUE(call.returned);
    ASSERT_EQ(call.calls.size(), 1u);
    EXPECT_FALSE(Unwinding(call.calls[0]));
}

TEST(Guard, ThePluginsOwnHandlersAreToldOfTheUnwind)
{
    SPluginCall call;
    call.handles = false;
    EXPECT_FALSE(GuardedCall(RaiseUnderOwnHandler, &call));
    EXPECT_FALSE(call.returned);
    ASSERT_EQ(call.calls.size(), 2u);
    EXPECT_FALSE(Unwinding(call.calls[0]));
    EXPECT_TRUE(call.calls[1] & EXCEPTION_UNWINDING);
}

// This thread's x87 control word. The run time's control word stands for
// both units on 32-bit x86 but for MXCSR alone on x64, where long double
// arithmetic is the x87 unit's all the same.
unsigned short X87ControlWord()
{
    unsigned short word;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    return word;
}

void __cdecl FaultWithFloatingPointUnitInDisarray(void *)
{
    // Round toward zero in both units, the x87 unit at single precision, and
    // values left on the x87 register stack.
    fesetround(FE_TOWARDZERO);
    unsigned short word = X87ControlWord() & ~0x0300;
    __asm__ volatile("fldcw %0" : : "m"(word));
    __asm__ volatile("fld1\n fld1\n fld1\n fld1\n fld1\n fld1\n fld1\n fld1\n");
    WriteToNull(nullptr);
}

TEST(Guard, TheFloatingPointUnitIsGivenBackAsItWasAfterACatch)
{
    fenv_t entry;
    fegetenv(&entry);
    // Not the start-up state, to see that it is the caller's that comes back.
    fesetround(FE_UPWARD);
    unsigned int control = _control87(0, 0);
    unsigned short x87 = X87ControlWord();
    EXPECT_FALSE(GuardedCall(FaultWithFloatingPointUnitInDisarray, nullptr));
    EXPECT_EQ(_control87(0, 0), control);
    EXPECT_EQ(X87ControlWord(), x87);
    volatile double third = 1.0;
    third /= 3.0;
    EXPECT_DOUBLE_EQ(third * 3.0, 1.0);
    // Not a NaN from an overflowing register stack.
    volatile long double x87Third = 1.0L;
    x87Third /= 3.0L;
    EXPECT_EQ(x87Third, x87Third);
    fesetenv(&entry);
}

const int kFilterExitCode = 77;

LONG WINAPI ExitFilter(EXCEPTION_POINTERS *)
{
    TerminateProcess(GetCurrentProcess(), kFilterExitCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(GuardDeathTest, AFaultAfterTheCallIsNotSwallowed)
{
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(ExitFilter);
            CallGuarded(WriteToNull, nullptr);
            WriteToNull(nullptr);
        },
        ::testing::ExitedWithCode(kFilterExitCode), "");
}

DWORD WINAPI FaultingThread(void *)
{
    WriteToNull(nullptr);
    return 0;
}

void __cdecl FaultOnAnotherThread(void *)
{
    HANDLE thread = CreateThread(nullptr, 0, FaultingThread, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

TEST(GuardDeathTest, AFaultOnAnotherThreadDuringTheCallIsNotSwallowed)
{
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(ExitFilter);
            CallGuarded(FaultOnAnotherThread, nullptr);
        },
        ::testing::ExitedWithCode(kFilterExitCode), "");
}

}  // namespace

extern "C" {

void __cdecl GuardTestRaiseInPlugin(void *call)
{
    RaiseException(0xE0009ABC, 0, 0, nullptr);
    static_cast<SPluginCall *>(call)->returned = true;
}

EXCEPTION_DISPOSITION __cdecl GuardTestPluginHandler(EXCEPTION_RECORD *exception, void *frame, CONTEXT *, void *)
{
    SPluginCall *call = PluginCallOf(frame);
    call->calls.push_back(exception->ExceptionFlags);
    if (call->handles && !(exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)))
        return ExceptionContinueExecution;
    return ExceptionContinueSearch;
}

}  // extern "C"
