#ifndef TERVALO_ODOMETRY_STATIONARITY_REFERENCE_HPP
#define TERVALO_ODOMETRY_STATIONARITY_REFERENCE_HPP

// The reference bearings of the visual stationarity test, as the duplicate-
// frame check sees them: it empties them when it removes a camera's
// observations. The tracker control implements it; called on the odometry
// thread only.

namespace odometry {

class StationarityReference {
public:
    virtual ~StationarityReference() = default;
    // Empties the reference bearings of the visual stationarity test, so that
    // the next comparison starts from the current tracks.
    virtual void resetStationarityReference() = 0;
};

} // namespace odometry

#endif
