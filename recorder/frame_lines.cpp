/*
 * Builds the JSON object of one frames line for each kind of recording and writes the descriptor
 * files that frame set lines refer to. A public builder takes a line from startLine, adds camera
 * entries and hands it to finishLine, which moves the line number on. Two counters live across
 * calls: the line number, and a count per camera that stereoFrame, stereoDepth and
 * unalignedStereoDepth advance. Building a line therefore changes state, so calls must come one at
 * a time, in the order in which the lines are to be written.
 */
#include "recorder/frame_lines.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "recorder/color_format.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"

namespace recorder {

using nlohmann::json;
using tervalo::ColorFormat;

// Copies field by field instead of the whole record, so that padding in the struct cannot reach
// the file. The offsets are 0, 64, 68, 72, 76 and 77, which adds up to the 78 bytes of a record;
// three records append 234 bytes. The floats keep the byte order of the machine.
void packFreakDescriptors(const tervalo::FreakDescriptorList &list, std::vector<std::uint8_t> &out) {
    out.reserve(out.size() + list.count * DESCRIPTOR_RECORD_BYTES);
    for (std::size_t i = 0; i < list.count; ++i) {
        const tervalo::FreakDescriptorRecord &record = list.records[i];
        std::uint8_t packed[DESCRIPTOR_RECORD_BYTES];
        std::memcpy(packed, record.descriptor.data(), 64);
        std::memcpy(packed + 64, &record.x, 4);
        std::memcpy(packed + 68, &record.y, 4);
        std::memcpy(packed + 72, &record.attribute, 4);
        // Larger values lose their upper bits: a marker of 300 is stored as 44.
        packed[76] = static_cast<std::uint8_t>(record.marker & 0xff);
        packed[77] = static_cast<std::uint8_t>(record.scale & 0xff);
        out.insert(out.end(), packed, packed + DESCRIPTOR_RECORD_BYTES);
    }
}

namespace {

// Entries take the format name from here and not straight from colorFormatToString, so that each
// one passes through writtenColorFormat.
std::string formatName(ColorFormat format) { return colorFormatToString(writtenColorFormat(format)); }

// JSON numbers are doubles, so a float coordinate is written with the digits of its widened value:
// 0.1f appears as 0.10000000149011612.
json featureItem(std::int32_t id, float x, float y) {
    return {{"id", id}, {"point", json::array({static_cast<double>(x), static_cast<double>(y)})}};
}

// Starts from an explicit array, because a default json value without elements would be dumped as
// null instead of [].
json monoFeatureList(const std::vector<tervalo::MonocularFeature> &features) {
    json list = json::array();
    for (const tervalo::MonocularFeature &f : features) list.push_back(featureItem(f.id, f.x, f.y));
    return list;
}

json intrinsicsObject(const Intrinsics &intrinsics) {
    return {{"focalLengthX", intrinsics.focalLengthX},
            {"focalLengthY", intrinsics.focalLengthY},
            {"principalPointX", intrinsics.principalPointX},
            {"principalPointY", intrinsics.principalPointY}};
}

// One camera entry of the mono and stereo kinds and of the colour cameras of
// the depth kinds.
json cameraEntry(int cameraIndex, int width, int height, const std::optional<Intrinsics> &intrinsics,
                 ColorFormat format, bool withFeatures,
                 const std::vector<tervalo::MonocularFeature> *monoFeatures,
                 const std::vector<tervalo::StereoFeature> *stereoFeatures) {
    json entry = {{"cameraInd", cameraIndex}};
    // A size of 0 means unknown and leaves the key out.
    if (width > 0) entry["width"] = width;
    if (height > 0) entry["height"] = height;
    // NONE stands for an image that was not recorded; callers pass it in place of the real format,
    // so an entry has either a format or the missing mark.
    if (format != ColorFormat::NONE) {
        entry["colorFormat"] = formatName(format);
    } else {
        entry["missingBitmap"] = true;
    }
    if (withFeatures) {
        json list = monoFeatures ? monoFeatureList(*monoFeatures) : json::array();
        if (stereoFeatures) {
            for (const tervalo::StereoFeature &f : *stereoFeatures) {
                // A stereo feature holds both image positions under one id. Camera 0 gets x1, y1
                // and the other camera x2, y2, so the two lists can be matched by id.
                list.push_back(cameraIndex == 0 ? featureItem(f.id, f.x1, f.y1)
                                                : featureItem(f.id, f.x2, f.y2));
            }
        }
        entry["features"] = list;
    }
    // Intrinsics left at zero count as absent. One positive x value is enough: focal length 0 with
    // principal point 320 is still written.
    if (intrinsics && (intrinsics->focalLengthX > 0 || intrinsics->principalPointX > 0)) {
        entry["cameraParameters"] = intrinsicsObject(*intrinsics);
    }
    return entry;
}

} // namespace

FrameLines::FrameLines(std::string folder) : folder(std::move(folder)) {}

// Only reads the line number; it stays the same until finishLine.
json FrameLines::startLine(double t) {
    return {{"frames", json::array()}, {"number", number}, {"time", t}};
}

// The number moves on only after the line is filled, because depthEntry and the descriptor file
// names read it while the line is being built. A line that throws midway does not get here, and
// its number goes to the next line.
json FrameLines::finishLine(json line) {
    ++number;
    return line;
}

// Returns 0 for the first call with a camera, then 1, 2 and so on. It counts entries, whether or
// not their image was recorded.
int FrameLines::advanceCamera(int cameraIndex) {
    auto found = framesPerCamera.find(cameraIndex);
    if (found == framesPerCamera.end()) {
        framesPerCamera[cameraIndex] = 0;
        return 0;
    }
    return ++found->second;
}

// The "number" here is the line number, not a count per camera as in the colour entries. An image
// that was not recorded keeps its format name and gets the missing mark in addition, unlike in
// cameraEntry.
json FrameLines::depthEntry(int cameraIndex, int width, int height, bool hasDepth,
                            ColorFormat depthFormat, bool recorded, double depthScale, bool aligned,
                            const std::vector<tervalo::MonocularFeature> *features) {
    json entry = {{"cameraInd", cameraIndex},
                  {"type", "depth"},
                  {"width", width},
                  {"height", height},
                  {"hasDepth", hasDepth},
                  {"colorFormat", hasDepth ? formatName(depthFormat) : std::string("none")},
                  {"depthScale", depthScale},
                  {"aligned", aligned},
                  {"features", features ? monoFeatureList(*features) : json::array()},
                  {"number", number}};
    if (!recorded) entry["missingBitmap"] = true;
    return entry;
}

// Uses camera 0 without advancing its count, so the entry has no number of its own.
json FrameLines::mono(double t, int width, int height, const std::optional<Intrinsics> &intrinsics,
                      ColorFormat format, bool withFeatures,
                      const std::vector<tervalo::MonocularFeature> &features) {
    json line = startLine(t);
    line["frames"].push_back(cameraEntry(0, width, height, intrinsics, format, withFeatures, &features, nullptr));
    return finishLine(std::move(line));
}

// Both entries are built from the same list, each taking its own side of every feature. With NONE
// as format they are marked as having no bitmap.
json FrameLines::stereoFeatures(double t, int width, int height,
                                const std::vector<tervalo::StereoFeature> &features) {
    json line = startLine(t);
    for (int camera = 0; camera < 2; ++camera) {
        line["frames"].push_back(
            cameraEntry(camera, width, height, std::nullopt, ColorFormat::NONE, true, nullptr, &features));
    }
    return finishLine(std::move(line));
}

json FrameLines::stereoFrame(double t, int width, int height,
                             const std::optional<Intrinsics> &firstIntrinsics,
                             const std::optional<Intrinsics> &secondIntrinsics,
                             ColorFormat firstFormat, ColorFormat secondFormat) {
    json line = startLine(t);
    const std::optional<Intrinsics> *intrinsics[2] = {&firstIntrinsics, &secondIntrinsics};
    ColorFormat formats[2] = {firstFormat, secondFormat};
    for (int camera = 0; camera < 2; ++camera) {
        // Counted even when the image is missing, so both cameras stay in step.
        int count = advanceCamera(camera);
        json entry = cameraEntry(camera, width, height, *intrinsics[camera], formats[camera], false,
                                 nullptr, nullptr);
        entry["number"] = count;
        line["frames"].push_back(std::move(entry));
    }
    return finishLine(std::move(line));
}

json FrameLines::stereoDepth(double t, int width, int height,
                             const std::vector<tervalo::MonocularFeature> &features, bool hasDepth,
                             ColorFormat depthFormat, ColorFormat colorFormat, double depthScale,
                             int depthCamera, int firstColorCamera, int secondColorCamera,
                             const std::array<bool, 3> &recorded) {
    json line = startLine(t);
    line["frames"].push_back(depthEntry(depthCamera, width, height, hasDepth, depthFormat, recorded[0],
                                        depthScale, true, &features));
    // Without a colour format the line holds the depth entry alone and the colour counts do not
    // move.
    if (colorFormat != ColorFormat::NONE) {
        int cameras[2] = {firstColorCamera, secondColorCamera};
        for (int i = 0; i < 2; ++i) {
            int count = advanceCamera(cameras[i]);
            // Index 0 of recorded is the depth image, hence i + 1. With {true, false, true} and
            // cameras 0, 1, 2, camera 1 gets the missing mark and camera 2 its format, and both
            // get a number.
            json entry = cameraEntry(cameras[i], width, height, std::nullopt,
                                     recorded[i + 1] ? colorFormat : ColorFormat::NONE, false, nullptr,
                                     nullptr);
            entry["number"] = count;
            line["frames"].push_back(std::move(entry));
        }
    }
    return finishLine(std::move(line));
}

json FrameLines::unalignedStereoDepth(double t, int width, int height,
                                      const std::vector<tervalo::MonocularFeature> &features,
                                      int depthWidth, int depthHeight, bool hasDepth,
                                      ColorFormat depthFormat, double depthScale,
                                      ColorFormat colorFormat, bool depthRecorded, bool colorRecorded) {
    json line = startLine(t);
    // Width and height describe the colour image; the size of the depth map follows in keys of its
    // own, since the two may differ here.
    json depth = depthEntry(0, width, height, hasDepth, depthFormat, depthRecorded, depthScale, false,
                            &features);
    depth["depthWidth"] = depthWidth;
    depth["depthHeight"] = depthHeight;
    line["frames"].push_back(std::move(depth));
    if (colorFormat != ColorFormat::NONE) {
        int count = advanceCamera(1);
        json entry = cameraEntry(1, width, height, std::nullopt,
                                 colorRecorded ? colorFormat : ColorFormat::NONE, false, nullptr, nullptr);
        entry["number"] = count;
        line["frames"].push_back(std::move(entry));
    }
    return finishLine(std::move(line));
}

// Colour is camera 0 and depth camera 1, the reverse of the other depth kinds. The colour entry is
// built here and not by cameraEntry, because it names its format even when the image was not
// recorded.
json FrameLines::rgbd(bool aligned, double t, int colorWidth, int colorHeight, int depthWidth,
                      int depthHeight, ColorFormat colorFormat, ColorFormat depthFormat,
                      double depthScale, bool colorRecorded, bool depthRecorded) {
    json line = startLine(t);
    json color = {{"cameraInd", 0},
                  {"width", colorWidth},
                  {"height", colorHeight},
                  {"colorFormat", formatName(colorFormat)}};
    if (!colorRecorded) color["missingBitmap"] = true;
    line["frames"].push_back(std::move(color));
    json depth = depthEntry(1, depthWidth, depthHeight, true, depthFormat, depthRecorded, depthScale,
                            aligned, nullptr);
    line["frames"].push_back(std::move(depth));
    return finishLine(std::move(line));
}

json FrameLines::frameSet(double t, const std::vector<FrameSetEntryRecord> &entries) {
    json line = startLine(t);
    // The mark is written for all entries or for none: with recorded {true, false} the entries get
    // false and true, and with everything recorded the key is absent.
    bool anyMissing = false;
    for (const FrameSetEntryRecord &entry : entries) anyMissing = anyMissing || !entry.recorded;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FrameSetEntryRecord &frame = entries[i];
        json entry = {{"cameraInd", static_cast<int>(i)}, {"width", frame.width}, {"height", frame.height}};
        if (frame.hasDepth) entry["hasDepth"] = true;
        // Readers take a depth map from "depthScale": a depth frame keeps it even at 1.0.
        if (frame.depthScale != 1.0f || frame.hasDepth) {
            entry["depthScale"] = static_cast<double>(frame.depthScale);
        }
        if (anyMissing) entry["missingBitmap"] = !frame.recorded;
        if (frame.exposureTimeSeconds > 0) {
            entry["exposureTimeSeconds"] = static_cast<double>(frame.exposureTimeSeconds);
        }
        if (frame.gain > 0) entry["gain"] = static_cast<double>(frame.gain);
        if (!frame.features.empty()) entry["features"] = monoFeatureList(frame.features);
        if (!frame.descriptors.empty()) {
            char fileName[32];
            std::snprintf(fileName, sizeof(fileName), "%08zu.bin", static_cast<std::size_t>(number));
            std::string directory = "freak" + std::to_string(i + 1);
            entry["descriptorPath"] = directory + "/" + fileName;
            std::string directoryPath = folder + "/" + directory;
            // Made on first need, so a camera without descriptors gets no folder.
            if (!util::isDirectory(directoryPath)) util::createDirectories(directoryPath);
            std::ofstream file(directoryPath + "/" + fileName, std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char *>(frame.descriptors.data()),
                       static_cast<std::streamsize>(frame.descriptors.size()));
        }
        line["frames"].push_back(std::move(entry));
    }
    return finishLine(std::move(line));
}

} // namespace recorder
