#ifndef TERVALO_TRACKER_IMAGE_WITH_DEPTH_MAP_HPP
#define TERVALO_TRACKER_IMAGE_WITH_DEPTH_MAP_HPP

// tracker::ImageWithDepthMap: the base of the tracker images that answer
// depth questions through a pooled tracker::DepthFrame, and the data that all
// images of one factory share (SharedDataBase: the camera transforms and the
// "depth frame" and "depth image" pools). For the image factories' own
// images; the factory owns the shared data, which must outlive its images.
// Used by one thread at a time, like the images.

#include <memory>

#include <Eigen/Core>

#include "tracker/image.hpp"

namespace util {
template <typename T> class Allocator;
}

namespace tracker {

class ImageWithDepthMap : public CpuImage {
public:
    class SharedDataBase {
    public:
        // Copies the transforms; with two or more, the transform between the
        // first two cameras is derived from them.
        SharedDataBase(const odometry::Parameters &parameters, const Transforms &transforms);
        virtual ~SharedDataBase();
        SharedDataBase(const SharedDataBase &) = delete;
        SharedDataBase &operator=(const SharedDataBase &) = delete;

        // A pooled copy of a depth bitmap ("depth image" pool, shaped by the
        // first bitmap copied; a copy of another shape gets its own pixels).
        std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap &bitmap);
        // A depth frame from the "depth frame" pool.
        std::shared_ptr<DepthFrame> acquireDepthFrame();

        const odometry::Parameters &parameters;
        const Transforms transforms;
        // First camera's frame to the second's, and back; identity with fewer than two transforms.
        Eigen::Matrix4d secondFromFirst;
        Eigen::Matrix4d firstFromSecond;

    private:
        std::unique_ptr<util::Allocator<util::Bitmap>> depthImagePool;
        std::unique_ptr<util::Allocator<DepthFrame>> depthFramePool;
    };

    bool hasDepth() const override;
    std::shared_ptr<util::PointCloud> getPointCloud() override;
    float getDistance(const Eigen::Vector2f &pixel) const override;
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
    double getDepthScale() const override;
    std::shared_ptr<const Camera> getColorCamera() const override;
    std::shared_ptr<const Camera> getDepthCamera() const override;
    std::shared_ptr<DepthFrame> getDepthFrame() const override;

    // The point at an integer colour pixel; its squared norm, -1 without depth.
    float getPointAtPixel(int x, int y, Eigen::Vector3f &point) const;
    // The point of a depth-bitmap pixel; its squared norm, -1 without depth.
    float getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) const;
    // The depth frame itself, whether or not it holds depth.
    const DepthFrame &depthFrameState() const { return *depthFrame; }

    // Maps points of a depth-carrying primary image into a second camera:
    // each point's 3-D point from the primary's depth frame, moved by
    // `secondFromFirst` and projected with the primary's depth camera (status
    // 1); the point itself with status 3 where there is no depth or no
    // projection. `primary` must be an ImageWithDepthMap.
    static void projectThroughDepth(const Image &primary, const Eigen::Matrix4d &secondFromFirst,
                                    const std::vector<Feature::Point> &points,
                                    std::vector<Feature::Point> &out, std::vector<int> &statuses);

protected:
    // Takes a depth frame from the shared data's pool; the concrete image resets it.
    ImageWithDepthMap(int width, int height, int cameraIndex, SharedDataBase &sharedData);

    // Resets the depth frame for this image's size with the shared data's
    // transforms (std::out_of_range without any).
    void resetDepthFrame(double depthScale, bool aligned, std::shared_ptr<const Camera> colorCamera,
                         std::shared_ptr<const Camera> depthCamera);

    std::shared_ptr<DepthFrame> depthFrame;
    SharedDataBase *sharedData;
};

} // namespace tracker

#endif
