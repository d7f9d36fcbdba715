#ifndef TERVALO_RECORDER_FRAME_LINES_HPP
#define TERVALO_RECORDER_FRAME_LINES_HPP

// The "frames" lines of data.jsonl and the FREAK descriptor files of frame
// sets. FrameLines numbers the lines (consecutive from 0) and counts frames
// per camera for the stereo and depth kinds. Owned by the recorder and used
// only on its writer thread. Every entry is built from a fresh object, so no
// key of one entry appears in another.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder/recorder.hpp"
#include "tervalo/bitmap.hpp"
#include "tervalo/inputs.hpp"

namespace recorder {

// Bytes of one descriptor record in a descriptor file.
constexpr std::size_t DESCRIPTOR_RECORD_BYTES = 78;

// Appends the records in the file layout: 64 descriptor bytes, x, y and the
// attribute as float32, then the lowest byte of the marker and of the scale.
void packFreakDescriptors(const tervalo::FreakDescriptorList &list, std::vector<std::uint8_t> &out);

// What the writer thread needs of one frame of a frame set.
struct FrameSetEntryRecord {
    int width = 0;
    int height = 0;
    bool hasDepth = false;
    float depthScale = 1.0f;
    float exposureTimeSeconds = 0;
    float gain = 0;
    bool recorded = false;
    std::vector<tervalo::MonocularFeature> features;
    std::vector<std::uint8_t> descriptors;  // packed records; empty: no file
};

class FrameLines {
public:
    explicit FrameLines(std::string folder);

    // Mono lines. format: the image's format when it was recorded, else NONE.
    // With features set, "features" is written (an empty list as []).
    nlohmann::json mono(double t, int width, int height, const std::optional<Intrinsics> &intrinsics,
                        tervalo::ColorFormat format, bool withFeatures,
                        const std::vector<tervalo::MonocularFeature> &features);
    nlohmann::json stereoFeatures(double t, int width, int height,
                                  const std::vector<tervalo::StereoFeature> &features);
    // formats: per camera, the format when recorded, else NONE.
    nlohmann::json stereoFrame(double t, int width, int height,
                               const std::optional<Intrinsics> &firstIntrinsics,
                               const std::optional<Intrinsics> &secondIntrinsics,
                               tervalo::ColorFormat firstFormat, tervalo::ColorFormat secondFormat);
    // recorded: depth, first colour, second colour.
    nlohmann::json stereoDepth(double t, int width, int height,
                               const std::vector<tervalo::MonocularFeature> &features, bool hasDepth,
                               tervalo::ColorFormat depthFormat, tervalo::ColorFormat colorFormat,
                               double depthScale, int depthCamera, int firstColorCamera,
                               int secondColorCamera, const std::array<bool, 3> &recorded);
    nlohmann::json unalignedStereoDepth(double t, int width, int height,
                                        const std::vector<tervalo::MonocularFeature> &features,
                                        int depthWidth, int depthHeight, bool hasDepth,
                                        tervalo::ColorFormat depthFormat, double depthScale,
                                        tervalo::ColorFormat colorFormat, bool depthRecorded,
                                        bool colorRecorded);
    nlohmann::json rgbd(bool aligned, double t, int colorWidth, int colorHeight, int depthWidth,
                        int depthHeight, tervalo::ColorFormat colorFormat,
                        tervalo::ColorFormat depthFormat, double depthScale, bool colorRecorded,
                        bool depthRecorded);
    // Writes the descriptor files of the entries that have descriptors.
    nlohmann::json frameSet(double t, const std::vector<FrameSetEntryRecord> &entries);

private:
    nlohmann::json startLine(double t);
    nlohmann::json finishLine(nlohmann::json line);
    int advanceCamera(int cameraIndex);
    nlohmann::json depthEntry(int cameraIndex, int width, int height, bool hasDepth,
                              tervalo::ColorFormat depthFormat, bool recorded, double depthScale,
                              bool aligned, const std::vector<tervalo::MonocularFeature> *features);

    const std::string folder;
    std::int32_t number = 0;
    std::map<int, int> framesPerCamera;
};

} // namespace recorder

#endif
