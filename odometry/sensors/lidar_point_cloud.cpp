/*
 * Turns one queued lidar scan into a cloud in the target frame with the rig's motion during the
 * scan taken out. processLidar picks the scan and its calibration and calls
 * processLidarPointCloud, which has collectPoints filter the scan into the scratch vector, sorts
 * that by time and walks it alongside the pose trail from the oldest pose on. The sort must come
 * before the walk, because the trail segment only moves towards newer poses. The scratch vector
 * and the clouds belong to the caller and are emptied before being refilled.
 */
#include "odometry/sensors/lidar_point_cloud.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/sensors/vio_adapter.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace odometry {
namespace {

// The HESAI PandarXT-32: 2000 columns of 32 rings.
constexpr int HESAI_MODEL = 2;
constexpr int HESAI_RINGS = 32;
constexpr int HESAI_COLUMNS = 2000;
// Degrees to radians as the sector has always been computed, in single
// precision.
constexpr float DEGREES_TO_RADIANS = 0.01745329238474369f;
// A normal needs the point and at least four neighbours.
constexpr std::size_t MIN_NORMAL_POINTS = 5;
// Points within a bin share one pose transform, taken at the bin's middle.
constexpr double BIN_LENGTH = 0.0005;
// Half of BIN_LENGTH; the two must change together.
constexpr double BIN_MIDDLE = 0.00025;

// Kept as the unit vector of the middle azimuth and the cosine of the half width, so a point is
// tested with a dot product and the wrap at 360 degrees needs no special case there.
struct ExcludedSector {
    bool enabled = false;
    float cosMiddle = 0.0f;
    float sinMiddle = 0.0f;
    float cosHalfWidth = 0.0f;
    float squaredRadius = 0.0f;
};

// Any count other than three gives a disabled sector, which covers the unset forms that
// checkLidarParameters lets through.
ExcludedSector excludedSector(const std::vector<double> &values) {
    ExcludedSector sector;
    if (values.size() != 3) return sector;
    const float start = static_cast<float>(values[0]);
    float end = static_cast<float>(values[1]);
    const float radius = static_cast<float>(values[2]);
    // A sector through azimuth 0 has its start above its end: 350 to 10 becomes 350 to 370, with
    // the middle at 360, which fmod takes back to 0, and a half width of 10 degrees.
    if (start > end) end += 360.0f;
    const float middle = std::fmod((start + end) * 0.5f, 360.0f) * DEGREES_TO_RADIANS;
    sector.enabled = true;
    sector.cosMiddle = std::cos(middle);
    sector.sinMiddle = std::sin(middle);
    sector.cosHalfWidth = std::cos((end - start) * DEGREES_TO_RADIANS * 0.5f);
    sector.squaredRadius = radius * radius;
    return sector;
}

bool insideSector(const ExcludedSector &sector, const Eigen::Vector3f &p, float squaredDistance) {
    if (!sector.enabled || squaredDistance > sector.squaredRadius) return false;
    float u = p.x();
    float v = p.y();
    const float horizontal = std::sqrt(u * u + v * v);
    // A point straight above or below the lidar has no azimuth: u and v stay 0, and it counts as
    // inside only when the half width exceeds 90 degrees.
    if (horizontal > 0.0f) {
        u /= horizontal;
        v /= horizontal;
    }
    // A larger cosine means a smaller angle. For a half width of 10 degrees the limit is about
    // 0.985: a point 5 degrees off the middle gives 0.996 and is inside, one 20 degrees off gives
    // 0.940 and is not.
    return u * sector.cosMiddle + v * sector.sinMiddle > sector.cosHalfWidth;
}

// The scan as a grid of rings (rows) and columns.
struct ScanGrid {
    const std::vector<util::LidarPoint> &points;
    int rings;
    int columns;

    // Null outside the grid or the scan, or for an invalid point.
    const util::LidarPoint *at(int ring, int column) const {
        if (ring < 0 || ring >= rings || column < 0 || column >= columns) return nullptr;
        // Points are stored column by column: with 32 rings, ring 3 of column 2 is at 2 * 32 + 3 =
        // 67. The size check below covers scans shorter than the full grid.
        const std::size_t index = static_cast<std::size_t>(column) * rings + ring;
        if (index >= points.size() || !points[index].valid) return nullptr;
        return &points[index];
    }
};

Eigen::Vector3f position(const util::LidarPoint &point) {
    return Eigen::Vector3f(point.x, point.y, point.z);
}

// The normal of the surface around the point at (ring, column) from its grid
// neighbours, facing the lidar; false when too few neighbours are close.
bool surfaceNormal(const ScanGrid &grid, int ring, int column, int columnStep, int window,
                   float maxDistance, std::vector<Eigen::Vector3d> &neighbours,
                   Eigen::Vector3f &normal) {
    // The centre must be a valid grid point, since the pointer is not tested here; collectPoints
    // checks it first.
    const Eigen::Vector3f center = position(*grid.at(ring, column));
    const float maxSquaredDistance = maxDistance * maxDistance;
    neighbours.clear();
    neighbours.push_back(center.cast<double>());
    for (int i = -window; i <= window; ++i) {
        for (int j = -window; j <= window; ++j) {
            // Keeps a disc of the grid, not a square. A window of 1 leaves the four direct
            // neighbours, so all four must be close enough to reach MIN_NORMAL_POINTS together
            // with the centre.
            if ((i == 0 && j == 0) || i * i + j * j > window * window) continue;
            // Neighbours are columnStep columns apart: a window of 2 with a step of 4 reaches 8
            // columns to each side. Columns do not wrap round from the last to the first.
            const util::LidarPoint *neighbour = grid.at(ring + i, column + j * columnStep);
            if (!neighbour) continue;
            const Eigen::Vector3f p = position(*neighbour);
            if ((p - center).squaredNorm() < maxSquaredDistance) {
                neighbours.push_back(p.cast<double>());
            }
        }
    }
    if (neighbours.size() < MIN_NORMAL_POINTS) return false;

    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d &p : neighbours) centroid += p;
    centroid /= static_cast<double>(neighbours.size());
    // Points on a plane spread hardly at all across it, so the direction with the smallest
    // singular value of their scatter matrix is the surface normal.
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (const Eigen::Vector3d &p : neighbours) {
        scatter += (p - centroid) * (p - centroid).transpose();
    }
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(scatter, Eigen::ComputeFullU);
    // Singular values come in decreasing order.
    Eigen::Vector3d n = svd.matrixU().col(2);
    // The fit leaves the sign open. The lidar is the origin, so -center points towards it: for a
    // centre (10, 0, 0) and n = (1, 0, 0) the product is -10 and n is flipped.
    if (-center.cast<double>().dot(n) < 0.0) n = -n;
    if (n.norm() > 0.0) n.normalize();
    normal = n.cast<float>();
    return true;
}

// Appends ring by ring, so the result is not sorted by time. The column step must be at least 1 or
// the inner loop would not end; processLidarPointCloud has that checked before calling.
void collectPoints(const util::LidarSample &scan, const Parameters &parameters,
                   std::vector<ProcessedLidarPoint> &out) {
    const ParametersTracker &tracker = parameters.tracker;
    const bool normals = tracker.pointCloudNormalsEnabled;
    const ExcludedSector sector = excludedSector(parameters.odometry.lidarExclusionSector);
    const float minRange = tracker.pointCloudMinDepth;
    const float maxRange = tracker.pointCloudMaxDepth;
    const int step = static_cast<int>(parameters.odometry.lidarColumnStep);
    const bool hesai = scan.model == HESAI_MODEL;
    // Any other model becomes a single ring as long as the scan, so the column step then simply
    // takes every step-th point.
    const ScanGrid grid{scan.points, hesai ? HESAI_RINGS : 1,
                        hesai ? HESAI_COLUMNS : static_cast<int>(scan.points.size())};

    std::vector<Eigen::Vector3d> neighbours;
    for (int ring = 0; ring < grid.rings; ++ring) {
        for (int column = 0; column < grid.columns; column += step) {
            const util::LidarPoint *point = grid.at(ring, column);
            if (!point) continue;
            const Eigen::Vector3f p = position(*point);
            const float squaredDistance = p.squaredNorm();
            // A range limit of 0 or below is switched off.
            if (maxRange > 0.0f && squaredDistance > maxRange * maxRange) continue;
            if (minRange > 0.0f && squaredDistance < minRange * minRange) continue;
            if (insideSector(sector, p, squaredDistance)) continue;
            ProcessedLidarPoint processed;
            // With normals wanted, a point without enough close neighbours is dropped whole, so
            // every kept point has a normal.
            if (normals && !surfaceNormal(grid, ring, column, step, tracker.normalRadiusPixels,
                                          tracker.normalMaxNeighbourDistance, neighbours,
                                          processed.normal)) {
                continue;
            }
            processed.position = p;
            processed.time = point->time;
            processed.intensity = point->intensity;
            out.push_back(processed);
        }
    }
}

// The intensity truncated to a byte; out-of-range values saturate.
std::uint8_t grayFromIntensity(float intensity) {
    // Written as a negation so that NaN also gives 0; casting NaN to an integer is undefined.
    if (!(intensity > 0.0f)) return 0;
    if (intensity >= 255.0f) return 255;
    return static_cast<std::uint8_t>(intensity);
}

// One stretch of the trail between two poses, older first.
struct TrailSegment {
    // The end poses are cached, so whoever changes `older` must call load() again.
    TrailSegment(const VioAdapter &trail, int older) : trail(trail), older(older) { load(); }

    const VioAdapter &trail;
    // The older pose; the newer one is `older - 1` (-1 the current pose).
    int older;
    double t0 = 0.0, t1 = 0.0;
    Eigen::Vector3d p0, p1;
    Eigen::Vector4d q0, q1;

    void load() {
        t0 = trail.poseTime(older);
        p0 = trail.position(older);
        q0 = trail.orientation(older);
        t1 = trail.poseTime(older - 1);
        p1 = trail.position(older - 1);
        q1 = trail.orientation(older - 1);
    }

    // The IMU-to-world pose at time t within the segment; equal pose times
    // give the older pose.
    Eigen::Matrix4d poseAt(double t) const {
        // Runs from 0 at the older pose to 1 at the newer: between poses at 10.0 and 10.1, time
        // 10.025 gives 0.25. It is not clamped, so the caller must keep t within the segment.
        const double lambda = t1 != t0 ? (t - t0) / (t1 - t0) : 0.0;
        return poseToMatrix(p0 + lambda * (p1 - p0), slerpPose(q0, q1, lambda));
    }
};

} // namespace

void checkLidarParameters(const Parameters &parameters) {
    const ParametersOdometry &p = parameters.odometry;
    if (p.lidarColumnStep < 1) {
        throw std::invalid_argument("`lidarColumnStep` must be at least 1.");
    }
    const std::vector<double> &sector = p.lidarExclusionSector;
    const bool unset = sector.empty() || (sector.size() == 1 && sector[0] == 0.0);
    if (!unset && sector.size() != 3) {
        throw std::invalid_argument(
            "`lidarExclusionSector` needs three values (start azimuth, end azimuth, distance), "
            "got " + std::to_string(sector.size()) + ".");
    }
}

void processLidarPointCloud(const util::LidarSample &scan, const Eigen::Matrix4d &target,
                            util::PointCloud &cloud, const LidarCalibration &calibration,
                            const VioAdapter &trail, const Parameters &parameters,
                            std::vector<ProcessedLidarPoint> &scratch) {
    checkLidarParameters(parameters);
    const bool normals = parameters.tracker.pointCloudNormalsEnabled;
    if (normals && scan.model != HESAI_MODEL) {
        util::throwError("Point cloud normal computation only supported for HESAI lidar.");
    }
    const bool colors = parameters.odometry.lidarIntensityAsGray;
    cloud.clear();
    scratch.clear();
    const Eigen::Matrix4d lidarToImu = calibration.imuToLidar.inverse();

    collectPoints(scan, parameters, scratch);
    if (scratch.empty() || trail.poseCount() <= 0) return;
    std::sort(scratch.begin(), scratch.end(),
              [](const ProcessedLidarPoint &a, const ProcessedLidarPoint &b) {
                  return a.time < b.time;
              });

    TrailSegment segment(trail, trail.poseCount() - 1);
    // Minus infinity makes the first point open a bin.
    double binTime = -std::numeric_limits<double>::infinity();
    double binMiddle = 0.0;
    Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
    for (const ProcessedLidarPoint &point : scratch) {
        // A bin starts at its first point, not on a fixed raster: a point at 1.0000 opens a bin
        // with its middle at 1.00025, and points up to 1.0005 reuse its transform.
        if (point.time > binTime + BIN_LENGTH) {
            binTime = point.time;
            binMiddle = point.time + BIN_MIDDLE;
            // While the bin lies before the oldest stored pose the segment stays put and the
            // transform is left alone, since the bin's points are skipped below.
            if (!(segment.t0 > binMiddle)) {
                while (binMiddle > segment.t1) {
                    // This segment already ends at the current pose, so there is no newer one to
                    // move to. The bin's middle decides, not the point's own time.
                    if (segment.older == 0) {
                        util::warn("Lidar times past current pose time\n");
                        return;
                    }
                    --segment.older;
                    segment.load();
                }
                // Read from right to left: lidar to IMU, IMU to the odometry frame at the bin's
                // middle, then on to the target frame.
                transform = (target * segment.poseAt(binMiddle) * lidarToImu).cast<float>();
            }
        }
        // The bin lies before the oldest stored pose.
        if (segment.t0 > binMiddle) continue;
        cloud.points.push_back((transform * point.position.homogeneous()).head<3>());
        // Normals are directions, so only the 3x3 part applies. Points, normals and colours are
        // appended in step, so one index means the same point in each filled list.
        if (normals) cloud.normals.push_back(transform.topLeftCorner<3, 3>() * point.normal);
        if (colors) cloud.colors.addGray(grayFromIntensity(point.intensity));
    }
    cloud.centroid.setZero();
}

void processLidar(const VioAdapter &trail, std::vector<std::shared_ptr<util::LidarSample>> &queue,
                  util::PointCloud &cloud, int frameIndex, double time,
                  const Eigen::Matrix4d &target, const Parameters &parameters,
                  std::vector<ProcessedLidarPoint> &scratch, util::PointCloud &debugCloud,
                  DebugPublisher *publisher) {
    cloud.clear();
    // The last scan is never dropped here: of scans at 1.0, 1.1 and 1.2, a time of 1.05 removes
    // the first, while a time of 5.0 still leaves the one at 1.2.
    while (queue.size() >= 2 && (time < 0.0 || queue.front()->time < time)) {
        queue.erase(queue.begin());
    }
    if (queue.empty()) return;
    // Refers to the sample owned by the queue entry, which must therefore stay until the end of
    // the function.
    const util::LidarSample &scan = *queue.front();
    if (scan.points.empty() || trail.poseCount() == 0) return;

    const auto calibration =
        std::find_if(parameters.lidars.begin(), parameters.lidars.end(),
                     [&](const LidarCalibration &c) { return c.model == scan.model; });
    if (calibration == parameters.lidars.end()) {
        util::throwError("Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.",
                         static_cast<int>(scan.model));
    }
    processLidarPointCloud(scan, target, cloud, *calibration, trail, parameters, scratch);

    if (publisher) {
        publisher->publishPointCloud(frameIndex, cloud, cloud.colors, false);
        // Index 0 is the newest stored pose, used when no positive time is given.
        const std::pair<bool, int> pose = time > 0.0 ? trail.findNearestPose(time, 0.0)
                                                     : std::pair<bool, int>(true, 0);
        if (pose.first) {
            const Eigen::Matrix4d imuToWorld =
                poseToMatrix(trail.position(pose.second), trail.orientation(pose.second));
            // One pose for the whole scan, and no filtering below, so the debug cloud shows the
            // scan as it looks without motion compensation.
            const Eigen::Matrix4f transform =
                (target * imuToWorld * calibration->imuToLidar.inverse()).cast<float>();
            debugCloud.clear();
            for (const util::LidarPoint &point : scan.points) {
                debugCloud.points.push_back((transform * position(point).homogeneous()).head<3>());
                if (parameters.odometry.lidarIntensityAsGray) {
                    debugCloud.colors.addGray(grayFromIntensity(point.intensity));
                }
            }
            publisher->publishPointCloud(frameIndex, debugCloud, debugCloud.colors, true);
        }
    }
    queue.erase(queue.begin());
}

} // namespace odometry
