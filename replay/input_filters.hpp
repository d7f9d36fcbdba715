#ifndef TERVALO_REPLAY_INPUT_FILTERS_HPP
#define TERVALO_REPLAY_INPUT_FILTERS_HPP

// The replay's input filters and the order in which the replay chains them
// over its reader. Each filter wraps the element built before it (owned
// jointly with the replay) and transforms the lines it reads from it; a
// filter returns false only when its source does or when it ends the data
// itself. Filters hold no locks: the chain is read by one thread at a time,
// and a filter's settings (`parameters`) must outlive it.

#include <memory>
#include <string>
#include <vector>

#include "replay/input_filter.hpp"

struct CommandLineParameters;

#include "replay/replay_notes.hpp"

namespace odometry {

struct Parameters;
struct ReplayVideoSetup;

// The two filters that a running replay switches on and off. Both start off;
// `toggle` flips the switch and returns its new state.
class InputFilterGnssPause : public InputFilter {
public:
    virtual bool toggle() = 0;
};

class InputFilterSimulatedOcclusion : public InputFilter {
public:
    virtual bool toggle() = 0;
};

// Puts each replayed camera's video frame of a frames line into the line's
// bitmaps, scales the intrinsics of resized videos, turns rotated images and
// drops the frames of lines whose images cannot be used. `cameraList` is the
// replay's list of cameras with video (owned by the replay, which outlives the
// filter); when it is empty the filter fills it from the first frames line
// and only sets frame sizes; a frame that names an image then fails the read.
// Declared sizes that differ from the decoded images warn once per camera and
// are replaced by the decoded sizes. `notes` (may be null) learns where a
// camera's video ended.
std::unique_ptr<InputFilter> createFilterReadImages(std::shared_ptr<InputFilter> source,
                                                    std::vector<int> *cameraList,
                                                    std::unique_ptr<ReplayVideoSetup> setup,
                                                    const Parameters &parameters,
                                                    std::shared_ptr<ReplayNotes> notes = nullptr);

// Playback window, repetition and recording-based initialisation.

// Ends the data at the first frames line `seconds` or more after the first
// frames line (a first time of exactly 0 counts as not yet seen).
std::unique_ptr<InputFilter> createFilterRunUntil(std::shared_ptr<InputFilter> source,
                                                  double seconds);
// Clears every line until the first frames line `seconds` or more after the
// first frames line, which passes with everything after it.
std::unique_ptr<InputFilter> createFilterSkipUntil(std::shared_ptr<InputFilter> source,
                                                   double seconds);
// Ends the data at frames line `count` + 1.
std::unique_ptr<InputFilter> createFilterMaxFrames(std::shared_ptr<InputFilter> source,
                                                   int count);
// Plays the data `plays` times (0 or less: endlessly), restarting `source`
// (the reader) at its end. Every later play continues 0.1 ms after the last
// time played, with every time a line carries moved alike, and renumbers the
// feature identifiers above those played. Trigger tags are dropped.
std::unique_ptr<InputFilter> createFilterRepeatInput(std::shared_ptr<InputFilter> source,
                                                     int plays);

struct RecordingInitTiming {
    double seconds = 0.0;
    bool useVelocity = true;
    bool useOrientation = true;
};
// Clears all data for `seconds` after the first initialisation pose, then
// passes one initialisation pose (without velocity or orientation unless
// asked) and removes every later one.
std::unique_ptr<InputFilter> createFilterRecordingInitTiming(std::shared_ptr<InputFilter> source,
                                                             const RecordingInitTiming &timing);

// Sensor-kind pauses and time shifts, and the two run-time switches.

// `text` as for the pauseData setting: kind,start,end[,start,end...] groups
// separated by ':'; throws std::runtime_error for malformed groups and
// unknown kinds, the standard conversion errors for bad numbers.
std::unique_ptr<InputFilter> createFilterPauseData(std::shared_ptr<InputFilter> source,
                                                   const std::string &text,
                                                   const Parameters &parameters);
// `text` as for the shiftTime setting: kind,seconds groups separated by ':'.
std::unique_ptr<InputFilter> createFilterShiftTime(std::shared_ptr<InputFilter> source,
                                                   const std::string &text);
// When on, removes GNSS fixes, external poses and external velocities.
std::unique_ptr<InputFilterGnssPause> createInputFilterGnssPause(
    std::shared_ptr<InputFilter> source);
// When on, darkens every image by the occlusion brightness.
std::unique_ptr<InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(
    std::shared_ptr<InputFilter> source, const Parameters &parameters);

// Constant errors of absolute measurements. Malformed groups only warn.

// `text` as for the poseOffset tool option (gnss-pos, gnss-ori, gnss-heading
// groups separated by ':').
std::unique_ptr<InputFilter> createFilterPoseOffset(std::shared_ptr<InputFilter> source,
                                                    const std::string &text);
std::unique_ptr<InputFilter> createFilterHeadingOffset(std::shared_ptr<InputFilter> source,
                                                       float degrees);
// `text` as for the velocityOffset tool option: one value or three, each in
// m/s or, with '%', relative to the first external velocity.
std::unique_ptr<InputFilter> createFilterVelocityOffset(std::shared_ptr<InputFilter> source,
                                                        const std::string &text);

// Frame and IMU thinning, frame-number checks and image preparation.

// Keeps the frames of lines whose frame number is a multiple of `stride`.
std::unique_ptr<InputFilter> createFilterFrameSub(std::shared_ptr<InputFilter> source,
                                                  int stride);
// Keeps every `factor`-th accelerometer and every `factor`-th gyroscope sample.
std::unique_ptr<InputFilter> createFilterImuSub(std::shared_ptr<InputFilter> source, int factor);
// Warns about a first frame number above 1 and about gaps, repeats and
// reversals of the frame numbers; never changes a line.
std::unique_ptr<InputFilter> createFilterConsecutiveCheck(std::shared_ptr<InputFilter> source);
// Keeps the images of every `interval`-th frames line with images; the other
// lines keep their frame entries without images.
std::unique_ptr<InputFilter> createFilterKeyframeBitmaps(std::shared_ptr<InputFilter> source,
                                                         int interval);
// Temporal mode: camera 0's image moves towards the previous matched image by
// the intensityMatching strength. Stereo mode: camera 1's image is matched
// to camera 0's on lines with exactly two images. Matched images become grey.
std::unique_ptr<InputFilter> createFilterMatchIntensities(std::shared_ptr<InputFilter> source,
                                                          bool stereo,
                                                          const Parameters &parameters);
// ORB keypoints and descriptors of every camera image into the frame entries.
std::unique_ptr<InputFilter> createFilterOrbDetector(std::shared_ptr<InputFilter> source,
                                                     const Parameters &parameters);

// Builds the replay's chain over `reader`, filter by filter in their fixed
// order, for the settings and tool options of `parameters` (which must outlive
// the chain). Returns the outermost element. Throws for bad option texts and
// for options that ask for parts this build does not have.
std::shared_ptr<InputFilter> buildInputChain(std::shared_ptr<InputFilter> reader,
                                             const std::string &dataFolder,
                                             std::vector<int> *videoCameras,
                                             std::unique_ptr<ReplayVideoSetup> setup,
                                             const CommandLineParameters &parameters,
                                             std::shared_ptr<ReplayNotes> notes = nullptr);

} // namespace odometry

#endif
