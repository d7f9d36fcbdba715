// The VPS update of odometry::VisualUpdate: every point of a sample is a
// one-observation track of a known world point, applied against the filter
// pose of the stored frame nearest to the sample's time.

#include <cmath>
#include <numeric>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "tracker/frame_visualization.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/visual_update/track_measurement_model.hpp"
#include "odometry/visual_update/visual_update_implementation.hpp"
#include "odometry/visual_update/vps_sample.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// A sample farther than this from every stored frame is discarded.
constexpr double MAX_FRAME_TIME_DIFFERENCE = 0.2;

// VPS visualization statuses.
constexpr int POINT_APPLIED = 0;
// linearize returned something other than OK, so the point never reached the gate.
constexpr int POINT_RESIDUAL_FAILED = 1;
constexpr int POINT_GATE_REJECTED = 2;

// The result (-1, -1) marks a ray that the camera cannot map to a pixel, so the point still gets
// its record.
std::array<float, 2> project(const tracker::Frame &frame, const Eigen::Vector3d &ray) {
    Eigen::Vector2d pixel;
    if (!frame.camera->rayToPixel(ray, pixel)) return {-1.0f, -1.0f};
    return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

// Points that the update looks at (and that get a visualization record).
bool isUsablePoint(const VpsPoint &p, const std::vector<const tracker::Frame *> &frames) {
    // The index range must be tested before frames is indexed. A positive z keeps the later
    // division by ray.z() defined, and a NaN z fails the comparison as well.
    return p.cameraIndex >= 0 && p.cameraIndex < static_cast<int>(frames.size()) &&
           frames[static_cast<std::size_t>(p.cameraIndex)] && p.ray.z() > 0.0;
}

// World-to-camera matrix of every present frame at the pose of trail index `trailIndex`.
std::vector<Eigen::Matrix4d> cameraMatrices(const EKF &ekf, int trailIndex,
                                            const std::vector<const tracker::Frame *> &frames) {
    // Absent frames keep the identity so that the result is indexed by camera exactly like frames;
    // isUsablePoint keeps callers from reading those entries.
    std::vector<Eigen::Matrix4d> out(frames.size(), Eigen::Matrix4d::Identity());
    const Eigen::Vector3d position = ekf.getTrailPosition(trailIndex);
    const Eigen::Vector4d orientation = ekf.getTrailOrientation(trailIndex);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (frames[k]) {
            out[k] = toWorldToCameraMatrix(position, orientation, frames[k]->getExtrinsics());
        }
    }
    return out;
}

std::array<float, 2> projectPoint(const tracker::Frame &frame, const Eigen::Matrix4d &worldToCamera,
                                  const Eigen::Vector3d &position) {
    const Eigen::Vector4d inCamera = worldToCamera * position.homogeneous();
    return project(frame, inCamera.head<3>());
}

} // namespace

// Applies the sample one point at a time: an accepted point updates the filter at once, and the
// next one is predicted from the corrected pose. The early returns happen before any filter
// update. The scratch members filled here are also used by the SLAM map update, so the two must
// not overlap on one object.
int VisualUpdateImplementation::vpsUpdate(EKF &ekf, const EKFStateIndex &stateIndex,
                                          const std::vector<const tracker::Frame *> &frames,
                                          const VpsSample &sample,
                                          FrameVisualization *visualization) {
    const ParametersOdometry &o = parameters->odometry;
    const int frameIndex = stateIndex.nearestFrameIndex(sample.time);
    const double difference = std::abs(sample.time - stateIndex.timeAt(frameIndex));
    const double age = stateIndex.timeAt(0) - sample.time;
    if (sample.points.empty()) {
        util::warn("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).",
                   age, difference);
        return VPS_NO_POINTS;
    }
    if (difference > MAX_FRAME_TIME_DIFFERENCE) {
        util::warn("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).", age,
                   difference);
        return VPS_TOO_OLD;
    }
    double s = 0.0;
    if (!visualScale(frames, s)) return VPS_NO_FRAMES;

    double gateSigma = s * o.vpsOutlierThresholdPixels;
    const double pointCount = static_cast<double>(sample.points.size());
    const double normalizer = static_cast<double>(o.vpsNoiseReferencePoints);
    // Above the reference count the variance grows with the number of points, so a dense sample
    // does not outweigh the filter. With 200 points and a reference of 50 the factor is 4 and
    // sigma doubles. The count includes points that are skipped later.
    const double countFactor = pointCount > normalizer ? pointCount / normalizer : 1.0;
    const double baseSigma = std::sqrt(countFactor) * s * o.vpsNoisePixels;

    pointOrder.resize(sample.points.size());
    std::iota(pointOrder.begin(), pointOrder.end(), 0);
    // The order decides which points fit under the per-sample cap and which meet an already
    // changed gate. All three loops below walk this same order, which is what ties points to
    // records, so it must not change between them.
    shuffleWithGenerator(pointOrder, rng);

    // The records of this sample start after any already in the list.
    const std::size_t firstRecord = visualization ? visualization->vps.size() : 0;
    const int trailIndex = frameIndex - 1;
    if (visualization) {
        // Taken before the first update, because the update loop moves the pose that these
        // predictions come from.
        const std::vector<Eigen::Matrix4d> before = cameraMatrices(ekf, trailIndex, frames);
        for (std::size_t i : pointOrder) {
            const VpsPoint &p = sample.points[i];
            if (!isUsablePoint(p, frames)) continue;
            const std::size_t c = static_cast<std::size_t>(p.cameraIndex);
            VpsPointVisualization record;
            record.observedPixel = project(*frames[c], p.ray);
            record.predictedPixelBefore = projectPoint(*frames[c], before[c], p.position);
            record.predictedPixelAfter = record.predictedPixelBefore;
            record.cameraIndex = p.cameraIndex;
            visualization->vps.push_back(record);
        }
    }

    coordinateVelocities.assign(1, Eigen::Vector2d::Zero());
    int applied = 0;
    int processed = 0;
    std::size_t record = firstRecord;
    // Has to run exactly once for each usable point the loop handles. It advances the record even
    // when the status is a failure; a path that left it out would shift all later statuses by one.
    const auto setStatus = [&](int status) {
        if (visualization) visualization->vps.at(record).status = status;
        ++record;
    };
    for (std::size_t i : pointOrder) {
        // Only points that reached linearize count towards the cap, including failed and rejected
        // ones. Usable points beyond it keep the initial status of their record.
        if (processed >= o.vpsMaxPointsPerSample) break;
        const VpsPoint &p = sample.points[i];
        // Tested apart from isUsablePoint only to give a warning. Neither skip calls setStatus,
        // which matches the loop above that made no record for such points.
        if (p.cameraIndex < 0 || p.cameraIndex >= static_cast<int>(frames.size())) {
            util::warn("VPS per-sample camera index %d is not valid, skipping.", p.cameraIndex);
            continue;
        }
        if (!isUsablePoint(p, frames)) continue;

        observations.assign(1, {frameIndex, static_cast<std::size_t>(p.cameraIndex)});
        stackedMeasured.resize(2);
        // The measurement is in normalized image coordinates: a ray of (0.2, -0.1, 2) gives (0.1,
        // -0.05).
        stackedMeasured << p.ray.x() / p.ray.z(), p.ray.y() / p.ray.z();
        // Recomputed for every point, since an update by an earlier point may have moved this
        // trail pose.
        computeTrailCameraPoses(ekf, frames, observations, cameraPoses);
        point.point = p.position;
        point.dPointdPosition.clear();
        point.dPointdOrientation.clear();
        point.dPointdTimeShift.setZero();

        const TrackMeasurementModel model = constantPointModel(ekf);
        const int status = model.linearize(stackedJacobian, stackedPredicted, ekf.getStateLayout());
        ++processed;
        if (status != TrackMeasurementModel::OK) {
            setStatus(POINT_RESIDUAL_FAILED);
            continue;
        }
        if (ekf.testUpdate(stackedJacobian, stackedPredicted, stackedMeasured, gateSigma, -1.0) !=
            EKF::GATE_ACCEPTED) {
            // The change lasts for the rest of the sample and accepted points do not undo it. With
            // a factor of 1.5, two rejections leave the gate 2.25 times as wide, so a filter that
            // is far off can still accept later points.
            gateSigma *= o.vpsOutlierThresholdInflation;
            setStatus(POINT_GATE_REJECTED);
            continue;
        }
        const double w = p.varianceScale;
        // The point's own scale affects only the update noise, not the gate above. A scale of 4
        // doubles sigma.
        const double sigma = baseSigma * (w < 0.0 ? 1.0 : std::sqrt(w));
        ekf.updateWithPrediction(stackedJacobian, stackedPredicted, stackedMeasured, sigma);
        ++applied;
        setStatus(POINT_APPLIED);
    }
    // Done once after the whole series of updates rather than per point, and also when no point
    // was applied.
    ekf.symmetrizeCovariance();

    if (visualization) {
        const std::vector<Eigen::Matrix4d> after = cameraMatrices(ekf, trailIndex, frames);
        record = firstRecord;
        for (std::size_t i : pointOrder) {
            const VpsPoint &p = sample.points[i];
            if (!isUsablePoint(p, frames)) continue;
            const std::size_t c = static_cast<std::size_t>(p.cameraIndex);
            // Points beyond the cap are included, so their records also show the effect of the
            // corrected pose.
            visualization->vps.at(record++).predictedPixelAfter =
                projectPoint(*frames[c], after[c], p.position);
        }
    }
    return applied > 0 ? VPS_APPLIED : VPS_NONE_APPLIED;
}

} // namespace odometry
