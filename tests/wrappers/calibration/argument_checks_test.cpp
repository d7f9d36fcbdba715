/*
 * Checks how calibration arguments become a target definition and how an input path is accepted.
 * The definition tests compare the produced JSON text character by character, with an empty string
 * standing for a type or size that is refused. The resolve tests run a table of argument sets
 * through resolvePattern, which changes its Args in place and throws on a conflict or a missing
 * size. The last test calls validateArgs on real paths in a temporary folder and looks at the
 * returned flag, the changed fields and the folder it creates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "calib/calibration/calibration_pattern.hpp"
#include "tervalo/calibration/argument_checks.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

using tervalo::calibration::Args;
using tervalo::calibration::patternDefinitionJson;
using tervalo::calibration::resolvePattern;
using tervalo::calibration::validateArgs;

TEST(CalibArgs, PatternDefinitionTextExactly) {
    EXPECT_EQ(patternDefinitionJson("aprilgrid-6x6", 0.0175f),
              "{\n"
              "  \"kind\": \"aprilgrid\",\n"
              "  \"tagCols\": 6,\n"
              "  \"tagRows\": 6,\n"
              "  \"tagSize\": 0.0175,\n"
              "  \"tagSpacing\": 0.3\n"
              "}");
    EXPECT_EQ(patternDefinitionJson("checkerboard-9x6", 0.03f),
              "{\n"
              "  \"kind\": \"checkerboard\",\n"
              "  \"targetCols\": 9,\n"
              "  \"targetRows\": 6,\n"
              "  \"rowSpacingMeters\": 0.03,\n"
              "  \"colSpacingMeters\": 0.03\n"
              "}");
    EXPECT_EQ(patternDefinitionJson("circlegrid-4x11", 0.02f),
              "{\n"
              "  \"kind\": \"circlegrid\",\n"
              "  \"cols\": 4,\n"
              "  \"rows\": 11,\n"
              "  \"pointDistanceMeters\": 0.02\n"
              "}");
    // Sizes print as a float with six significant digits; extra grid words are ignored.
    EXPECT_NE(patternDefinitionJson("aprilgrid-3x2x9", -1.0f).find("\"tagSize\": -1,"), std::string::npos);
    EXPECT_NE(patternDefinitionJson("aprilgrid-3x2", 0.123456789f).find("\"tagSize\": 0.123457,"),
              std::string::npos);
    // Every text is a definition the target reader accepts.
    EXPECT_EQ(calib::CalibrationPattern(patternDefinitionJson("aprilgrid-3x2", 0.05f)).corner_points.size(), 24u);
}

// Refusal is an empty string, not an exception, so a caller has to test for it. The list covers a
// missing or incomplete grid, wrong case, zero and negative counts, text that would break out of
// the JSON, and 99999999999, which does not fit in a 32-bit integer.
TEST(CalibArgs, PatternTypesNotRecognised) {
    for (const char *type : {"aprilgrid", "aprilgrid-6", "Aprilgrid-6x6", "aprilgrid-6X6", "",
                             "-6x6", "dots-6x6", "aprilgrid-0x6", "aprilgrid-6x-1",
                             "aprilgrid-6x{}", "aprilgrid-1x\"],\"kind\":\"custom",
                             "aprilgrid-99999999999x2"}) {
        EXPECT_EQ(patternDefinitionJson(type, 0.05f), "") << type;
    }
    // JSON has no number for infinity, so the size is refused even though the type is valid. A
    // negative size such as -1 does get printed.
    EXPECT_EQ(patternDefinitionJson("aprilgrid-6x6", std::numeric_limits<float>::infinity()), "");
}

// One row holds the inputs of resolvePattern and what must come out. In a row with an error the
// two result fields are not read, so they hold 0 and false as fillers.
struct ResolveCase {
    const char *name;
    float tagSize;
    bool patternFile;
    bool visualOnly;
    bool singleCamera;
    bool hasImu;
    // Empty when it succeeds.
    std::string error;
    // Compared exactly. The row with only a file expects -1, because the tag size is left alone
    // when a file defines the target; 0.05 is the size filled in for a single visual-only camera.
    float resultSize;
    bool resultVisualOnly;
};

// Sizes of -1, 0 and NaN all count as not given. Without a size or a file, only one camera that
// runs visual-only gets the default 0.05; two cameras fail even when visual-only.
TEST(CalibArgs, ResolvePatternTable) {
    const std::string noPattern = "Tervalo No calibration pattern provided. Please provide --tag_size.";
    const ResolveCase cases[] = {
        {"size given", 0.03f, false, false, false, true, "", 0.03f, false},
        {"size and file", 0.03f, true, false, true, false,
         "Tervalo Both --tag_size and --calib_pattern_path provided. Please provide only one.", 0, false},
        {"file only", -1.0f, true, false, false, true, "", -1.0f, false},
        {"one camera without IMU", -1.0f, false, false, true, false, "", 0.05f, true},
        {"one camera with IMU", -1.0f, false, false, true, true, noPattern, 0, false},
        {"one camera with IMU, visual-only", 0.0f, false, true, true, true, "", 0.05f, true},
        {"two cameras, visual-only", -1.0f, false, true, false, false, noPattern, 0, false},
        {"not a number", std::nanf(""), false, false, false, true, noPattern, 0, false},
    };
    test::TemporaryDirectory directory;
    const std::string patternFile = (directory.path() / "target.json").string();
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before resolvePattern reads it.
        std::ofstream(patternFile) << "{\"kind\": \"checkerboard\", \"targetCols\": 4, \"targetRows\": 3, "
                                      "\"rowSpacingMeters\": 0.02, \"colSpacingMeters\": 0.02}";
    }
    for (const ResolveCase &c : cases) {
        Args args;
        args.tag_size = c.tagSize;
        args.visual_only = c.visualOnly;
        if (c.patternFile) args.calib_pattern_path = patternFile;
        // GoogleTest allows one stdout capture at a time, so it has to end before the next row
        // starts one. exceptionText catches the throw, so the capture also ends in failing rows.
        testing::internal::CaptureStdout();
        const std::string error = test::exceptionText<std::runtime_error>(
            [&] { resolvePattern(args, c.singleCamera, c.hasImu); });
        const std::string out = testing::internal::GetCapturedStdout();
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.name;
            continue;
        }
        EXPECT_EQ(error, "<no exception>") << c.name;
        EXPECT_EQ(args.tag_size, c.resultSize) << c.name;
        EXPECT_EQ(args.visual_only, c.resultVisualOnly) << c.name;
        // The message is expected whenever the result is visual-only, also in the row where the
        // caller had already asked for it.
        EXPECT_EQ(out, c.resultVisualOnly ? "Enabling visual-only calibration mode.\n" : "") << c.name;
        if (c.patternFile) {
            // Four columns can come only from the file written above; the default grid has no
            // targetCols at all.
            EXPECT_EQ(nlohmann::json::parse(args.pattern_definition)["targetCols"], 4) << c.name;
        } else {
            EXPECT_EQ(args.pattern_definition, patternDefinitionJson("aprilgrid-6x6", c.resultSize)) << c.name;
        }
    }
}

TEST(CalibArgs, ResolvePatternErrors) {
    Args args;
    args.calib_pattern_path = "/nonexistent/target.json";
    // One camera without an IMU would qualify for the default grid, but a path that was given and
    // cannot be read is an error and does not fall back to it.
    EXPECT_EQ(test::exceptionText([&] { resolvePattern(args, true, false); }),
              "Tervalo Could not read calibration pattern file: /nonexistent/target.json");
    Args bad;
    bad.tag_size = 0.02f;
    bad.pattern_type = "Aprilgrid-6x6";
    // The size appears here with six decimals, 0.020000, unlike in the JSON, where the same value
    // would print as 0.02.
    EXPECT_EQ(test::exceptionText([&] { resolvePattern(bad, false, true); }),
              "Tervalo Invalid pattern definition: Aprilgrid-6x6, 0.020000");
}

TEST(CalibArgs, ValidateArgs) {
    test::TemporaryDirectory directory;
    const std::filesystem::path root = directory.path();
    std::filesystem::create_directory(root / "recording");
    { std::ofstream(root / "clip.mp4") << "x"; }
    { std::ofstream(root / "clip.MP4") << "x"; }

    Args missing;
    missing.dataset_path = (root / "nothing").string();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(validateArgs(missing));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No such folder: " + missing.dataset_path + "\n");

    // A recording folder: the base calibration defaults to its calibration.json.
    Args folder;
    // The trailing slash must not end up doubled in the derived calibration path. No
    // calibration.json exists in this folder, so the path is filled in without a check that the
    // file is there.
    folder.dataset_path = (root / "recording").string() + "/";
    folder.use_base_calibration = true;
    folder.cache_folder = (root / "cache").string();
    EXPECT_TRUE(validateArgs(folder));
    EXPECT_EQ(folder.base_calibration_path, (root / "recording" / "calibration.json").string());
    EXPECT_FALSE(folder.visual_only);
    EXPECT_EQ(folder.cache_folder, (root / "cache").string() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(root / "cache"));
    // A second call on the same arguments must change nothing: the cache folder that now exists is
    // accepted and no second slash is appended.
    EXPECT_TRUE(validateArgs(folder));
    EXPECT_EQ(folder.cache_folder, (root / "cache").string() + "/");

    // A video is visual-only and has no base calibration of its own.
    Args video;
    video.dataset_path = (root / "clip.mp4").string();
    EXPECT_TRUE(validateArgs(video));
    EXPECT_TRUE(video.visual_only);
    video.use_base_calibration = true;
    EXPECT_EQ(test::exceptionText([&] { validateArgs(video); }),
              "Tervalo --use_base_calibration is not supported for video file input.");
    Args upperCase;
    // The video ending is matched with its case, so this existing file passes but does not switch
    // on visual-only mode.
    upperCase.dataset_path = (root / "clip.MP4").string();
    EXPECT_TRUE(validateArgs(upperCase));
    EXPECT_FALSE(upperCase.visual_only);

    Args noParent;
    noParent.dataset_path = (root / "recording").string();
    // Only the last folder of the cache path is created. Its parent "no" does not exist, so the
    // file system error reaches the caller.
    noParent.cache_folder = (root / "no" / "cache").string();
    EXPECT_THROW(validateArgs(noParent), std::filesystem::filesystem_error);
}

} // namespace
