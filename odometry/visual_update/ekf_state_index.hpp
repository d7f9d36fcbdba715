#ifndef TERVALO_ODOMETRY_EKF_STATE_INDEX_HPP
#define TERVALO_ODOMETRY_EKF_STATE_INDEX_HPP

// odometry::EKFStateIndex, the track store: for the filter's current pose and
// every pose of its camera pose trail, the frame the pose belongs to and the
// feature observations seen in it. Entry 0 belongs to the current pose (trail
// index -1), entry k >= 1 to trail pose k - 1; the EKF session keeps this by
// pairing addFrame (which returns the dropped index d) with the filter's
// augmentTrail(d - 1), and erasePreviousFrame with dropNewestTrailPose.
//
// The session owns one store for its life; the store keeps a pointer to the
// settings record, which must outlive it. Odometry thread only, no locks.

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include "odometry/visual_update/track_id_set.hpp"
#include "odometry/visual_update/trail_camera_pose.hpp"

namespace odometry {

struct Parameters;
struct FrameVisualization;
struct TrackTrail;

// What one camera measured of one track in one frame.
struct CameraMeasurement {
    Eigen::Vector2d pixel = Eigen::Vector2d(-1.0, -1.0);
    // Normalized coordinates referred to the frame's time: the measured ones
    // until the rolling-shutter correction rewrites them.
    Eigen::Vector2d coordinates = Eigen::Vector2d(-1.0, -1.0);
    // d coordinates / dt, per second.
    Eigen::Vector2d coordinateVelocity = Eigen::Vector2d::Zero();
    Eigen::Vector2d measuredCoordinates = Eigen::Vector2d(-1.0, -1.0);
    // The pixel's place in the rolling-shutter readout, in [0, 1].
    double readoutFraction = 0.0;
    // d pixel / d coordinates of the camera here, over the focal length the
    // visual noise is scaled by (pixelScaleAt); the update multiplies the
    // observation's residual rows by it.
    Eigen::Matrix2d pixelScale = Eigen::Matrix2d::Identity();
    // The depth image's side of a depth pair, whose coordinates only repeat
    // the first camera's: when the scale is positive, the measurement is the
    // inverse depth of the point in this camera, and its rows are (scale *
    // inverseDepth, 0), the scale making its noise that of a coordinate row.
    double inverseDepth = 0.0;
    double depthRowScale = 0.0;
};

// The observation of one track in one frame entry.
struct FrameObservation {
    // 0: the track's first camera, 1: its stereo partner.
    std::array<CameraMeasurement, 2> measurements;
    // Camera indices of the two measurements; -1 = no measurement.
    std::array<int, 2> cameraIndices{-1, -1};
    // The feature in the first camera as (x/z, y/z, 1/z); meaningful when the
    // inverse depth (third element) is > 0.
    Eigen::Vector3d depthPoint = Eigen::Vector3d::Zero();
    // d depthPoint / d(x1, y1, x2, y2) of the two measurements.
    Eigen::Matrix<double, 3, 4> depthPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    // Covariance of depthPoint for unit observation noise.
    Eigen::Matrix3d depthPointCovariance = Eigen::Matrix3d::Zero();
    bool usedInUpdate = false;
    // The depth fields come from the stereo pair's two-view triangulation.
    bool hasStereoDepth = false;
};

using ObservationMap = absl::flat_hash_map<int, FrameObservation, std::hash<int>>;

struct FrameEntry {
    int frameNumber = 0;
    // Filter time of the frame.
    double time = 0.0;
    // The frame set's second time value.
    double secondTime = 0.0;
    // By track id.
    ObservationMap observations;
};

class EKFStateIndex {
public:
    // Layout kinds of selectTrackObservations.
    static constexpr int LAYOUT_PER_CAMERA = 0;
    static constexpr int LAYOUT_STEREO = 1;
    static constexpr int LAYOUT_SINGLE = 2;

    // One entry (frame 0, times 0). Throws std::invalid_argument for trail
    // decimation settings the rule cannot work with.
    explicit EKFStateIndex(const Parameters &parameters);

    // --- Frames and trail.
    // Inserts an empty entry at the front. A full store first drops one entry
    // by the trail-decimation rule and returns its index (before the
    // insertion); otherwise returns cameraTrailLength.
    int addFrame(int frameNumber, double time, double secondTime);
    // The entry the next addFrame drops, or -1 while the store is not full.
    int nextDroppedFrame() const;
    // Removes entry `index` (not checked) and returns it.
    int eraseFrame(int index);
    int erasePreviousFrame();
    // Gives entry 0 the frame number and times of a new frame set.
    void stampNewestFrame(int frameNumber, double time, double secondTime);
    // Fields of an entry; std::out_of_range outside the store.
    int frameNumberAt(int index) const;
    double timeAt(int index) const;
    double secondTimeAt(int index) const;
    std::size_t frameCount() const { return frames.size(); }
    // First entry with that frame number, -1 if none.
    int findFrameIndex(int frameNumber) const;
    // Entry with the time nearest to t (the first on ties); 0 for an empty store.
    int nearestFrameIndex(double t) const;
    // As nearestFrameIndex, but none for an empty store or when t lies before
    // the oldest entry and that entry is the nearest.
    std::optional<int> findNearestFrame(double t) const;
    // Second time of entry 0 minus that of the oldest entry with observations.
    double trailDuration() const;
    // (i, cameraIndex) for every entry i.
    void listFrameIndices(std::vector<ObservationReference> &out, std::size_t cameraIndex) const;

    // Direct access for the observation collection and the visual update.
    std::vector<FrameEntry> &frameEntries() { return frames; }
    const std::vector<FrameEntry> &frameEntries() const { return frames; }

    // --- Tracks.
    // The observations of a track to use in a visual update (mode: the
    // observation selection setting), with the layout kind; `count` is the
    // number of frames (stereo observations with separate camera lists).
    int selectTrackObservations(int trackId, std::vector<ObservationReference> &out, int mode,
                                std::mt19937 &rng, bool stereo, std::size_t &count);
    // Coordinates, velocities and the stacked measured vector of the
    // references, and per reference its depth-row scale (0 for coordinate
    // rows; a depth measurement's rows hold its scaled inverse depth); with
    // `pixelScales`, also each measurement's pixel scale. Returns whether any
    // of those scales is not the identity.
    bool gatherTrackCoordinates(int trackId, const std::vector<ObservationReference> &refs,
                                std::vector<Eigen::Vector2d> &coordinates,
                                std::vector<Eigen::Vector2d> &velocities,
                                Eigen::VectorXd &measured, std::vector<double> &depthRowScales,
                                std::vector<Eigen::Matrix2d> *pixelScales = nullptr) const;
    // Copies the stereo depth points onto the poses; false when an observation
    // has none.
    bool copyTrackDepthPoints(int trackId, const std::vector<ObservationReference> &refs,
                              std::vector<TrailCameraPose> &poses) const;
    void markObservationsUsed(int trackId, const std::vector<ObservationReference> &refs, int mode);
    // True when entry `entry` holds an observation of the track that no
    // update has used.
    bool hasUnusedObservation(std::size_t entry, int trackId) const;
    // Removes the references to observations already used in an update;
    // returns how many remain.
    std::size_t dropUsedObservations(int trackId, std::vector<ObservationReference> &refs) const;
    // Coordinate velocities of the track's two newest observations and, with
    // rolling-shutter correction, their coordinates moved to mid-readout.
    void updateTrackVelocities(int trackId, double readoutTime, FrameVisualization *visualization);
    // The track's image motion, the sampler's weight.
    float trackMotionScore(int trackId, float monoWeight, int mode) const;
    // trackMotionScore of each of the tracks, into `scores` in their order,
    // from one pass over the entries' observations instead of a look-up per
    // entry and track (the same values: each track's terms are summed in
    // the same order). An id listed twice gets its score at every place.
    void trackMotionScores(const std::vector<int> &trackIds, float monoWeight, int mode,
                           std::vector<float> &scores) const;
    // Depth of the track's entry-0 depth point, -1 without one.
    float trackDepth(int trackId) const;
    // Largest entry index holding the track, 0 when none.
    std::size_t oldestFrameWithTrack(int trackId) const;
    // The first depth point of the track in [start, end) (end 0 = all), in
    // that camera's coordinates; stops where the track's history ends.
    bool findTrackDepthPoint(int trackId, std::size_t &index, int &cameraIndex,
                             Eigen::Vector3d &point, std::size_t start, std::size_t end) const;
    // Newest and oldest entries with a first-camera observation of the track;
    // true when they differ.
    bool findTrackEndpoints(int trackId, std::size_t &newest, std::size_t &oldest,
                            int &cameraIndex, Eigen::Vector2d &newestCoordinates,
                            Eigen::Vector2d &oldestCoordinates) const;
    // The track's first-camera pixel in entry 0, else in entry 1.
    bool findObservationInNewestFrames(int trackId, std::array<float, 2> &pixel,
                                       std::size_t &index, int &cameraIndex) const;
    // Frees point slots of tracks not in entry 0 and, unless lost tracks are
    // kept, erases the history of those tracks (of all tracks when
    // keepTracked is false); an entry left empty cuts all older history.
    void pruneTracks(bool keepTracked);
    // Drops the camera from every observation (erasing those whose first
    // camera it is).
    void removeCameraObservations(int cameraIndex);
    // Pixel history per track, newest first.
    void exportTrackTrails(std::map<int, TrackTrail> &trails) const;

    // --- Point slots and SLAM frame lists.
    const std::vector<int> &getPointSlotTracks() const { return pointSlotTracks; }
    void clearPointSlots();
    // The first free slot takes the track; -1 when none is free.
    int allocatePointSlot(int trackId);
    void addPendingFrame(int frameNumber);
    // Drops leading pending frames smaller than frameNumber.
    void dropIdsBelow(int frameNumber);
    void setReferencedFrames(const std::vector<int> &frameNumbers);
    const std::vector<int> &getPendingFrames() const { return pendingFrames; }
    const std::vector<int> &getReferencedFrames() const { return referencedFrames; }

private:
    // False while SLAM still needs the entry's frame.
    bool canEraseFrame(int index) const;
    // The trail-decimation rule; returns the dropped index.
    int dropFrame();
    // The entry the rule picks, advancing `counter` as the rule's counter.
    int chooseDroppedFrame(int &counter) const;
    const FrameObservation &observationAt(std::size_t entry, int trackId) const;
    FrameObservation &observationAt(std::size_t entry, int trackId);

    const Parameters *parameters;
    std::vector<FrameEntry> frames;
    int dropCounter = 0;
    std::vector<int> pointSlotTracks;
    std::vector<int> referencedFrames;
    std::vector<int> pendingFrames;
    // Scratch of selectTrackObservations.
    std::vector<int> selected;
    std::vector<int> candidates;
    // Scratch of pruneTracks: the newest entry's track ids.
    TrackIdSet newestIds;
    // Scratch of trackMotionScores: per track, the place of its state.
    mutable absl::flat_hash_map<int, int> motionSlots;
};

} // namespace odometry

#endif
