// A structured-exception guard around one call into plug-in code, for a
// compiler that has no __try. On 32-bit x86 the guard is an exception
// registration record on this thread's handler chain for exactly the
// duration of the call; once the call is over (returned or caught) the chain
// is as it was before. On x64 the guard is the frame of a small function
// whose unwind information names the guard's handler, so the system finds it
// exactly while that frame is on this thread's stack; from a fault it
// reaches that frame only through frames that unwind information describes,
// as it describes every x64 function that calls another or moves the stack
// pointer. On both, handlers that the plug-in installs inside the call
// (vectored ones, and those of its own frames) are asked first, and other
// threads never see the guard.
#pragma once

// Calls call(argument) on this thread. Returns true when the call returned,
// false when an exception raised inside it reached the guard; the stack
// frames of the call are then unwound (their own handlers are told) and
// execution goes on after the call as after a return (the registers that a
// call preserves hold the caller's values), with the floating-point unit
// cleared and its control words as they were before the call.
bool CallGuarded(void(__cdecl *call)(void *argument), void *argument);
