/*
 * Exercises the path, text, file, CPU affinity and thread name helpers against the real file
 * system and the running kernel. The fixture gives each test an empty scratch directory, and the
 * tests lay out files and links beneath it before asking the helpers about them. The text tests
 * need no disk at all. Pinning and naming happen in a worker thread, which records what the kernel
 * reports into captured locals; the test reads those after joining.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/sysinfo.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "util/file_system.hpp"
#include "util/numeric.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace {

namespace fs = std::filesystem;

// The process id and the test name in the directory name keep parallel test processes, and the
// tests within one process, out of each other's files.
class SystemHelpers : public testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("tervalo-system-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that died before TearDown could have left files under
        // the same name.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Pass relative text only: fs::path's operator/ drops root when the right side is absolute,
    // which would lead out of the scratch directory.
    std::string path(const std::string &relative) const { return (root / relative).string(); }
    // The parent directory must exist already, since ofstream does not create it and a failed open
    // goes unreported here. The temporary stream closes at the end of the statement, so the
    // content is on file before a helper reads it.
    void writeFile(const std::string &relative, const std::string &content) const {
        std::ofstream(path(relative)) << content;
    }

    fs::path root;
};

TEST_F(SystemHelpers, PathText) {
    EXPECT_EQ(util::joinPath("dir/", "x"), "dir/x");
    EXPECT_EQ(util::joinPath("dir", "x"), "dir/x");
    // A separator is added only when the folder does not end in one; doubled slashes are not
    // collapsed.
    EXPECT_EQ(util::joinPath("dir//", "x"), "dir//x");
    // A backslash is an ordinary character here, not a separator.
    EXPECT_EQ(util::stripTrailingSlash("a\\"), "a\\");
    EXPECT_EQ(util::stripTrailingSlash(""), "");
    EXPECT_EQ(util::fileExtension("video.bin"), "bin");
    EXPECT_EQ(util::fileExtension("a.tar.gz"), "gz");
    EXPECT_EQ(util::fileExtension("noextension"), "");
    // Names that merely begin with dots, such as "..b" and "...", are not steps to the parent.
    for (const char *inside : {"a.bin", "freak1/00000003.bin", "a/..b", "...", "./a"}) {
        EXPECT_TRUE(util::isPathInsideFolder(inside)) << inside;
    }
    // The depth may not drop below the folder: "a/../../b" goes to 1, 0, then -1. "a/.." and ""
    // name the folder itself rather than something in it, and are refused too.
    for (const char *outside : {"", "/etc/passwd", "..", "../a", "a/../../b", "a/.."}) {
        EXPECT_FALSE(util::isPathInsideFolder(outside)) << outside;
    }
    // The built-in % takes the sign of the dividend, so -1 % 5 is -1; the helper shifts that to 4.
    // An exact multiple such as -10 must give 0, not 5.
    EXPECT_EQ(util::positiveModulo(-1, 5), 4);
    EXPECT_EQ(util::positiveModulo(7, 5), 2);
    EXPECT_EQ(util::positiveModulo(-10, 5), 0);
}

// A separator ends a piece rather than starting the next one, so "a,,b," has three pieces and ","
// has a single empty one.
TEST_F(SystemHelpers, Split) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", {"a", "", "b"}},
        {"", {}},
        {",", {""}},
        {"one", {"one"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> pieces;
        util::split(c.text, ',', pieces);
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
    // Pieces are appended to the output vector, so a caller that reuses one must clear it first.
    std::vector<std::string> kept = {"x"};
    util::split("y", ',', kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"x", "y"}));
}

// Success means the directory exists afterwards, whether or not this call made it.
TEST_F(SystemHelpers, CreateDirectories) {
    EXPECT_TRUE(util::createDirectories(path("a")));
    EXPECT_TRUE(util::createDirectories(path("a")));  // already there
    EXPECT_TRUE(util::createDirectories(path("a/b/c")));
    EXPECT_TRUE(util::isDirectory(path("a/b/c")));
    EXPECT_TRUE(util::createDirectories(path("d/e/")));
    EXPECT_TRUE(util::isDirectory(path("d/e")));
    writeFile("file", "content");
    // A regular file in the way is a failure, both as the target and as a parent of it.
    EXPECT_FALSE(util::createDirectories(path("file")));
    EXPECT_FALSE(util::createDirectories(path("file/sub")));
    EXPECT_FALSE(util::isDirectory(path("file")));
}

TEST_F(SystemHelpers, FilesAndParentLookup) {
    fs::create_directories(root / "rec/run1");
    writeFile("rec/calibration.json", "{\"a\": 1}");
    EXPECT_EQ(util::readFileToString(path("rec/calibration.json")), "{\"a\": 1}");
    // A missing file reads as the empty string, just as an empty file would; canOpenFile tells the
    // two apart.
    EXPECT_EQ(util::readFileToString(path("missing")), "");
    EXPECT_TRUE(util::canOpenFile(path("rec/calibration.json")));
    EXPECT_FALSE(util::canOpenFile(path("rec/missing.json")));

    const std::string wanted = path("rec/run1/calibration.json");
    // The number is how many levels the search may climb: 1 reaches rec from rec/run1, while 0
    // looks only at the given path.
    EXPECT_EQ(util::findFileInParentDirectories(wanted, 1), path("rec/calibration.json"));
    EXPECT_EQ(util::findFileInParentDirectories(wanted, 0), "");
    EXPECT_EQ(util::findFileInParentDirectories(path("rec/run1/other.json"), 3), "");
    writeFile("rec/run1/calibration.json", "near");
    // The nearest file wins, so the copy in rec is now hidden.
    EXPECT_EQ(util::findFileInParentDirectories(wanted, 1), wanted);
}

TEST_F(SystemHelpers, PathsInsideAFolderAreCheckedWithLinksResolved) {
    fs::create_directories(root / "rec/lidar");
    fs::create_directories(root / "rec2");
    fs::create_directories(root / "outside");
    writeFile("outside/secret.bin", "x");
    writeFile("rec/lidar/scan.bin", "x");
    fs::create_directory_symlink(root / "outside", root / "rec/escape");
    fs::create_symlink(root / "outside/secret.bin", root / "rec/link.bin");
    fs::create_symlink(root / "rec/lidar/scan.bin", root / "rec/inner.bin");
    // The name rec2 begins with rec, so comparing the resolved paths as plain text prefixes would
    // wrongly accept this link.
    fs::create_directory_symlink(root / "rec2", root / "rec/sibling");
    const std::string folder = path("rec");
    struct Case {
        const char *relative;
        bool inside;
    };
    // The target need not exist: missing/later.bin is accepted, but escape/missing.bin is refused
    // because its existing parent link already leads out.
    for (const Case &c : {Case{"lidar/scan.bin", true}, Case{"inner.bin", true},
                          Case{"missing/later.bin", true}, Case{"escape/secret.bin", false},
                          Case{"link.bin", false}, Case{"escape/missing.bin", false},
                          Case{"sibling/x.bin", false}, Case{"../outside/secret.bin", false},
                          Case{"/etc/passwd", false}}) {
        EXPECT_EQ(util::isPathInsideFolder(folder, c.relative), c.inside) << c.relative;
    }
    EXPECT_TRUE(util::isPathInsideFolder(folder + "/", "lidar/scan.bin"));
}

TEST_F(SystemHelpers, CpuAffinityIsValidatedBeforePinning) {
    EXPECT_TRUE(util::parseCpuAffinity("").empty());
    EXPECT_NO_THROW(util::setCpuAffinity(std::string()));
    EXPECT_EQ(util::parseCpuAffinity("0"), (std::vector<int>{0}));
    EXPECT_EQ(util::parseCpuAffinity(" 0 "), (std::vector<int>{0}));
    // CPU numbers start at 0, so the configured count is the first one out of range: with 8 CPUs,
    // "8" must be refused.
    const std::string tooLarge = std::to_string(get_nprocs_conf());
    // "1.5" and "0x1" start with a valid digit; a parser that stops at the first odd character
    // would take them as 1 and 0.
    for (const std::string &bad : {std::string("a"), std::string("0,,1"), std::string("1.5"),
                                   std::string("-1"), std::string("0x1"), tooLarge}) {
        EXPECT_THROW(util::parseCpuAffinity(bad), std::invalid_argument) << bad;
    }

    // Pinning runs inside the thread and takes effect there.
    cpu_set_t allowed;
    // The process may be confined to some of the CPUs, so CPU 0 cannot be assumed; the lowest
    // permitted one is used.
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    // Parsing stays outside the worker because an exception leaving a std::thread's function ends
    // the whole process.
    const std::vector<int> cpus = util::parseCpuAffinity(std::to_string(cpu));
    int pinnedCount = -1;
    bool pinnedToCpu = false;
    std::thread worker([&] {
        util::setCpuAffinity(cpus);
        cpu_set_t set;
        pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
        pinnedCount = CPU_COUNT(&set);
        pinnedToCpu = CPU_ISSET(cpu, &set);
    });
    // The join orders the worker's writes before the reads below, so the plain captured variables
    // need no lock.
    worker.join();
    EXPECT_EQ(pinnedCount, 1);
    EXPECT_TRUE(pinnedToCpu);
}

// Linux limits a thread name to 16 bytes with the terminator and rejects longer ones outright, so
// the helper has to shorten them itself: "mapperOutputThreadName" has 22 characters and keeps the
// first 15.
TEST_F(SystemHelpers, ThreadNameIsCutTo15Characters) {
    std::string shortName, longName;
    std::thread worker([&] {
        char buffer[32] = {};
        util::setThreadName("vio");
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        shortName = buffer;
        util::setThreadName("mapperOutputThreadName");
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        longName = buffer;
    });
    worker.join();
    EXPECT_EQ(shortName, "vio");
    EXPECT_EQ(longName, "mapperOutputThr");
}

} // namespace
