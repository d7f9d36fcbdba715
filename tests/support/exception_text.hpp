#ifndef TERVALO_TESTS_SUPPORT_EXCEPTION_TEXT_HPP
#define TERVALO_TESTS_SUPPORT_EXCEPTION_TEXT_HPP

// The text of the exception an action throws, for comparing exact messages.
// An exception of another type propagates (and fails the test); no exception
// gives "<no exception>", which no expected message equals.

#include <exception>
#include <string>

#include <gtest/gtest.h>

namespace test {

template <typename Exception = std::exception, typename Action>
std::string exceptionText(Action &&action) {
    try {
        action();
    } catch (const Exception &e) {
        return e.what();
    }
    return "<no exception>";
}

// As exceptionText, for actions that also print (a failing assertion prints
// its text before it throws): their standard output and error are captured,
// and the error text goes to `printed` when it is given.
template <typename Exception = std::exception, typename Action>
std::string quietExceptionText(Action &&action, std::string *printed = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string text = exceptionText<Exception>(action);
    const std::string error = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    if (printed) *printed = error;
    return text;
}

// Whether a text is that of a failed internal check, "Tervalo error: x:<line>".
inline bool isInternalCheck(const std::string &text) {
    return text.rfind("Tervalo error: x:", 0) == 0;
}

} // namespace test

#endif
