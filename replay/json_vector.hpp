#ifndef TERVALO_REPLAY_JSON_VECTOR_HPP
#define TERVALO_REPLAY_JSON_VECTOR_HPP

// The 3-vector of a data line's "values" array, as the replay and the
// calibration's data reader read it. Pure function; any thread.

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

namespace odometry {

// The first three elements of a JSON array as doubles; further elements are
// ignored. A shorter array throws std::out_of_range, a non-number element or
// a non-array the JSON library's type error.
Eigen::Vector3d jsonToVector3d(const nlohmann::json &array);

} // namespace odometry

#endif
