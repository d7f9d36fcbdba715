/*
 * Turns a finished VIO output into a georeferenced one and derives angles and camera poses from it
 * on request. fillGnssVioOutput converts the ENU position to WGS coordinates and copies the other
 * fields; the getters then compute from those fields at each call and cache nothing. Heading and
 * pitch rotate the forward axis with coreOrientation, while roll and the camera poses use the
 * public orientation. The object to fill must come from createGnssVioOutput, because filling casts
 * down to the class defined here.
 */
#include "api/gnss_vio_output_impl.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "util/error.hpp"

namespace api {
namespace {

constexpr double RAD_TO_DEG = 180.0 / M_PI;

// Degrees clockwise from north of a horizontal ENU direction, in [0, 360).
double compassAngle(double east, double north) {
    // atan2 minus 90 lies in [-270, 90], so the first operand of fmod stays positive and the
    // result cannot be negative. Due east (1, 0) gives 360 - (0 - 90) = 450, then 90; due north
    // gives 360, then 0.
    return std::fmod(360.0 - (std::atan2(north, east) * RAD_TO_DEG - 90.0), 360.0);
}

class GnssVioOutputImpl : public tervalo::GnssVioOutput {
public:
    double getCourse() const override {
        // The sum is a squared speed, so the direction counts only above a horizontal speed of
        // 1e-4; below that atan2 would turn noise into a course.
        if (velocity.x * velocity.x + velocity.y * velocity.y > 1e-8) {
            return compassAngle(velocity.x, velocity.y);
        }
        return 0;
    }

    double getHeading() const override {
        if (!hasForward()) return -1;
        const Eigen::Vector3d f = forwardInWorld();
        // With the axis almost vertical its horizontal part is too small to define a direction.
        if (std::abs(f.z()) >= 0.999999) return 0;
        return compassAngle(f.x(), f.y());
    }

    double getPitch() const override {
        if (!hasForward()) return -1;
        const Eigen::Vector3d f = forwardInWorld();
        // Rounding can push z slightly past 1, where asin would return NaN.
        return std::asin(std::clamp(f.z(), -1.0, 1.0)) * RAD_TO_DEG;
    }

    double getRoll() const override {
        const Eigen::Quaterniond q(orientation.w, orientation.x, orientation.y, orientation.z);
        const Eigen::Matrix3d r = q.toRotationMatrix();
        const Eigen::Vector3d x = r.col(0);
        const Eigen::Vector3d y = r.col(1);
        if (x.z() >= 0.999999) return 0;
        // n is horizontal and perpendicular to x; roll is the angle of the y axis from it about x.
        // For x = (1, 0, 0), n is (0, -1, 0): y = (0, -1, 0) gives 0 and y = (0, 0, -1) gives 90.
        Eigen::Vector3d n = x.cross(Eigen::Vector3d::UnitZ());
        if (n.squaredNorm() > 0) n.normalize();
        return -std::atan2(-(x.cross(n).dot(y)), n.dot(y)) * RAD_TO_DEG;
    }

    tervalo::CameraPose getEnuCameraPose(int cameraIndex,
                                         const tervalo::WgsCoordinates &origin) const override {
        const Eigen::Vector3d e = util::wgsToEnuAt(
            Eigen::Vector3d(coordinates.latitude, coordinates.longitude, coordinates.altitude),
            Eigen::Vector3d(origin.latitude, origin.longitude, origin.altitude));
        tervalo::Pose base;
        base.time = time;
        base.position = {e.x(), e.y(), e.z()};
        base.orientation = orientation;
        // An unfilled object has no camera lists to index, so the caller gets the bare pose
        // whatever the index.
        if (!filled) {
            tervalo::CameraPose pose;
            pose.pose = base;
            return pose;
        }
        // A negative index becomes a huge unsigned value, so the upper bound check rejects it too.
        const auto index = static_cast<std::size_t>(cameraIndex);
        if (index >= cameraToOutput.size() || index >= cameras.size()) {
            throw std::out_of_range("invalid vector subscript");
        }
        return cameraPoseAt(base, velocity, angularVelocity, cameraToOutput[index],
                            cameras[index]);
    }

    bool filled = false;
    std::vector<tervalo::Matrix4d> cameraToOutput;
    std::vector<std::shared_ptr<const tervalo::Camera>> cameras;
    Eigen::Vector4d coreOrientation = Eigen::Vector4d::Zero();  // (w, x, y, z), world to IMU
    Eigen::Vector3d forward = Eigen::Vector3d::Zero();
    double time = 0;

private:
    bool hasForward() const { return (forward.array().abs() > 1e-12).any(); }

    // The forward axis in world (ENU) coordinates.
    Eigen::Vector3d forwardInWorld() const {
        const Eigen::Quaterniond q(coreOrientation(0), coreOrientation(1), coreOrientation(2),
                                   coreOrientation(3));
        // The quaternion maps world to IMU, so the transpose, its inverse, takes the IMU-frame
        // axis to the world.
        return q.toRotationMatrix().transpose() * forward;
    }
};

} // namespace

std::unique_ptr<tervalo::GnssVioOutput> createGnssVioOutput() {
    return std::make_unique<GnssVioOutputImpl>();
}

void fillGnssVioOutput(tervalo::GnssVioOutput &output, const InternalAPI::Output &vioOutput,
                       const util::GnssConverter &converter, int status,
                       const Eigen::Vector4d &coreOrientation, const Eigen::Vector3d &forward) {
    // Casting the pointer rather than the reference yields null for a foreign type, which the
    // check below reports.
    auto *impl = dynamic_cast<GnssVioOutputImpl *>(&output);
    TERVALO_CHECK(impl != nullptr);
    const tervalo::Vector3d &p = vioOutput.pose.position;
    const Eigen::Vector3d wgs = converter.enuToWgs(Eigen::Vector3d(p.x, p.y, p.z));
    impl->coordinates = {wgs.x(), wgs.y(), wgs.z()};
    impl->orientation = vioOutput.pose.orientation;
    impl->velocity = vioOutput.velocity;
    impl->angularVelocity = vioOutput.angularVelocity;
    impl->enuPositionCovariance = vioOutput.positionCovariance;
    impl->velocityCovariance = vioOutput.velocityCovariance;
    impl->status = static_cast<tervalo::GnssVioOutputStatus>(status);
    impl->coreOrientation = coreOrientation;
    impl->forward = forward;
    impl->time = vioOutput.pose.time;
    // Copies (capacity reused across pool turns): the VIO output's own object
    // is rewritten when its pool hands it out again.
    impl->cameraToOutput = vioOutput.cameraToOutput;
    // Copying the list shares ownership of the cameras, so they live at least as long as this
    // object keeps them.
    impl->cameras = vioOutput.cameras;
    impl->filled = true;
}

const char *gnssVioOutputStatusName(tervalo::GnssVioOutputStatus status) {
    switch (status) {
    case tervalo::GnssVioOutputStatus::VIO: return "VIO";
    case tervalo::GnssVioOutputStatus::GNSS: return "GNSS";
    case tervalo::GnssVioOutputStatus::VPS: return "VPS";
    }
    // Reached when the value matches no enumerator, which is possible because filling casts the
    // status from a plain int.
    util::throwError("invalid GnssVioOutputStatus status");
}

} // namespace api
