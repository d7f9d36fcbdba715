#ifndef TERVALO_API_OUTPUT_HPP
#define TERVALO_API_OUTPUT_HPP

// api::InternalAPI::Output, the concrete tervalo::VioOutput: the public fields
// plus what the JSON form and the camera poses need. Objects live in the
// session's pool "API output store"; the output conversion writes one while
// nobody else holds it, after that it is read-only and may be read from any
// thread.

#include <memory>
#include <string>
#include <vector>

#include "api/internal_api.hpp"
#include "tervalo/camera.hpp"
#include "tervalo/camera_pose.hpp"
#include "tervalo/types.hpp"
#include "tervalo/vio_output.hpp"

namespace api {

class InternalAPI::Output : public tervalo::VioOutput {
public:
    float focalLength = 0;  // -1 when the odometry has none
    bool stationaryVisual = false;
    bool stationaryImu = false;
    // The session's totals before this output was counted.
    double travelledDistance = 0;
    double travelledDistanceXY = 0;
    tervalo::Vector3d biasMeanGyroscopeAdditive;
    tervalo::Vector3d biasMeanAccelerometerAdditive;
    tervalo::Vector3d biasMeanBma;
    tervalo::Vector3d biasMeanAccelerometerTransform;
    tervalo::Vector3d biasVarianceGyroscopeAdditive;
    tervalo::Vector3d biasVarianceAccelerometerAdditive;
    tervalo::Vector3d biasVarianceBma;
    tervalo::Vector3d biasVarianceAccelerometerTransform;
    // The odometry's camera-IMU time shift (s) and its frame's visual update
    // (tracks tried, applied, refused by the gate; 0 on other outputs).
    double timeShift = 0;
    int visualUpdateTried = 0;
    int visualUpdateUsed = 0;
    int visualUpdateGateRejected = 0;
    int globalStatus = 0;  // the odometry's raw global-pose status
    float trackingQuality = 0;
    bool hasAboveGroundLevel = false;
    double aboveGroundLevel = 0;
    // A record of the odometry output that must live as long as this output.
    std::shared_ptr<const void> auxiliary;
    // Compact JSON object merged into asJson (empty: nothing to merge).
    std::string extrasJson;
    std::vector<tervalo::Matrix4d> cameraToOutput;
    std::vector<std::shared_ptr<const tervalo::Camera>> cameras;

    // Throws std::out_of_range for a camera without matrix or camera object.
    tervalo::CameraPose getCameraPose(int cameraIndex) const override;
    // Throws std::runtime_error for a status out of range, and the JSON
    // library's errors for an extras text that is not a JSON object.
    std::string asJson() const override;
};

// "INIT", "TRACKING", "LOST_TRACKING"; "invalid tracking status" error otherwise.
const char *trackingStatusName(tervalo::TrackingStatus status);

// The camera's pose and velocity for a device at `base` moving with
// `velocity` and `angularVelocity`: world pose base * cameraToOutput, velocity
// with the lever-arm term.
tervalo::CameraPose cameraPoseAt(const tervalo::Pose &base, const tervalo::Vector3d &velocity,
                                 const tervalo::Vector3d &angularVelocity,
                                 const tervalo::Matrix4d &cameraToOutput,
                                 std::shared_ptr<const tervalo::Camera> camera);

} // namespace api

#endif
