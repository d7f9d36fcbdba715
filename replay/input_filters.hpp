#ifndef TERVALO_REPLAY_INPUT_FILTERS_HPP
#define TERVALO_REPLAY_INPUT_FILTERS_HPP

// The replay's input filters and the order in which the replay chains them
// over its reader. Each filter wraps the element built before it (owned
// jointly with the replay) and transforms the lines it reads from it. Filters
// hold no locks: the chain is read by one thread at a time.

#include <memory>
#include <string>
#include <vector>

#include "replay/input_filter.hpp"

struct CommandLineParameters;

namespace odometry {

struct Parameters;
struct ReplayVideoSetup;

// Puts each replayed camera's video frame of a frames line into the line's
// bitmaps, scales the intrinsics of resized videos, turns rotated images and
// drops the frames of lines whose images cannot be used. `cameraList` is the
// replay's list of cameras with video (owned by the replay, which outlives the
// filter); when it is empty the filter fills it from the first frames line
// and only sets frame sizes. `parameters` must outlive the filter.
std::unique_ptr<InputFilter> createFilterReadImages(std::shared_ptr<InputFilter> source,
                                                    std::vector<int> *cameraList,
                                                    std::unique_ptr<ReplayVideoSetup> setup,
                                                    const Parameters &parameters);

// Builds the replay's chain over `reader`, filter by filter in their fixed
// order, for the settings and tool options of `parameters` (which must outlive
// the chain). Returns the outermost element. Throws for options that ask for
// parts this build does not have.
std::shared_ptr<InputFilter> buildInputChain(std::shared_ptr<InputFilter> reader,
                                             const std::string &dataFolder,
                                             std::vector<int> *videoCameras,
                                             std::unique_ptr<ReplayVideoSetup> setup,
                                             const CommandLineParameters &parameters);

} // namespace odometry

#endif
