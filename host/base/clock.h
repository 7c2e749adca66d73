// Time as the library keeps it: the system's UTC clock in file-time units
// (100 ns since 1601), its ISO 8601 forms for the catalogue, and a duration
// as the bounded milliseconds a Windows wait takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ScanHost {

// The system time now, in 100 ns units, as file times are.
uint64_t FileTimeNow();
// A file time given as its two halves (a FILETIME's, a WIN32_FIND_DATA's) as
// one number.
inline uint64_t FileTimeValue(uint32_t high, uint32_t low)
{
    return (uint64_t(high) << 32) | low;
}

// A UTC time from a Windows file time: "2026-12-11T14:27:50.1234567Z" with
// the fraction, "2026-12-11T14:27:50Z" without; empty when the time is out of
// the system's range.
std::string FormatUtcTime(uint64_t fileTime, bool fraction);
// The time now, without a fraction (for a module entry's "scanned").
std::string CurrentUtcTime();

// timeout for a Windows wait: negative counts as 0, and the longest is one
// below INFINITE, so that a finite timeout never waits forever.
uint32_t WaitMilliseconds(std::chrono::milliseconds timeout);

}  // namespace ScanHost
