#include "odometry/visual_update/track_residual_level.hpp"

#include <algorithm>
#include <cmath>

namespace odometry {

namespace {

// Tracks seen before the bound applies: a mean of fewer is too uncertain to
// refuse by.
constexpr std::size_t MIN_TRACKS = 20;
// Tracks in the running mean (about 40 frames at 5 tracks each): long enough
// to be steady, short enough to follow a change of the scene or of blur.
constexpr double WINDOW_TRACKS = 200.0;
// Refusals in a row after which the level starts again (at 2-3 % of tracks
// refused, six in a row almost never happen by chance).
constexpr int MAX_REFUSED_IN_A_ROW = 5;

} // namespace

TrackResidualLevel::TrackResidualLevel(double factor) : factor(factor) {}

double TrackResidualLevel::limit() const {
    if (!(factor > 0.0) || count < MIN_TRACKS) return -1.0;
    return factor * level;
}

void TrackResidualLevel::add(double rms) {
    if (!(factor > 0.0) || !std::isfinite(rms)) return;
    ++count;
    refusedInARow = 0;
    // A plain mean until the window is full, then an exponential one.
    const double weight = 1.0 / std::min(static_cast<double>(count), WINDOW_TRACKS);
    level += weight * (rms - level);
}

void TrackResidualLevel::refuse() {
    if (++refusedInARow <= MAX_REFUSED_IN_A_ROW) return;
    refusedInARow = 0;
    count = 0;
    level = 0.0;
}

} // namespace odometry
