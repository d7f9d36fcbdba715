#ifndef TERVALO_AFT_BACKEND_VIO_WINDOW_CHECK_HPP
#define TERVALO_AFT_BACKEND_VIO_WINDOW_CHECK_HPP

// aft::plausibleVioWindow: whether the VIO window that its bundle adjustment
// just solved can still stand for the motion. A window that runs away along
// directions its data do not hold keeps reporting poses, so the VIO asks this
// after every adjustment and reports tracking lost when it fails; the
// odometry then restarts it. Pure functions; any thread.

#include "slam/map/map.hpp"

namespace aft {

// False for a cost that is not a number or infinite, and for a window whose
// cost per judged observation exceeds the square of the outlier threshold:
// its observations, on average, fail the test that removes a single one
// (2 cost / dimension above the squared threshold). A negative cost or no
// judged observation (an adjustment that did not run) passes.
bool plausibleVioWindowCost(double cost, int judgedObservations, float outlierThreshold);

// False when the key frame's pose or its velocity and biases are not finite.
bool finiteKeyFrameState(const slam::Map &map, const slam::KeyFrame &keyFrame);

} // namespace aft

#endif
