/*
 * Runs real command-line programs to test child processes started from an argument list, through
 * the one-shot executeCommand() and through a Subprocess object with its own pipes. With the
 * object, the input has to be closed before the output can be read to its end and the exit status
 * collected.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "util/subprocess.hpp"

namespace {

namespace fs = std::filesystem;

class Subprocess : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep test processes that run side by side out of each other's
        // directory.
        directory = fs::temp_directory_path() /
                    ("tervalo-subprocess-" + std::to_string(::getpid()) + "-" +
                     testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }

    fs::path directory;
};

TEST_F(Subprocess, ReadsStandardOutputThroughThePipe) {
    EXPECT_EQ(util::executeCommand({"printf", "%s-%s", "one", "two"}), "one-two");
    // More output than one pipe buffer holds.
    std::string big = util::executeCommand({"head", "-c", "200000", "/dev/zero"});
    // Such output must be drained while the child runs: waiting for its exit first would leave
    // both sides blocked on a full pipe.
    EXPECT_EQ(big.size(), 200000u);
}

TEST_F(Subprocess, ShellTextIsOneLiteralArgument) {
    const fs::path marker = directory / "X";
    const std::string argument = "a\"; touch " + marker.string() + "; \"b $(touch " +
                                 marker.string() + ") `touch " + marker.string() + "`";
    // The quotes, semicolons, $( ) and backticks come back unchanged only if no shell has parsed
    // them. Had one done so, a touch command could have created the marker.
    EXPECT_EQ(util::executeCommand({"printf", "[%s]", argument}), "[" + argument + "]");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Subprocess, NonZeroExitIsAnError) {
    EXPECT_THROW(util::executeCommand({"false"}), std::runtime_error);
    try {
        util::executeCommand({"sh", "-c", "echo partial; exit 3", "ignored"});
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Tervalo error: `sh` failed with exit status 3");
    }
    EXPECT_THROW(util::executeCommand({"tervalo-no-such-program"}), std::runtime_error);
    EXPECT_THROW(util::executeCommand({}), std::runtime_error);
}

TEST_F(Subprocess, CommandAvailableRunsTheProgram) {
    // Passes only on a machine where ffmpeg is installed.
    EXPECT_TRUE(util::commandAvailable("ffmpeg"));
    EXPECT_FALSE(util::commandAvailable("tervalo-no-such-program"));
    // Starts but exits non-zero.
    EXPECT_FALSE(util::commandAvailable("false"));
}

TEST_F(Subprocess, WritesInputAndReadsOutput) {
    util::Subprocess::Options options;
    options.input = util::Subprocess::Stream::Pipe;
    auto process = util::Subprocess::start({"cat"}, options);
    const std::string text = "frame bytes\n";
    ASSERT_TRUE(process->write(text.data(), text.size()));
    // cat runs until its input ends, so without this the read of one extra byte and the wait()
    // below would block.
    process->closeInput();
    std::string echoed(text.size(), '\0');
    ASSERT_TRUE(process->readExactly(echoed.data(), echoed.size()));
    EXPECT_EQ(echoed, text);
    char extra;
    EXPECT_FALSE(process->readExactly(&extra, 1));
    EXPECT_EQ(process->wait(), 0);
    // The status must be remembered, since the system lets a child be reaped only once.
    EXPECT_EQ(process->wait(), 0);
}

TEST_F(Subprocess, WritingToAChildThatQuitFailsWithoutKillingUs) {
    util::Subprocess::Options options;
    options.input = util::Subprocess::Stream::Pipe;
    options.output = util::Subprocess::Stream::Discard;
    auto process = util::Subprocess::start({"true"}, options);
    // Wait until the child is gone and its pipe end closed.
    std::string block(1 << 16, 'x');
    bool ok = true;
    // `true` exits without reading, but early writes may still succeed while its end of the pipe
    // is open, hence the repeated blocks of 64 KiB. Once that end is closed, a write raises
    // SIGPIPE, which by default ends the process; here it must come back as false instead.
    for (int i = 0; i < 100 && ok; ++i) ok = process->write(block.data(), block.size());
    EXPECT_FALSE(ok);
    EXPECT_EQ(process->wait(), 0);
}

} // namespace
