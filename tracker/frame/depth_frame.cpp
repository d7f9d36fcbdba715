/*
 * Turns colour-image pixels into distances and 3D points, using either a 16-bit depth map or a
 * disparity image, and builds a point cloud from the same data. The cameras and their relative
 * pose are set first by reset, which also drops the old bitmap; setDepthBitmap then checks the new
 * bitmap against that geometry. A query takes one of three routes: through the sampler for
 * disparities, straight to a cell for an aligned depth map, or by a search along the epipolar line
 * otherwise. Point queries return the squared distance from the camera centre, and a negative
 * value means no point.
 */
#include "tracker/frame/depth_frame.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/stereo_disparity.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/point_cloud.hpp"

namespace tracker {
namespace {

// The epipolar search visits at most this many depth pixels.
constexpr int MAX_SEARCH_STEPS = 10000;
// Raw depth values are 16-bit: nothing lies beyond this many depth units.
constexpr double MAX_RAW_DEPTH = 32768.0;
// A normal needs the centre point and at least four neighbours.
constexpr std::size_t MIN_NORMAL_POINTS = 5;
// Pixel coordinates beyond this are outside every image (and would overflow int).
constexpr float MAX_PIXEL_COORDINATE = 1e9f;

// False for NaN and infinity too, since the comparison then fails. The limit lies below the int
// maximum of about 2.1e9, so a coordinate that passes can be cast to int.
bool isUsableCoordinate(float value) { return std::abs(value) < MAX_PIXEL_COORDINATE; }

Eigen::Vector3d transformPoint(const Eigen::Matrix4d &transform, const Eigen::Vector3d &point) {
    const Eigen::Vector4d h = transform * point.homogeneous();
    return h.head<3>() / h.w();
}

class DepthFrameImpl final : public DepthFrame {
public:
    explicit DepthFrameImpl(const odometry::Parameters &parameters) : parameters(parameters) {}

    // The cloud object is emptied and reused rather than replaced, so a pointer handed out earlier
    // by getPointCloud sees its contents change.
    void reset(int newWidth, int newHeight, double newDepthScale, bool newAligned,
               std::shared_ptr<const Camera> newColorCamera,
               std::shared_ptr<const Camera> newDepthCamera, const Eigen::Matrix4d &transform0,
               const std::optional<Eigen::Matrix4d> &transform1) override {
        width = newWidth;
        height = newHeight;
        depthScale = newDepthScale;
        aligned = newAligned;
        colorCamera = std::move(newColorCamera);
        depthCamera = std::move(newDepthCamera);
        pointCloudComputed = false;
        if (pointCloud) pointCloud->clear();
        depthBitmap.reset();
        sampler = nullptr;
        cellScaleX = 1.0;
        cellScaleY = 1.0;
        secondFromFirst = Eigen::Matrix4d::Identity();
        // Goes from the first camera back to the common frame and on into the second. Without
        // transform1 the identity stays, and both cameras share one coordinate system.
        if (transform1) secondFromFirst = *transform1 * transform0.inverse();
        firstFromSecond = secondFromFirst.inverse();
    }

    void setDepthBitmap(std::shared_ptr<util::Bitmap> bitmap,
                        const StereoDisparity *newSampler) override {
        // The check comes before any member changes: if it throws, the previous bitmap, sampler
        // and cell scale stay together. It compares against the sizes and cameras that reset
        // stored, so reset has to run first.
        Eigen::Vector2d cellScale(1.0, 1.0);
        if (bitmap) cellScale = checkBitmap(*bitmap, newSampler);
        depthBitmap = std::move(bitmap);
        sampler = newSampler;
        cellScaleX = cellScale.x();
        cellScaleY = cellScale.y();
    }

    float getDistance(const Eigen::Vector2f &pixel) const override {
        if (sampler) {
            Eigen::Vector2f disparityPixel;
            if (!depthBitmap || !toDisparityPixel(pixel, disparityPixel)) return -1.0f;
            return sampler->distanceAt(*depthBitmap, disparityPixel);
        }
        Eigen::Vector3d point;
        const float squared = getPoint(pixel, point);
        // Negative results pass through unchanged, because their square root would be NaN.
        return squared >= 0.0f ? std::sqrt(squared) : squared;
    }

    float getPoint(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const override {
        if (!depthBitmap) return -1.0f;
        // A disparity lives in the colour image's own grid.
        if (!aligned && !sampler) return searchAlongRay(pixel, point);
        Eigen::Vector2f grid = pixel;
        if (sampler && !toDisparityPixel(pixel, grid)) return -1.0f;
        if (!isUsableCoordinate(grid.x()) || !isUsableCoordinate(grid.y())) return -1.0f;
        Eigen::Vector3f found;
        // With a sampler, grid is already in disparity coordinates, so the call must be the one
        // that takes bitmap cells; getPointAtPixel would map the pixel a second time.
        const float squared = sampler ? getPointAtDepthPixel(static_cast<int>(grid.x()),
                                                             static_cast<int>(grid.y()), found)
                                      : getPointAtPixel(static_cast<int>(grid.x()),
                                                        static_cast<int>(grid.y()), found);
        // The caller's point is left untouched when no depth was found.
        if (squared >= 0.0f) point = found.cast<double>();
        return squared;
    }

    std::shared_ptr<util::PointCloud> getPointCloud() override {
        // Built once per reset. An empty cloud counts as computed too, so a frame without usable
        // depth is not scanned again.
        if (pointCloudComputed) return pointCloud;
        if (!pointCloud) pointCloud = std::make_shared<util::PointCloud>();
        util::PointCloud &cloud = *pointCloud;
        cloud.clear();
        if (depthBitmap) fillPointCloud(cloud);
        if (!cloud.points.empty()) {
            // Summed in double, because a float sum over many points would lose the small
            // contributions.
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            for (const Eigen::Vector3f &p : cloud.points) sum += p.cast<double>();
            cloud.centroid = (sum / static_cast<double>(cloud.points.size())).cast<float>();
        }
        pointCloudComputed = true;
        return pointCloud;
    }

    bool hasDepth() const override { return static_cast<bool>(depthBitmap); }
    std::shared_ptr<const Camera> getColorCamera() const override { return colorCamera; }
    std::shared_ptr<util::Bitmap> getDepthBitmap() const override { return depthBitmap; }
    double getDepthScale() const override { return depthScale; }
    std::shared_ptr<const Camera> getDepthCamera() const override { return depthCamera; }

    float getPointAtPixel(int x, int y, Eigen::Vector3f &point) const override {
        if (!depthBitmap) return -1.0f;
        if (sampler) {
            Eigen::Vector2f grid;
            if (!toDisparityPixel(Eigen::Vector2f(x, y), grid)) return -1.0f;
            return sampler->pointAt(*depthBitmap, static_cast<int>(grid.x()),
                                    static_cast<int>(grid.y()), point);
        }
        const int bitmapWidth = depthBitmap->getWidth();
        const int bitmapHeight = depthBitmap->getHeight();
        // With a colour image 640 wide and a map 160 wide, x = 639 gives 159.75 and so cell 159,
        // while x = -1 gives -0.25 and so cell -1. Coordinates for an unaligned map are taken as
        // depth cells and are not scaled.
        if (aligned && (bitmapWidth != width || bitmapHeight != height)) {
            if (width <= 0 || height <= 0) return -1.0f;
            // Floor, not truncation: colour pixels left of or above the image
            // must not land on the first depth cell.
            x = static_cast<int>(std::floor(static_cast<float>(x) / static_cast<float>(width) *
                                            static_cast<float>(bitmapWidth)));
            y = static_cast<int>(std::floor(static_cast<float>(y) / static_cast<float>(height) *
                                            static_cast<float>(bitmapHeight)));
        }
        return depthPixelPoint(x, y, point);
    }

    // Here x and y count cells of the bitmap itself, so no scaling or camera mapping is applied;
    // the point cloud walks the bitmap this way.
    float getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) const override {
        if (!depthBitmap) return -1.0f;
        if (sampler) return sampler->pointAt(*depthBitmap, x, y, point);
        return depthPixelPoint(x, y, point);
    }

private:
    // Refuses what later queries could not read correctly: disparities of
    // another size than the sampler serves, and depth maps that do not match
    // the depth camera that unprojects them. Returns the depth-camera pixels
    // per bitmap pixel.
    Eigen::Vector2d checkBitmap(const util::Bitmap &bitmap,
                                const StereoDisparity *newSampler) const {
        const Eigen::Vector2d same(1.0, 1.0);
        const cv::Mat &mat = bitmap.asMat();
        if (newSampler) {
            // Disparities are looked up with colour pixels or rectified pixels directly, without a
            // cell scale, so the size must match exactly.
            if (mat.type() != CV_16SC1 || mat.cols != width || mat.rows != height) {
                util::throwError("Depth frame: a disparity image must be %dx%d with one 16-bit "
                                 "signed channel, got %dx%d of type %d",
                                 width, height, mat.cols, mat.rows, mat.type());
            }
            return same;
        }
        if (mat.type() != CV_16UC1) {
            util::throwError("Depth frame: a depth image must have one 16-bit unsigned channel, "
                             "got type %d",
                             mat.type());
        }
        // Nothing to compare against. Without a depth camera the map is accepted, but
        // depthPixelPoint then returns -1 for every cell.
        if (!depthCamera || mat.cols <= 0 || mat.rows <= 0) return same;
        int cameraWidth = 0;
        int cameraHeight = 0;
        depthCamera->getDimensions(cameraWidth, cameraHeight);
        if (cameraWidth == mat.cols && cameraHeight == mat.rows) return same;
        if (!aligned) {
            util::throwError("Depth frame: the depth image of %dx%d pixels does not match the "
                             "depth camera (%dx%d)",
                             mat.cols, mat.rows, cameraWidth, cameraHeight);
        }
        // An aligned depth map may be a scaled copy of the camera's image
        // (often the colour camera stands in as depth camera): unproject its
        // cells at their places in the camera's own grid.
        return {static_cast<double>(cameraWidth) / mat.cols,
                static_cast<double>(cameraHeight) / mat.rows};
    }

    // A colour pixel in the disparity's grid: the same pixel for a disparity
    // of the colour image itself, else the pixel of the same ray in the
    // rectified camera the disparity was computed in.
    bool toDisparityPixel(const Eigen::Vector2f &pixel, Eigen::Vector2f &out) const {
        if (!isUsableCoordinate(pixel.x()) || !isUsableCoordinate(pixel.y())) return false;
        if (aligned) {
            out = pixel;
            return true;
        }
        // Only the rotation is applied to the ray, which treats both cameras as having the same
        // centre; no depth is known yet that could account for a translation.
        Eigen::Vector3d ray;
        Eigen::Vector2d mapped;
        if (!colorCamera || !depthCamera || !colorCamera->pixelToRay(pixel.cast<double>(), ray) ||
            !depthCamera->rayToPixel(secondFromFirst.topLeftCorner<3, 3>() * ray, mapped)) {
            return false;
        }
        // Round to the nearest cell, as the aligned case reads the cell under the pixel.
        out = (mapped.array() + 0.5).cast<float>();
        // Checked again after the mapping, since a projection can land far outside the image. A
        // mapped x of 12.6 leaves here as 13.1, which the int casts in getPoint and
        // getPointAtPixel turn into cell 13.
        return isUsableCoordinate(out.x()) && isUsableCoordinate(out.y());
    }

    // Point C: the depth cell (x, y) unprojected, in colour-camera coordinates.
    float depthPixelPoint(int x, int y, Eigen::Vector3f &point) const {
        const float raw = depthBitmap->getDepthAt(x, y, 1);
        if (!(raw > 0.0f)) return -1.0f;
        if (!depthCamera) return -1.0f;
        const double z = static_cast<float>(static_cast<double>(raw) * depthScale);
        // Cell centres are matched, not cell corners: with a scale of 4, cell 0 covers camera
        // pixels 0 to 3 and maps to 0.5 * 4 - 0.5 = 1.5. With a scale of 1 this gives x and y
        // back.
        const Eigen::Vector2d cameraPixel((x + 0.5) * cellScaleX - 0.5,
                                          (y + 0.5) * cellScaleY - 0.5);
        Eigen::Vector3d ray;
        if (!depthCamera->pixelToRay(cameraPixel, ray)) return -1.0f;
        // A ray that does not point forwards cannot reach a positive depth, and a zero z would
        // divide by zero below.
        if (!(ray.z() > 0.0)) return -1.0f;
        // The map stores depth along the optical axis, not distance along the ray. For a ray (0.6,
        // 0, 0.8) and z = 2 the factor is 2.5, the point is (1.5, 0, 2) and the squared distance
        // 6.25.
        Eigen::Vector3d p = ray * (z / ray.z());
        if (!aligned) p = transformPoint(firstFromSecond, p);
        point = p.cast<float>();
        return point.squaredNorm();
    }

    // The depth surface is sampled along the colour pixel's epipolar line in
    // the depth image; the point is where the surface crosses the pixel's ray.
    float searchAlongRay(const Eigen::Vector2f &pixel, Eigen::Vector3d &out) const {
        if (!colorCamera || !depthCamera || !pixel.allFinite()) return -1.0f;
        Eigen::Vector3d r;
        if (!colorCamera->pixelToRay(pixel.cast<double>(), r)) return -1.0f;

        const float nearDistance =
            std::max(static_cast<float>(parameters.odometry.minTriangulationDistance),
                     parameters.tracker.pointCloudMinDepth);
        // The far end is capped at what the raw values can express: with a depthScale of 0.001
        // that is 32.768.
        const double farDistance =
            std::min(parameters.odometry.maxTriangulationDistance, MAX_RAW_DEPTH * depthScale);
        Eigen::Vector2d nearPixel, farPixel;
        if (!depthCamera->rayToPixel(transformPoint(secondFromFirst, r * nearDistance),
                                     nearPixel) ||
            !depthCamera->rayToPixel(transformPoint(secondFromFirst, r * farDistance), farPixel)) {
            return 0.0f;
        }

        const Eigen::Vector2d segment = farPixel - nearPixel;
        // The lower bound avoids a division by zero when both ends project to the same pixel. The
        // loop then takes a single sample, which cannot show a crossing, and the search ends with
        // -1.
        const double length = std::max(1e-6, segment.norm());
        const Eigen::Vector2d direction = segment / length;
        bool seenValid = false;
        Eigen::Vector3d firstSide = Eigen::Vector3d::Zero();
        int lastX = -1;
        int lastY = -1;
        for (int step = 0; step < length && step < MAX_SEARCH_STEPS; ++step) {
            const Eigen::Vector2d q = nearPixel + step * direction;
            // Positions outside the image are skipped until a first valid depth has been seen, as
            // the line may still enter the image; after that, leaving it ends the search.
            if (!depthCamera->isInside(q)) {
                if (seenValid) break;
                continue;
            }
            const int cellX = static_cast<int>(std::lround(q.x()));
            const int cellY = static_cast<int>(std::lround(q.y()));
            // One-pixel steps along a slanted line can round to the same cell twice: on a
            // diagonal, 0.71 and 1.41 both round to 1.
            if (cellX == lastX && cellY == lastY) continue;
            lastX = cellX;
            lastY = cellY;
            const float raw = depthBitmap->getDepthAt(cellX, cellY, 1);
            if (!(raw > 0.0f)) continue;
            Eigen::Vector3d ray;
            // Unprojects q itself and not the rounded cell, so that the sample stays on the
            // epipolar line.
            if (!depthCamera->pixelToRay(q, ray) || !(ray.z() > 0.0)) continue;
            const double z = static_cast<double>(raw) * depthScale;
            const Eigen::Vector3d point = transformPoint(firstFromSecond, ray * (z / ray.z()));
            // The cross product flips direction when the surface passes from one side of the ray
            // to the other. For r = (0, 0, 1), the point (0.1, 0, 2) gives (0, 0.1, 0) and (-0.1,
            // 0, 2) gives (0, -0.1, 0); their dot product is negative, which marks the crossing.
            const Eigen::Vector3d side = r.cross(point);
            if (!seenValid) {
                seenValid = true;
                firstSide = side;
            } else if (side.dot(firstSide) < 0.0) {
                // Drops the sample perpendicularly onto the ray, which relies on r having unit
                // length. In the example above r.dot(point) is 2, so out is (0, 0, 2) and the
                // result 4.
                out = r * r.dot(point);
                return static_cast<float>(out.squaredNorm());
            }
        }
        return -1.0f;
    }

    void fillPointCloud(util::PointCloud &cloud) {
        const odometry::ParametersTracker &settings = parameters.tracker;
        // A zero step would never advance.
        const int stride = static_cast<int>(std::max(1u, settings.pointCloudStride));
        // The limits are squared to match the squared distances from the point queries, so they
        // bound the distance from the camera centre, not z. A negative return for a missing point
        // fails the lower test.
        const float minSquared = settings.pointCloudMinDepth * settings.pointCloudMinDepth;
        const float maxSquared = settings.pointCloudMaxDepth * settings.pointCloudMaxDepth;
        const bool withNormals = settings.pointCloudNormalsEnabled;
        const int radius = settings.normalRadiusPixels;
        const float maxNeighbourDistance = settings.normalMaxNeighbourDistance;
        const int bitmapWidth = depthBitmap->getWidth();
        const int bitmapHeight = depthBitmap->getHeight();

        for (int y = 0; y < bitmapHeight; y += stride) {
            for (int x = 0; x < bitmapWidth; x += stride) {
                Eigen::Vector3f p;
                const float squared = getPointAtDepthPixel(x, y, p);
                if (!(minSquared < squared && squared < maxSquared)) continue;
                if (withNormals) {
                    neighbours.clear();
                    neighbours.push_back(p);
                    for (int j = -radius; j <= radius; ++j) {
                        for (int i = -radius; i <= radius; ++i) {
                            // Keeps a disc around the centre. A radius of 1 leaves four
                            // neighbours, exactly enough with the centre for MIN_NORMAL_POINTS, so
                            // one missing neighbour drops the point; a radius of 0 drops them all.
                            if ((i == 0 && j == 0) || i * i + j * j > radius * radius) continue;
                            const int nx = x + i;
                            const int ny = y + j;
                            if (nx < 0 || ny < 0 || nx >= bitmapWidth || ny >= bitmapHeight) {
                                continue;
                            }
                            Eigen::Vector3f q;
                            // The distance limit keeps out neighbours from another surface across
                            // a depth edge, which would tilt the normal.
                            if (getPointAtDepthPixel(nx, ny, q) > 0.0f &&
                                (q - p).norm() < maxNeighbourDistance) {
                                neighbours.push_back(q);
                            }
                        }
                    }
                    // Leaves out the point along with its normal, so that normals and points stay
                    // parallel lists with equal indices.
                    if (neighbours.size() < MIN_NORMAL_POINTS) continue;
                    cloud.normals.push_back(normalOf(neighbours, p));
                }
                cloud.points.push_back(p);
            }
        }
    }

    // Direction of least spread of the points, turned towards the camera.
    static Eigen::Vector3f normalOf(const std::vector<Eigen::Vector3f> &points,
                                    const Eigen::Vector3f &centre) {
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3f &q : points) mean += q.cast<double>();
        mean /= static_cast<double>(points.size());
        // Not divided by the number of points, since a common factor changes the singular values
        // but not their directions.
        Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
        for (const Eigen::Vector3f &q : points) {
            const Eigen::Vector3d d = q.cast<double>() - mean;
            scatter += d * d.transpose();
        }
        const Eigen::JacobiSVD<Eigen::Matrix3d> svd(scatter, Eigen::ComputeFullU);
        // Singular values come sorted from largest to smallest, so the last column is the
        // direction of least spread.
        Eigen::Vector3f n = svd.matrixU().col(2).cast<float>();
        // The sign of a singular vector is arbitrary. The camera sits at the origin, so -centre
        // points towards it: for a centre (0, 0, 2), a normal (0, 0, 1) is flipped to (0, 0, -1).
        if ((-centre).dot(n) < 0.0f) n = -n;
        if (n.squaredNorm() > 0.0f) n.normalize();
        return n;
    }

    int width = 0;
    int height = 0;
    double depthScale = 0.0;
    // For a depth map: its cells cover the colour image. For a disparity: it was computed on the
    // colour image itself, so pixels need no mapping.
    bool aligned = false;
    std::shared_ptr<const Camera> colorCamera;
    std::shared_ptr<const Camera> depthCamera;
    // Colour camera coordinates into depth camera coordinates, and back.
    Eigen::Matrix4d secondFromFirst = Eigen::Matrix4d::Zero();
    Eigen::Matrix4d firstFromSecond = Eigen::Matrix4d::Zero();
    const odometry::Parameters &parameters;
    // Kept apart from the pointer, because the cloud object survives a reset while its contents do
    // not.
    bool pointCloudComputed = false;
    std::shared_ptr<util::PointCloud> pointCloud;
    std::shared_ptr<util::Bitmap> depthBitmap;
    // Not owned, so it must stay alive while this frame is queried. When set, depthBitmap holds
    // disparities rather than depths.
    const StereoDisparity *sampler = nullptr;
    // Depth-camera pixels per depth-bitmap pixel (1 unless an aligned map is scaled).
    double cellScaleX = 1.0;
    double cellScaleY = 1.0;
    // Scratch list of fillPointCloud, a member so that its memory is reused from point to point.
    std::vector<Eigen::Vector3f> neighbours;
};

} // namespace

DepthFrame::~DepthFrame() = default;

// The frame keeps a reference to the parameters, which must therefore outlive it. Until a bitmap
// is set, its distance and point queries return -1.
std::unique_ptr<DepthFrame> DepthFrame::create(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameImpl>(parameters);
}

} // namespace tracker
