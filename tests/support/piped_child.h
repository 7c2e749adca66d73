// A program driven by hand through a channel of its own, for the tests and
// benchmarks that speak the pipe protocol byte by byte: "{in}" and "{out}" in
// its arguments stand for the child's ends of the channel in lower-case
// hexadecimal ("{IN}" and "{OUT}" in upper case), or the channel is its
// standard input, output and error. The child ends with the CPipedChild.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "host/base/handle.h"
#include "host/channel/channel.h"
#include "host/process/childprocess.h"
#include "host/server/scanserver.h"
#include "protocol/protocol.h"

struct CPipedChild {
    // mostHeld: what the channel holds before its reader waits.
    explicit CPipedChild(size_t mostHeld = ScanHost::CChannel::kMostHeld) : channel(mostHeld) {}

    // Starts program. Returns false with the reason in *error; nothing is
    // left running then.
    bool Start(const std::wstring &program, std::wstring arguments, bool standardHandles, std::string *error)
    {
        ScanHost::CError failure;
        if (!channel.Open(&failure)) {
            *error = failure.Text();
            return false;
        }
        uintptr_t in = reinterpret_cast<uintptr_t>(channel.ChildInput());
        uintptr_t out = reinterpret_cast<uintptr_t>(channel.ChildOutput());
        const struct {
            const wchar_t *name;
            std::wstring value;
        } names[] = {{L"{in}", ScanHost::HexArgument(in)},
                     {L"{out}", ScanHost::HexArgument(out)},
                     {L"{IN}", ScanHost::HexArgument(in, true)},
                     {L"{OUT}", ScanHost::HexArgument(out, true)}};
        for (const auto &name : names) {
            std::wstring key = name.name;
            for (size_t at = arguments.find(key); at != std::wstring::npos;
                 at = arguments.find(key, at + name.value.size()))
                arguments.replace(at, key.size(), name.value);
        }
        ScanHost::CChildLaunch launch;
        launch.program = program;
        launch.arguments = arguments;
        launch.inherit = {channel.ChildInput(), channel.ChildOutput()};
        if (standardHandles) {
            launch.standardInput = channel.ChildInput();
            launch.standardOutput = channel.ChildOutput();
            launch.standardError = errorTo ? errorTo : channel.ChildOutput();
        }
        bool started = process.Start(launch, &failure);
        if (started && watchInput) {
            HANDLE copy = nullptr;
            if (DuplicateHandle(GetCurrentProcess(), channel.ChildInput(), GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS)) {
                inputWatch.Reset(copy);
            } else {
                failure = ScanHost::CError::Last("DuplicateHandle");
                process.Terminate();
                started = false;
            }
        }
        channel.CloseChildEnds();
        if (!started)
            *error = failure.Text();
        return started;
    }

    // Waits at most timeout until the child has read every byte written to
    // its input so far; false when it has not (or the input is not watched).
    bool WaitInputTaken(std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            DWORD unread = 0;
            if (!inputWatch || !PeekNamedPipe(inputWatch.Get(), nullptr, 0, nullptr, &unread, nullptr))
                return false;
            if (unread == 0)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            Sleep(10);
        }
    }

    // Set before Start: the CPipedChild keeps a handle of its own on the
    // child's end of the input pipe, through which WaitInputTaken sees the
    // bytes not read yet. That handle keeps the pipe open when the child
    // ends, so writes then wait for room instead of failing.
    bool watchInput = false;
    // Set before Start: with standard handles, the child's standard error
    // goes to this handle (a file of the caller's) instead of the channel.
    HANDLE errorTo = nullptr;
    ScanHost::CHandle inputWatch;
    ScanHost::CChannel channel;
    ScanHost::CChildProcess process;
};

// Everything a child wrote up to its next "ready:" line or the end.
struct CResponse {
    std::string raw;                              // the lines, each ended by a line feed
    std::vector<ScanHost::CServerLine> lines;     // raw split into lines
    std::vector<std::string> report;              // the texts of the ">" lines
    ScanHost::EExchangeEnd end = ScanHost::EExchangeEnd::Silent;
};

// Takes lines up to and including the next "ready:", or up to the end of the
// output, waiting at most timeout in all.
inline CResponse ReadUntilReady(ScanHost::CChannel &channel, std::chrono::milliseconds timeout)
{
    ScanHost::CExchange exchange;
    CResponse response;
    response.end = ScanHost::ReadServerAnswer(channel, timeout, std::chrono::steady_clock::now() + timeout, true,
                                              &exchange);
    // Silence and the deadline are the same wait here: either way nothing
    // more came in time.
    if (response.end == ScanHost::EExchangeEnd::TimeLimit)
        response.end = ScanHost::EExchangeEnd::Silent;
    for (const ScanHost::CServerLine &line : exchange.lines)
        response.raw += (line.level.empty() ? line.text : line.level + Protocol::kLevelSeparator + line.text) + "\n";
    response.lines = std::move(exchange.lines);
    response.report = std::move(exchange.report);
    return response;
}
