/*
 * Derives starting values fx, fy, cx, cy from detected target corners, in two independent ways.
 * The first works on a single image: it fits a focal length to growing stretches of each corner
 * line, estimates a target pose with each candidate and keeps the one with the lowest mean
 * reprojection error. The second solves one least-squares system over the homographies of several
 * images and needs a flat target. Both fix the principal point at the image centre, and both
 * return false when no usable estimate comes out.
 */
#include "calib/calibration/initial_intrinsics.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <Eigen/Cholesky>
#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "calib/calibration/initial_poses.hpp"
#include "calib/camera/camera_variant.hpp"

namespace calib {
namespace {

// Unit-length column of a homography, as a 3-vector.
Eigen::Vector3d normalised(const Eigen::Vector3d &v) { return v / v.norm(); }

} // namespace

// The output is written only on success, so a false result leaves the caller's intrinsics as they
// were.
bool initIntrinsicsForCamera(const std::vector<Eigen::Vector2d> &corners,
                             const std::vector<int> &cornerIds, const CalibrationPattern &pattern,
                             int width, int height, Eigen::Vector4d &intrinsics,
                             std::size_t minCount) {
    if (cornerIds.empty()) return false;
    // Pixel centres lie at whole numbers, so a width of 640 has its centre at 319.5, midway
    // between columns 0 and 639.
    const double cx = width * 0.5 - 0.5, cy = height * 0.5 - 0.5;

    // Gives access by id while walking a line. If an id occurs twice, its later corner is the one
    // used for the fit.
    std::map<int, Eigen::Vector2d> pixelById;
    for (std::size_t i = 0; i < cornerIds.size() && i < corners.size(); ++i) {
        pixelById[cornerIds[i]] = corners[i];
    }
    CornerDetection detection;
    detection.corners = corners;
    detection.corner_ids = cornerIds;
    const std::vector<std::vector<int>> lines = pattern.createPattern()->cornerLines();

    double bestError = std::numeric_limits<double>::max();
    double bestGamma = 0.0;
    bool success = false;
    for (const std::vector<int> &line : lines) {
        // A line shorter than minCount must be seen completely: with minCount 4, a line of 3
        // corners needs all 3. The same k is later the least number of pose inliers.
        const std::size_t k = std::min(line.size(), minCount);
        std::vector<Eigen::Vector4d> rows;
        for (int id : line) {
            const auto found = pixelById.find(id);
            if (found == pixelById.end()) continue;
            const double x = found->second.x() - cx, y = found->second.y() - cy;
            rows.emplace_back(x, y, 0.5, -0.5 * (x * x + y * y));
            // From the k-th visible corner on, each further one triggers a new fit over all rows
            // so far. With k = 4 and six visible corners the line yields up to three candidates.
            if (rows.size() < k) continue;

            // The circle that the line's points lie on under a unified camera.
            Eigen::MatrixXd system(rows.size(), 4);
            for (std::size_t r = 0; r < rows.size(); ++r) system.row(r) = rows[r].transpose();
            // A full V also has a smallest singular vector below four rows.
            const Eigen::JacobiSVD<Eigen::MatrixXd> svd(system, Eigen::ComputeFullV);
            // Singular values are sorted in descending order, so the last column is the unit
            // vector that brings system * c closest to zero.
            const Eigen::Vector4d c = svd.matrixV().col(3);
            // A negative t has no real scale. A t of exactly 0 passes this test but makes s
            // infinite, and the checks on planarSquared and gamma then drop it.
            const double t = c(0) * c(0) + c(1) * c(1) + c(2) * c(3);
            if (t < 0) continue;
            const double s = std::sqrt(1.0 / t);
            const double planarSquared = (s * c(0)) * (s * c(0)) + (s * c(1)) * (s * c(1));
            // Keeps the divisor below away from zero: at the limit of 0.95, 1 - planarSquared is
            // still 0.0975.
            if (std::sqrt(planarSquared) > 0.95) continue;
            const double gamma = std::abs(s * c(2) / std::sqrt(1.0 - planarSquared));
            if (!std::isfinite(gamma)) continue;

            Eigen::Matrix<double, 5, 1> ucm;
            // With alpha 0.5 the projection divides by half of (d + z), which cancels the halved
            // gamma: x maps to gamma * x / (d + z) + cx. On the axis d equals z, so gamma / 2 acts
            // as the pinhole focal length, the value returned at the end.
            ucm << gamma / 2, gamma / 2, cx, cy, 0.5;
            const CameraVariant candidate{UnifiedCamera(ucm)};
            lie::SE3 pose;
            if (estimateTargetPose(candidate, detection, pattern.corner_points, pose) < k) continue;
            double error = 0.0;
            const std::size_t used = ucmPoseReprojectionError(ucm, detection, pattern.corner_points, pose, error);
            if (used < k) continue;
            if (error / used < bestError) {
                bestGamma = gamma;
                bestError = error / used;
                success = true;
            }
        }
    }
    if (success) intrinsics << bestGamma / 2, bestGamma / 2, cx, cy;
    return success;
}

// Each homography gives two linear equations in 1/fx² and 1/fy², so one detection is the minimum.
// A single detection without a homography fails the whole call.
bool solveInitialIntrinsics(const std::vector<const CornerDetection *> &detections,
                            const CalibrationPattern &pattern, int width, int height,
                            Eigen::Vector4d &intrinsics) {
    if (detections.empty()) return false;
    const double cx = width * 0.5 - 0.5, cy = height * 0.5 - 0.5;
    const Eigen::Index n = static_cast<Eigen::Index>(detections.size());
    Eigen::MatrixXd A(2 * n, 2);
    Eigen::VectorXd b(2 * n);

    for (Eigen::Index i = 0; i < n; ++i) {
        const CornerDetection &detection = *detections[i];
        std::vector<cv::Point2d> objectPoints, imagePoints;
        for (std::size_t j = 0; j < detection.corners.size(); ++j) {
            // The z coordinate is dropped, so the equations hold only for targets whose corners
            // share the plane z = 0. An id outside the pattern throws from at.
            const Eigen::Vector4d &point = pattern.corner_points.at(detection.corner_ids.at(j));
            objectPoints.emplace_back(point.x(), point.y());
            imagePoints.emplace_back(detection.corners[j].x(), detection.corners[j].y());
        }
        cv::Mat homography;
        try {
            // Method 0 is a plain fit over all points without outlier rejection, so the threshold
            // does not exclude any corner.
            homography = cv::findHomography(objectPoints, imagePoints, 0, 3.0, cv::noArray(), 2000, 0.995);
        } catch (const cv::Exception &) {
            // Too few or degenerate points: no estimate from this set.
            return false;
        }
        if (homography.empty()) return false;
        Eigen::Matrix3d H;
        cv::cv2eigen(homography, H);
        // Moves the principal point to the origin, which leaves the two focal lengths as the only
        // unknowns.
        H.row(0) -= cx * H.row(2);
        H.row(1) -= cy * H.row(2);

        // The columns p and q are images of two perpendicular target axes of equal length, so p +
        // q and p - q are perpendicular directions too. The sums are taken before p and q are
        // normalised, since scaling them separately would break the equal length.
        const Eigen::Vector3d p = H.col(0), q = H.col(1);
        const Eigen::Vector3d d1 = normalised((p + q) / 2), d2 = normalised((p - q) / 2);
        const Eigen::Vector3d pu = normalised(p), qu = normalised(q);
        A.row(2 * i) << pu(0) * qu(0), pu(1) * qu(1);
        b(2 * i) = -pu(2) * qu(2);
        A.row(2 * i + 1) << d1(0) * d2(0), d1(1) * d2(1);
        b(2 * i + 1) = -d1(2) * d2(2);
    }

    // The solution holds the inverse squares: f(0) = 4e-6 gives fx = sqrt(250000) = 500. The
    // absolute value keeps the root real when noise makes an entry negative.
    const Eigen::Vector2d f = (A.transpose() * A).ldlt().solve(A.transpose() * b);
    intrinsics << std::sqrt(std::abs(1.0 / f(0))), std::sqrt(std::abs(1.0 / f(1))), cx, cy;
    // A zero in f turns into an infinite focal length and is refused here, after intrinsics has
    // already been overwritten.
    return intrinsics.allFinite();
}

} // namespace calib
