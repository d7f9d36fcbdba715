#ifndef TERVALO_AFT_BACKEND_ABSOLUTE_POSE_ALIGNER_HPP
#define TERVALO_AFT_BACKEND_ABSOLUTE_POSE_ALIGNER_HPP

// Moving an AFT map once into the frame of absolute pose samples (GNSS or
// external poses):
// - recordAbsolutePoseSample attaches the absolute pose of a SLAM input to the
//   key frame whose time interval contains it;
// - aft::AbsolutePoseAligner looks at the absolute-pose entries of the map's
//   key frames and, as soon as it can, computes the one yaw-and-translation
//   transform into the absolute frame. Its owner applies it with
//   slam::applyMapTransform, marks the map aligned and drops the aligner.
// The aligner is owned by a SLAM base through std::unique_ptr and used on
// that base's thread only.

#include <memory>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include "slam/map/absolute_pose_sample.hpp"
#include "slam/map/map.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

class AbsolutePoseAligner {
public:
    virtual ~AbsolutePoseAligner() = default;
    // 0 nothing seen, 1 samples seen but not yet enough, 2 aligned (stays 2).
    virtual int update(const slam::Map &map) = 0;
    // The alignment; valid once update() answered 2.
    virtual void getTransform(util::SE3 &transform) const = 0;
};

std::unique_ptr<AbsolutePoseAligner> createAbsolutePoseAligner(const odometry::Parameters &parameters);

// The optional absolute pose that arrives with a SLAM input.
struct AbsolutePoseInput {
    bool present = false;
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // (w, x, y, z); all zero when the source gives no orientation.
    Eigen::Vector4d orientationWxyz = Eigen::Vector4d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0.0;
    // 0 GNSS, anything else an external pose (selects the covariance scales).
    int kind = 0;
};

using AbsolutePoseTable = absl::flat_hash_map<int, slam::AbsolutePoseSample>;

// The newer key frame of the newest consecutive committed pair (older, newer)
// with older.time < t <= newer.time; with relativePose, the pose interpolated
// at t expressed in that key frame. False when t is outside every pair.
bool findKeyFrameForTime(const slam::Map &map, double t, double &keyFrameTime, int &keyFrameId,
                         util::SE3 *relativePose = nullptr);

// Stores the input's absolute pose (when present and absolute poses are on)
// under its key frame, replacing an earlier one of the same key frame.
void recordAbsolutePoseSample(const slam::Map &map, const AbsolutePoseInput &input, AbsolutePoseTable &table,
                              const odometry::Parameters &parameters);

} // namespace aft

#endif
