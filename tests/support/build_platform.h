// The platform of this test build as a string literal, for expected texts
// that are made of literals: "x86" in a 32-bit build, "x64" in a 64-bit one.
// It is the platform the server and the host library of the build report.
#pragma once

#include "protocol/protocol.h"

#ifdef _WIN64
#define TEST_PLATFORM "x64"
#define TEST_PLATFORM_WIDE L"x64"
#else
#define TEST_PLATFORM "x86"
#define TEST_PLATFORM_WIDE L"x86"
#endif

// The addresses the fixtures fault at, as a crash's message gives them for a
// process of this platform: a pointer's width in hexadecimal digits.
#ifdef _WIN64
#define TEST_NULL_ADDRESS "0x0000000000000000"
#define TEST_WILD_ADDRESS "0x00000000DEADBEEF"
#else
#define TEST_NULL_ADDRESS "0x00000000"
#define TEST_WILD_ADDRESS "0xDEADBEEF"
#endif

namespace TestPlatform {
constexpr bool Same(const char *a, const char *b)
{
    return *a == *b && (*a == 0 || Same(a + 1, b + 1));
}
static_assert(Same(TEST_PLATFORM, Protocol::kBuildPlatformName), "the build's platform");
}  // namespace TestPlatform
