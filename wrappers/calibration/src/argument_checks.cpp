/*
 * Completes and checks the arguments before a run, writing the results back into the same Args.
 * validateArgs settles the paths, the cache folder and the visual-only mode of a video;
 * resolvePattern then turns either a pattern file or a pattern type with a size into the JSON text
 * in pattern_definition. validateArgs goes first because resolvePattern reads the visual_only flag
 * it may set. A missing dataset is reported by returning false, while contradictory or unusable
 * arguments throw.
 */
#include "tervalo/calibration/argument_checks.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tervalo/calibration/util.hpp"
#include "util/error.hpp"

namespace tervalo::calibration {
namespace {

using OrderedJson = nlohmann::ordered_json;

// A word of decimal digits naming a positive int; false for anything else.
bool parsePositiveInt(const std::string &word, int &value) {
    // strtol alone would accept leading spaces, a sign and trailing text, so "+6" and "6a" are
    // turned away here.
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const long parsed = std::strtol(word.c_str(), nullptr, 10);
    // errno catches values beyond long; where long is wider than int, 2147483648 still parses and
    // is stopped by the INT_MAX test. "0" fails the lower bound.
    if (errno != 0 || parsed < 1 || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

// The size as a stream prints a float by default (6 significant digits), as
// a JSON number with that same text where JSON allows.
bool sizeNumber(float size, OrderedJson &number) {
    // Infinity and NaN would print as words that the JSON parser below rejects with an exception.
    if (!std::isfinite(size)) return false;
    std::ostringstream text;
    text << size;
    // Going through text keeps the number as typed: 0.05f prints as 0.05, whereas widening it to
    // double would give 0.0500000007. A size of 1 becomes the JSON integer 1.
    number = OrderedJson::parse(text.str());
    return true;
}

} // namespace

bool validateArgs(Args &args) {
    if (!std::filesystem::exists(args.dataset_path)) {
        std::cerr << "No such folder: " << args.dataset_path << std::endl;
        return false;
    }
    const bool videoInput = isVideoFile(args.dataset_path);
    // A base calibration path that is already set wins over the flag. The path derived here is not
    // tested for existence.
    if (args.use_base_calibration && args.base_calibration_path.empty()) {
        if (videoInput) {
            util::throwReportedError("--use_base_calibration is not supported for video file input.");
        }
        args.base_calibration_path = joinPath(args.dataset_path, "calibration.json");
    }
    // A single video has no IMU data.
    if (videoInput) args.visual_only = true;

    // Leaving early keeps an empty folder empty; back() below needs at least one character.
    if (args.cache_folder.empty()) return true;
    // Cache file names are appended directly to the folder.
    if (args.cache_folder.back() != '/') args.cache_folder += '/';
    if (!std::filesystem::exists(args.cache_folder)) {
        // Creates the last level only; a missing parent folder ends in
        // std::filesystem::filesystem_error.
        std::filesystem::create_directory(args.cache_folder);
    }
    return true;
}

// Settles on exactly one source for the pattern. A size that is zero or negative counts as not
// given, so with no pattern file either it leads to the fallback or the error.
void resolvePattern(Args &args, bool singleCamera, bool hasImu) {
    // With several cameras the distances between them scale with the target's size, so an assumed
    // size is accepted for a single camera only, and only when no IMU data takes part.
    const bool fallbackAllowed = singleCamera && (!hasImu || args.visual_only);
    if (args.tag_size > 0) {
        if (!args.calib_pattern_path.empty()) {
            util::throwReportedError(
                "Both --tag_size and --calib_pattern_path provided. Please provide only one.");
        }
    } else if (args.calib_pattern_path.empty()) {
        if (!fallbackAllowed) {
            util::throwReportedError("No calibration pattern provided. Please provide --tag_size.");
        }
        // Camera-only intrinsics do not depend on the target's scale.
        args.tag_size = 0.05f;
        // Also covers the case where the fallback was allowed by missing IMU data rather than by
        // the flag.
        args.visual_only = true;
    }
    if (args.visual_only) {
        std::printf("Enabling visual-only calibration mode.\n");
        std::fflush(stdout);
    }

    // The file's text is taken as it stands, without parsing it here, and pattern_type is then not
    // used.
    if (!args.calib_pattern_path.empty()) {
        if (!readTextFile(args.calib_pattern_path, args.pattern_definition)) {
            util::throwReportedError("Could not read calibration pattern file: %s",
                                     args.calib_pattern_path.c_str());
        }
        return;
    }
    args.pattern_definition = patternDefinitionJson(args.pattern_type, args.tag_size);
    if (args.pattern_definition.empty()) {
        util::throwReportedError("Invalid pattern definition: %s, %f", args.pattern_type.c_str(),
                                 static_cast<double>(args.tag_size));
    }
}

// Builds the definition from text such as "aprilgrid-6x4": kind aprilgrid, 6 columns, 4 rows. An
// empty result means the text or the size was unusable, and the caller reports it.
std::string patternDefinitionJson(const std::string &patternType, float tagSize) {
    const std::size_t dash = patternType.find('-');
    const std::string kind = patternType.substr(0, dash);
    if (kind.empty() || dash == std::string::npos) return "";

    std::istringstream afterDash(patternType.substr(dash + 1));
    std::string grid;
    if (!(afterDash >> grid)) return "";
    // Turning each x into a space lets the stream split the grid: "6x4" becomes the words 6 and 4.
    // An upper-case "6X4" stays one word and is refused for lacking a row count.
    for (char &c : grid) {
        if (c == 'x') c = ' ';
    }
    std::istringstream gridWords(grid);
    std::string columnWord, rowWord;
    int columns = 0, rows = 0;
    if (!(gridWords >> columnWord >> rowWord)) return "";
    if (!parsePositiveInt(columnWord, columns) || !parsePositiveInt(rowWord, rows)) return "";

    OrderedJson size;
    if (!sizeNumber(tagSize, size)) return "";

    OrderedJson definition;
    if (kind == "aprilgrid") {
        definition["kind"] = "aprilgrid";
        definition["tagCols"] = columns;
        definition["tagRows"] = rows;
        definition["tagSize"] = size;
        definition["tagSpacing"] = 0.3;
    } else if (kind == "circlegrid") {
        definition["kind"] = "circlegrid";
        definition["cols"] = columns;
        definition["rows"] = rows;
        definition["pointDistanceMeters"] = size;
    } else if (kind == "checkerboard") {
        definition["kind"] = "checkerboard";
        definition["targetCols"] = columns;
        definition["targetRows"] = rows;
        // The squares have equal sides, so the one size fills both spacings.
        definition["rowSpacingMeters"] = size;
        definition["colSpacingMeters"] = size;
    } else {
        return "";
    }
    // The ordered JSON type writes the keys in the order they were assigned above.
    return definition.dump(2);
}

} // namespace tervalo::calibration
