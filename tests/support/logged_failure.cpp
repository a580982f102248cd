/*
 * Builds the line expected for an error code and compares it with what the recording sink received
 * and what CIOGetMessageA returns. LoggedOneFailure gets the line from ErrorLine, which ends it
 * with SystemText, and leaves the check to LoggedOneLine. Recorded calls pile up, so a test must
 * clear them before the action it checks.
 */
#include "tests/support/logged_failure.hpp"

#include "tests/fakepcsc/pcsc_api.hpp"

#include <cstdio>

#include "tests/support/bytes.hpp"
#include "tests/support/recording_sink.hpp"

namespace support {

std::string SystemText(long code) {
#if defined(_WIN32)
    char* text = nullptr;
    constexpr DWORD kUserDefaultLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address
    // through this argument, hence the cast. When no message is found, `text` stays null and the
    // result is empty.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), kUserDefaultLanguage, reinterpret_cast<char*>(&text), 0,
        nullptr);
    std::string result(text != nullptr ? text : "", text != nullptr ? length : 0);
    LocalFree(text);
    return result;
#else
    return pcsc_stringify_error(code);
#endif
}

std::string ErrorLine(const std::string& function, long code) {
    char number[16];
    std::snprintf(number, sizeof number, "%08X", static_cast<unsigned>(Code(code)));
    return kErrorWord + function + ": " + number + " " + SystemText(code) + "\n";
}

::testing::AssertionResult LoggedOneLine(const std::string& line, uint32_t context,
                                         CIOSession* holder) {
    // The type is copied from the received call, so it cannot cause a mismatch; text, flags 0 and
    // context decide. With nothing recorded, the size test below fails before front() is reached.
    const SinkCall expected{line, Recorded().empty() ? 0 : Recorded().front().type, 0, context};
    if (Recorded().size() != 1 || Recorded().front() != expected) {
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << "expected the one line \"" << Escaped(line) << "\" with context " << context
                << ", the sink received " << Recorded().size() << " call(s):";
        for (const SinkCall& call : Recorded()) {
            failure << "\n  \"" << Escaped(call.text) << "\" type " << call.type << " flags "
                    << call.flags << " context " << call.context;
        }
        return failure;
    }
    const std::string kept = CIOGetMessageA(holder);
    if (kept != line) {
        return ::testing::AssertionFailure()
               << "the line was logged, but the last message of the "
               << (holder == nullptr ? "library" : "session") << " is \"" << Escaped(kept) << "\"";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult LoggedOneFailure(const std::string& function, long code,
                                            uint32_t context, CIOSession* holder) {
    return LoggedOneLine(ErrorLine(function, code), context, holder);
}

}  // namespace support
