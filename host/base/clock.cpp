// The UTC clock and its texts.
#include "host/base/clock.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace ScanHost {

namespace {

// File times count 100 ns units, so one second is 10,000,000 of them.
const uint64_t kFileTimeUnitsPerSecond = 10000000;

}  // namespace

uint64_t FileTimeNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return FileTimeValue(now.dwHighDateTime, now.dwLowDateTime);
}

std::string FormatUtcTime(uint64_t fileTime, bool fraction)
{
    FILETIME time;
    // Splits the 64-bit value back into the two 32-bit halves a FILETIME holds, undoing
    // FileTimeValue.
    time.dwLowDateTime = static_cast<DWORD>(fileTime);
    time.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    SYSTEMTIME utc;
    if (!FileTimeToSystemTime(&time, &utc))
        return std::string();
    char text[40];
    int length = snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", utc.wYear, utc.wMonth, utc.wDay,
                          utc.wHour, utc.wMinute, utc.wSecond);
    if (fraction)
        length += snprintf(text + length, sizeof text - length, ".%07u",
                           static_cast<unsigned>(fileTime % kFileTimeUnitsPerSecond));
    snprintf(text + length, sizeof text - length, "Z");
    return text;
}

std::string CurrentUtcTime()
{
    return FormatUtcTime(FileTimeNow(), false);
}

uint32_t WaitMilliseconds(std::chrono::milliseconds timeout)
{
    // A count of -5 becomes 0, and any count of INFINITE or more becomes INFINITE - 1.
    return static_cast<uint32_t>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
}

}  // namespace ScanHost
