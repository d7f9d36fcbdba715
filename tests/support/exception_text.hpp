#ifndef TERVALO_TESTS_SUPPORT_EXCEPTION_TEXT_HPP
#define TERVALO_TESTS_SUPPORT_EXCEPTION_TEXT_HPP

// The text of the exception an action throws, for comparing exact messages.
// An exception of another type propagates (and fails the test); no exception
// gives "<no exception>", which no expected message equals.

#include <exception>
#include <string>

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

} // namespace test

#endif
