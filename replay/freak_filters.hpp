#ifndef TERVALO_REPLAY_FREAK_FILTERS_HPP
#define TERVALO_REPLAY_FREAK_FILTERS_HPP

// Input filters that attach FREAK key points and descriptors to the frame
// entries of replayed lines: the parser reads the descriptor files that a
// recording names, the detector reads a cache of precomputed descriptors in
// place of a FREAK detector. Both act only on lines with frames and bitmaps.
// Owned by the replay's input chain; used from its reading thread.

#include <memory>
#include <string>

#include "replay/input_filter.hpp"

namespace odometry {

// Files come from folder/freak<i+1>/<line counter, 8 digits>.bin in 96-byte
// records, unless folder/info.json describes them ("data" entry named
// "freak1/" with its "binary layout"): then each frame entry's descriptorPath
// names its file. An unknown layout name throws std::out_of_range.
std::unique_ptr<InputFilter> createFilterFreakParser(std::shared_ptr<InputFilter> source,
                                                     const std::string &folder);

// Reads folder/freak-bin<i+1>/<line counter, 8 digits>.bin (84-byte records)
// for every camera with a bitmap; a missing file throws
// "Built without FREAK detector support.".
std::unique_ptr<InputFilter> createFilterFreakDetector(std::shared_ptr<InputFilter> source,
                                                       const std::string &folder);

} // namespace odometry

#endif
