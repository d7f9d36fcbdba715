#ifndef TERVALO_REPLAY_INPUT_JSONL_HPP
#define TERVALO_REPLAY_INPUT_JSONL_HPP

// The reader of a recording folder's data.jsonl, the innermost element of the
// replay's input chain: one line record per text line. Made and owned by the
// replay; used from one thread at a time.

#include <memory>
#include <string>

#include "replay/input_filter.hpp"

struct CommandLineParameters;

namespace odometry {

// Opens folder/data.jsonl; throws "Could not open <path>." when it cannot.
// `parameters` is not owned and must outlive the reader. With
// `readInitialisationPoses`, lines with "globalPose" become initialisation poses.
std::unique_ptr<InputI> createInputJsonl(const std::string &folder,
                                         const CommandLineParameters *parameters,
                                         bool readInitialisationPoses);

} // namespace odometry

#endif
