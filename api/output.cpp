/*
 * Turns a tracking output into two derived forms: the pose and velocity of one of its cameras, and
 * a compact JSON text. getCameraPose picks the stored matrix and camera and leaves the geometry to
 * cameraPoseAt, which needs no Output object. asJson starts from the extras text and lays the
 * standard fields over it; a bad status or extras text makes it throw, so no partial text is
 * returned.
 */
#include "api/output.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "api/gnss_vio_output_impl.hpp"
#include "recorder/json_encoding.hpp"
#include "util/error.hpp"

namespace api {
namespace {

// The product a * b applies b first, so the order of the arguments matters.
tervalo::Matrix4d multiply(const tervalo::Matrix4d &a, const tervalo::Matrix4d &b) {
    tervalo::Matrix4d c{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[i][k] * b[k][j];
            c[i][j] = sum;
        }
    }
    return c;
}

nlohmann::json globalPoseToJson(const tervalo::GnssVioOutput &global) {
    nlohmann::json j;
    j["coordinates"] = {{"latitude", global.coordinates.latitude},
                        {"longitude", global.coordinates.longitude},
                        {"altitude", global.coordinates.altitude}};
    j["orientation"] = quaternionToJson(global.orientation);
    j["velocity"] = vectorToJson(global.velocity);
    j["enuPositionCovariance"] = matrixToJson(global.enuPositionCovariance);
    j["velocityCovariance"] = matrixToJson(global.velocityCovariance);
    j["status"] = gnssVioOutputStatusName(global.status);
    return j;
}

} // namespace

const char *trackingStatusName(tervalo::TrackingStatus status) {
    switch (status) {
    case tervalo::TrackingStatus::INIT: return "INIT";
    case tervalo::TrackingStatus::TRACKING: return "TRACKING";
    case tervalo::TrackingStatus::LOST_TRACKING: return "LOST_TRACKING";
    }
    // Reached only by a value that matches no enumerator, such as a cast integer.
    util::throwError("invalid tracking status");
}

tervalo::CameraPose cameraPoseAt(const tervalo::Pose &base, const tervalo::Vector3d &velocity,
                                 const tervalo::Vector3d &angularVelocity,
                                 const tervalo::Matrix4d &cameraToOutput,
                                 std::shared_ptr<const tervalo::Camera> camera) {
    tervalo::CameraPose result;
    // Goes from camera to device through cameraToOutput, then from device to world through base.
    result.pose = tervalo::Pose::fromMatrix(base.time, multiply(base.asMatrix(), cameraToOutput));
    // A rotating device moves an off-centre camera: v + w x (camera - device).
    const tervalo::Vector3d &w = angularVelocity;
    // The offset is taken between world positions, so it shares its axes with the velocities.
    // Turning at w = (0, 0, 2) with an offset of (0.1, 0, 0) adds (0, 0.2, 0).
    const double rx = result.pose.position.x - base.position.x;
    const double ry = result.pose.position.y - base.position.y;
    const double rz = result.pose.position.z - base.position.z;
    result.velocity = {velocity.x + (w.y * rz - w.z * ry), velocity.y + (w.z * rx - w.x * rz),
                       velocity.z + (w.x * ry - w.y * rx)};
    result.camera = std::move(camera);
    return result;
}

tervalo::CameraPose InternalAPI::Output::getCameraPose(int cameraIndex) const {
    // A negative index becomes a huge unsigned value, so the range test rejects it too. Both lists
    // are tested because their lengths may differ.
    const auto index = static_cast<std::size_t>(cameraIndex);
    if (index >= cameraToOutput.size() || index >= cameras.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return cameraPoseAt(pose, velocity, angularVelocity, cameraToOutput[index], cameras[index]);
}

std::string InternalAPI::Output::asJson() const {
    nlohmann::json r;
    // Merged before the fields below so that those win: a "time" key in the extras is replaced by
    // the pose's time.
    if (!extrasJson.empty()) {
        // Strict: exceptions on error, no comments. A non-object fails in update.
        r.update(nlohmann::json::parse(extrasJson, nullptr, true, false));
    }
    r["time"] = pose.time;
    r["position"] = vectorToJson(pose.position);
    r["orientation"] = quaternionToJson(pose.orientation);
    r["velocity"] = vectorToJson(velocity);
    r["angularVelocity"] = vectorToJson(angularVelocity);
    r["acceleration"] = vectorToJson(acceleration);
    r["status"] = trackingStatusName(status);
    r["positionCovariance"] = matrixToJson(positionCovariance);
    r["velocityCovariance"] = matrixToJson(velocityCovariance);
    if (globalPose) r["globalPose"] = globalPoseToJson(*globalPose);
    // Compact, UTF-8 kept as is, invalid UTF-8 an error.
    return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

} // namespace api
