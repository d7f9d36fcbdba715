/*
 * Derives the channel's slot count and the shared key-frame limit from the parameters, clamping
 * both results to usable ranges.
 */
#include "aft/backend/back_end_settings.hpp"

#include <algorithm>
#include <limits>

#include "config/parameters.hpp"

namespace aft {

std::size_t channelCapacity(const odometry::Parameters &parameters) {
    const std::size_t size = parameters.slam.asyncSlamResults ? parameters.slam.slamQueueSize : 1;
    return std::max<std::size_t>(size, 1);
}

int sharedKeyFrameLimit(const odometry::Parameters &parameters) {
    // A trail of 20 with interval 6 gives 13; a trail of 5 gives -2, raised to 0.
    const long long limit = static_cast<long long>(parameters.odometry.cameraTrailLength) -
                            static_cast<long long>(parameters.slam.keyframeCandidateInterval) - 1;
    return static_cast<int>(std::clamp<long long>(limit, 0, std::numeric_limits<int>::max()));
}

} // namespace aft
