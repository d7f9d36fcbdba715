/*
 * Answers pose, velocity and point queries from a private copy of one output record. setOutput
 * replaces the copy and rebuilds the point index; predictPose then edits that copy in place, so a
 * prediction lasts only until the next setOutput. The pose getters choose between trail and
 * current pose through useTrail, while isReady depends on the record's status alone.
 */
#include "odometry/aft_vio_adapter.hpp"

#include <map>
#include <vector>

#include "odometry/visual_update/output.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

// The error number callers of the AFT adapter's second frame time see.
constexpr int NO_SECOND_TIME = 69;

class AftVioAdapterImpl final : public AftVioAdapter {
public:
    AftVioAdapterImpl() : trail(std::make_shared<Output::PoseTrail>()) {}

    bool isReady() const override { return output.status == Output::STATUS_TRACKING; }

    // An unknown id returns false and leaves worldPoint untouched, so callers must test the result
    // before reading it.
    bool trackPoint(int trackId, bool, double, double, double, Eigen::Vector3d &worldPoint) const override {
        const auto it = points.find(trackId);
        if (it == points.end()) return false;
        worldPoint = it->second.position;
        return true;
    }

    Eigen::Vector3d velocity() const override { return output.velocity; }

    // Reports 0 while not tracking, even if the record holds a trail; the index getters do not
    // repeat that check.
    int poseCount() const override {
        return isReady() ? static_cast<int>(output.poseTrailSize()) : 0;
    }

    Eigen::Vector3d position(int index) const override {
        return useTrail(index) ? output.getPoseTrailPosition(std::size_t(index)) : output.pose.position;
    }

    Eigen::Vector4d orientation(int index) const override {
        return useTrail(index) ? output.getPoseTrailOrientation(std::size_t(index)) : output.pose.orientation;
    }

    double poseTime(int index) const override {
        return useTrail(index) ? output.getPoseTrailTime(std::size_t(index)) : output.time;
    }

    double poseSecondTime(int) const override { util::throwInternalError(NO_SECOND_TIME); }

    int frameNumber(int index) const override {
        return useTrail(index) ? output.getPoseTrailFrameNumber(std::size_t(index)) : output.pose.frameNumber;
    }

    // The current pose is copied into the one-entry trail before it is overwritten, otherwise pose
    // 0 would be the prediction too. A record at time 2.0 predicted to 2.1 gives poseTime(0) = 2.0
    // and poseTime(-1) = 2.1. Velocity, status, frame number and points stay those of the record.
    void predictPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        trail->clear();
        Output::PoseTrailPose last = output.pose;
        last.time = output.time;
        trail->push_back(last);
        output.pose.position = position;
        output.pose.orientation = orientation;
        output.poseTrail = trail;
        output.time = time;
    }

    // The index is cleared before the null check, so an output without a point cloud leaves no
    // stale points. Negative ids are skipped, and of two points with one id the later wins.
    void setOutput(const Output &source) override {
        output = source;
        points.clear();
        if (!source.pointCloud) return;
        for (const PointFeature &point : *source.pointCloud) {
            if (point.id >= 0) points[point.id] = point;
        }
    }

private:
    // A trail index reads the trail when there is one; -1 (or no trail) the
    // current pose. Indices beyond the trail throw std::out_of_range.
    bool useTrail(int index) const { return index != -1 && output.poseTrailSize() > 0; }

    Output output;
    std::shared_ptr<Output::PoseTrail> trail;
    std::map<int, PointFeature> points;
};

} // namespace

std::unique_ptr<AftVioAdapter> AftVioAdapter::create() { return std::make_unique<AftVioAdapterImpl>(); }

} // namespace odometry
