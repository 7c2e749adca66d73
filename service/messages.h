// The window messages of the server's one thread: the status window's and
// those of any window a plug-in opens on it. Both are served between
// requests and around a plug-in's calls, never from inside plug-in code.
#pragma once

// Dispatches every message waiting in this thread's queue.
void PumpMessages();

// Services this thread's windows until a quit message, which the server never
// posts: the mode without a request channel.
void RunMessageLoop();
