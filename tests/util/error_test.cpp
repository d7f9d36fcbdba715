/*
 * Pins the exact text of errors and warnings, so a change of wording, prefix or newline fails
 * here. FAIL() after each throwing call catches a helper that returns normally, and stderr is
 * captured before the call that writes to it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "util/error.hpp"

namespace {

TEST(ErrorConventions, ErrorTextAndTruncation) {
    try {
        util::throwError("Unknown lidar model `%s`.", "X");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Tervalo error: Unknown lidar model `X`.");
    }
    // The cut applies to the formatted text alone: 255 of the 1000 characters survive, and the
    // prefix comes on top.
    const std::string longText(1000, 'a');
    try {
        util::throwError("%s", longText.c_str());
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Tervalo error: " + std::string(255, 'a'));
    }
}

TEST(ErrorConventions, ReportedErrorPrintsThenThrows) {
    testing::internal::CaptureStderr();
    try {
        util::throwReportedError("Unsupported color format: %d", 8);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Tervalo Unsupported color format: 8");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo ERROR: Unsupported color format: 8\n");
}

TEST(ErrorConventions, InternalCheckNamesLine) {
    int line = 0;
    try {
        // The expected number is that of the next line, so the check must stay directly below this
        // one.
        line = __LINE__ + 1;
        TERVALO_CHECK(1 + 1 == 3);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Tervalo error: x:" + std::to_string(line));
    }
    EXPECT_NO_THROW(TERVALO_CHECK(true));
}

TEST(ErrorConventions, WarnWritesOneLine) {
    testing::internal::CaptureStderr();
    util::warn("value %d", 5);
    // A trailing newline in the format is not doubled, while the call above gets one added.
    util::warn("ends with newline\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: value 5\nTervalo WARN: ends with newline\n");
}

TEST(ErrorConventions, LogarithmicReport) {
    for (unsigned long long n : {1ull, 10ull, 100ull, 1000ull, 1000000ull}) {
        EXPECT_TRUE(util::isLogarithmicReport(n)) << n;
    }
    // Only exact powers of ten count, so 0 and round values such as 20 and 110 are refused.
    for (unsigned long long n : {0ull, 2ull, 9ull, 11ull, 20ull, 110ull, 1001ull}) {
        EXPECT_FALSE(util::isLogarithmicReport(n)) << n;
    }
}

} // namespace
