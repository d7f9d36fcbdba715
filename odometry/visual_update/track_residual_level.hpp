#ifndef TERVALO_ODOMETRY_TRACK_RESIDUAL_LEVEL_HPP
#define TERVALO_ODOMETRY_TRACK_RESIDUAL_LEVEL_HPP

// odometry::TrackResidualLevel, the typical residual of the tracks that the
// visual update applied: a running mean of their root mean square residuals.
// The update's gate refuses a track whose residual is many times this level.
// The chi-squared gate alone cannot: it uses the gate noise, many times the
// real spread of the residuals, so a track whose one feature jumped or slid
// along an edge passes it and drags every pose it was seen from. The level
// follows the recording (resolution, blur, lens) instead of a fixed pixel
// bound. Owned by the visual update; called on the odometry thread only.

#include <cstddef>

namespace odometry {

class TrackResidualLevel {
public:
    // `factor` <= 0 switches the bound off.
    explicit TrackResidualLevel(double factor);

    // The bound on a track's RMS residual (the residual's units), or a
    // negative value while the level has seen too few tracks or is off.
    double limit() const;
    // An applied track's RMS residual.
    void add(double rms);
    // A track refused by the bound. A run of refusals means the level no
    // longer describes the tracks (the pose jumped, the scene changed), not
    // that every track is bad: the level then starts again, or the update
    // would refuse every track from then on.
    void refuse();

private:
    double factor;
    double level = 0.0;
    std::size_t count = 0;
    int refusedInARow = 0;
};

} // namespace odometry

#endif
