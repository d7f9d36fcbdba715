#ifndef TERVALO_ODOMETRY_TRACKER_CONTROL_HPP
#define TERVALO_ODOMETRY_TRACKER_CONTROL_HPP

// odometry::TrackerControl, the odometry's entry into feature tracking. The
// back end that owns it calls it on the odometry thread only.
// Holds the operations that the visual-update components call.

namespace odometry {

class TrackerControl {
public:
    virtual ~TrackerControl() = default;

    // Empties the reference bearings of the visual stationarity test, so that
    // the next comparison starts from the current tracks.
    virtual void resetStationarityReference() = 0;
};

} // namespace odometry

#endif
