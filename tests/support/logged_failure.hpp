// The card I/O library's failure lines, and the check that one was logged and kept.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cardio/cardio.h"

namespace support {

// "Ошибка " in Windows-1251: how every failure line of the library begins.
inline constexpr char kErrorWord[] = "\xce\xf8\xe8\xe1\xea\xe0 ";

// The system's text for a code, as the library should show it: the one the linked PC/SC library
// (the fake or pcsc-lite) gives on Linux, the system message table's (or none) on Windows.
std::string SystemText(long code);

// A failure line as the library logs it: "Ошибка FUNCTION: %08X %s\n" with the system's text
// for the code.
std::string ErrorLine(const std::string& function, long code);

// The recording sink received exactly one call, `line`, for the sink context given; and the
// line is kept as the last message of `holder` (null: the library's own buffer).
::testing::AssertionResult LoggedOneLine(const std::string& line, uint32_t context,
                                         CIOSession* holder);

// The recording sink received exactly one call, the failure line of `function` with `code`,
// for the sink context given; and the line is kept as the last message of `holder` (null: the
// library's own buffer, where lines that belong to no session go).
::testing::AssertionResult LoggedOneFailure(const std::string& function, long code,
                                            uint32_t context, CIOSession* holder);

}  // namespace support
