#ifndef TERVALO_SLAM_MAP_KEY_FRAME_LINK_HPP
#define TERVALO_SLAM_MAP_KEY_FRAME_LINK_HPP

// slam::KeyFrameLink: the odometry constraint from one key frame to the next,
// stored by the map under (earlier id, later id). Its kind says which member
// carries the constraint; the payload members are separate, so setting one
// kind leaves the others' contents untouched. A plain value owned by the map;
// used by the thread that owns the map.

#include <array>
#include <cstdint>

#include "least_squares/factors/imu_factor.hpp"
#include "least_squares/factors/recovered_imu_factor.hpp"
#include "least_squares/factors/vio_factor.hpp"
#include "util/se3.hpp"

namespace slam {

struct KeyFrameLink {
    static constexpr std::int32_t KIND_NONE = 0;
    static constexpr std::int32_t KIND_RELATIVE_POSE = 1;
    static constexpr std::int32_t KIND_IMU_FACTOR = 2;
    static constexpr std::int32_t KIND_RECOVERED_IMU_FACTOR = 3;
    static constexpr std::int32_t KIND_VIO_FACTOR = 4;

    using Weights = std::array<float, 18>;
    using ImuFactor = ProblemAdapter::ResidualBlock::ImuFactor;
    using RecoveredImuFactor = aft::NonLinearRecoveredImuFactor;
    using VioFactor = ProblemAdapter::ResidualBlock::VioFactor;

    std::int32_t kind = KIND_NONE;
    // Maps the earlier key frame's body frame into the later one's:
    // later.pose = earlier.pose * relativePose.inverse().
    util::SE3 relativePose;
    // Accumulated along the odometry between the two key frames.
    Weights weights{};
    ImuFactor imuFactorPayload;
    RecoveredImuFactor recoveredImuFactorPayload;
    VioFactor vioFactorPayload;

    void setRelativePose(const util::SE3 &pose, const Weights &linkWeights) {
        kind = KIND_RELATIVE_POSE;
        relativePose = pose;
        weights = linkWeights;
    }
    void setImuFactor(const ImuFactor &payload) {
        kind = KIND_IMU_FACTOR;
        imuFactorPayload = payload;
    }
    void setNonLinearRecoveredImuFactor(const RecoveredImuFactor &payload) {
        kind = KIND_RECOVERED_IMU_FACTOR;
        recoveredImuFactorPayload = payload;
    }
    void setVioFactor(const VioFactor &payload) {
        kind = KIND_VIO_FACTOR;
        vioFactorPayload = payload;
    }

    util::SE3 getRelativePose() const { return relativePose; }
    Weights getInformation() const { return weights; }

    ImuFactor &imuFactor() { return imuFactorPayload; }
    const ImuFactor &imuFactor() const { return imuFactorPayload; }
    RecoveredImuFactor &nonLinearRecoveredImuFactor() { return recoveredImuFactorPayload; }
    const RecoveredImuFactor &nonLinearRecoveredImuFactor() const {
        return recoveredImuFactorPayload;
    }
    VioFactor &vioFactor() { return vioFactorPayload; }
    const VioFactor &vioFactor() const { return vioFactorPayload; }

    // Takes over every member of a link that a creator prepared locally.
    // The payloads are fixed-size, so this is a plain copy; `prepared` is
    // left as it was.
    void moveFrom(const KeyFrameLink &prepared) { *this = prepared; }
};

} // namespace slam

#endif
