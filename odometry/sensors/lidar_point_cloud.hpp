#ifndef TERVALO_ODOMETRY_LIDAR_POINT_CLOUD_HPP
#define TERVALO_ODOMETRY_LIDAR_POINT_CLOUD_HPP

// Lidar scans into motion-compensated point clouds: every point is moved into
// the wanted frame with the odometry pose interpolated at the point's own
// time, so a scan taken while the rig moves is not smeared. Range, sector and
// column filters thin the scan; optional normals (HESAI PandarXT-32 only) and
// intensity colours. The point-cloud handler owns the scratch buffers and
// calls these on the thread that processes synchronised samples.

#include <memory>
#include <vector>

#include <Eigen/Core>

namespace util {
struct LidarSample;
struct PointCloud;
}

namespace odometry {

class DebugPublisher;
class VioAdapter;
struct LidarCalibration;
struct Parameters;

// One kept lidar point, in the lidar frame.
struct ProcessedLidarPoint {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    double time = 0.0;
    float intensity = 0.0f;
    // Zero without normals.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
};

// Throws std::invalid_argument when `lidarColumnStep` is 0 or
// `lidarExclusionSector` holds anything but nothing, the single default 0 or
// three values.
void checkLidarParameters(const Parameters &parameters);

// The cloud of one scan in the frame of `target` (a transform from the
// odometry frame). Points before the oldest trail pose are dropped; points
// after the current pose end the processing with a warning, keeping the
// points added so far. Throws std::runtime_error for normals of a model other
// than the HESAI PandarXT-32, and what checkLidarParameters throws.
void processLidarPointCloud(const util::LidarSample &scan, const Eigen::Matrix4d &target,
                            util::PointCloud &cloud, const LidarCalibration &calibration,
                            const VioAdapter &trail, const Parameters &parameters,
                            std::vector<ProcessedLidarPoint> &scratch);

// The lidar operation of the point-cloud handler. Prunes the queue (oldest
// first) to the first scan not earlier than `time` (a negative time: the
// newest scan), processes that scan into `cloud`, hands the cloud and the
// uncompensated raw cloud to the debug publisher (when not null) and removes
// the scan from the queue. Nothing happens, and the scan stays queued, when
// it has no points or the trail no poses. A scan whose model has no
// calibration throws std::runtime_error and stays queued. `frameIndex` only
// goes to the publisher; `debugCloud` is the handler's scratch cloud.
void processLidar(const VioAdapter &trail, std::vector<std::shared_ptr<util::LidarSample>> &queue,
                  util::PointCloud &cloud, int frameIndex, double time,
                  const Eigen::Matrix4d &target, const Parameters &parameters,
                  std::vector<ProcessedLidarPoint> &scratch, util::PointCloud &debugCloud,
                  DebugPublisher *publisher);

} // namespace odometry

#endif
