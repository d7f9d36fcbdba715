/*
 * Appends undistorted or stereo-rectified copies of the colour frames to a frame set. The
 * constructor studies the first set once: it picks the frames to process, groups them into a job
 * and prepares one undistorter slot per job member. rectify then replays the jobs on a given set,
 * reading sources by the positions found at construction and writing outputs behind the original
 * frames. Sets passed to it must therefore keep the first set's frame layout.
 */
#include "tracker/frame/frame_rectifier.hpp"

#include <utility>

#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/stereo_rectifier.hpp"
#include "tracker/frame/undistorter.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// Second member of a single-camera job.
constexpr int NO_SECOND = -1;

const Frame &frameAt(const FrameSet &frameSet, int index) {
    return *frameSet.frames.at(static_cast<std::size_t>(index));
}

// Throws when the camera is unset, so the constructor needs a first frame set whose colour frames
// already have cameras.
const Camera &cameraOf(const Frame &frame, int index) {
    if (!frame.camera) util::throwError("Frame rectifier needs the camera of frame %d", index);
    return *frame.camera;
}

// Output positions are fixed at construction. With two colour frames and one depth frame,
// firstOutputIndex is 3; if both undistorters exist, totalFrames becomes 5 and the outputs land at
// 3 and 4 with source indices 0 and 1.
class FrameRectifierImpl final : public FrameRectifier {
public:
    FrameRectifierImpl(const FrameSet &first, const std::vector<std::size_t> &frameToCamera,
                       const std::vector<Eigen::Matrix4d> &extrinsics,
                       const odometry::Parameters &parameters)
        : frameToCamera(frameToCamera), extrinsics(extrinsics),
          disparityToPoint(Eigen::Matrix4d::Zero()), firstOutputIndex(first.frames.size()),
          totalFrames(first.frames.size()) {
        for (std::size_t k = 0; k < first.frames.size(); ++k) {
            const Frame &frame = *first.frames[k];
            // Stores positions in the set rather than a running colour count, so a depth frame
            // between two colour frames does not shift the second one.
            if (!frame.isDepth() && frame.bitmap) colourFrames.push_back(static_cast<int>(k));
        }
        // At most one job is made. A third colour frame is left unprocessed, and without colour
        // frames rectify has nothing to write.
        if (colourFrames.size() == 1) {
            jobs.emplace_back(colourFrames[0], NO_SECOND);
        } else if (colourFrames.size() >= 2) {
            jobs.emplace_back(colourFrames[0], colourFrames[1]);
        }

        for (const auto &[i, j] : jobs) {
            const Frame &frame = frameAt(first, i);
            const int width = frame.bitmap->getWidth();
            const int height = frame.bitmap->getHeight();
            if (j == NO_SECOND) {
                addUndistorter(Undistorter::create(
                    width, height, static_cast<float>(cameraOf(frame, i).getFocalLength()),
                    parameters.tracker, false));
                continue;
            }
            // The order of the two extrinsics must match the order of the camera parameters passed
            // below. The image size is taken from the first frame for the whole pair.
            const std::vector<Eigen::Matrix4d> pair{cameraExtrinsics(i), cameraExtrinsics(j)};
            const std::unique_ptr<StereoRectifier> rectifier = StereoRectifier::create(
                width, height, cameraOf(frame, i).getParameters(),
                cameraOf(frameAt(first, j), j).getParameters(), pair, parameters);
            const auto [rectified0, rectified1] = rectifier->rectifiedCameras();
            // Added in job order, first member then second, because rectify finds undistorters by
            // counting members.
            addUndistorter(Undistorter::create(rectified0, parameters.tracker));
            addUndistorter(Undistorter::create(rectified1, parameters.tracker));
            disparityToPoint = rectifier->disparityToPointMatrix();
        }
    }

    void rectify(FrameSet &frameSet) override {
        // Grows the set when needed and never shrinks it, so a recycled set that is already large
        // enough keeps its frames.
        if (frameSet.frames.size() < totalFrames) frameSet.resize(totalFrames);
        // k counts written outputs and u counts job members. They drift apart when a slot is
        // empty: if member 0 has no undistorter and member 1 has one, u reaches 2 while k moves by
        // one.
        std::size_t k = firstOutputIndex;
        std::size_t u = 0;
        for (const auto &[first, second] : jobs) {
            for (const int m : {first, second}) {
                if (m == NO_SECOND) continue;
                const bool firstOfStereo = second != NO_SECOND && m == first;
                Frame &source = *frameSet.frames.at(static_cast<std::size_t>(m));
                const std::unique_ptr<Undistorter> &undistorter = undistorters.at(u);
                ++u;
                if (!undistorter) {
                    // With undistortion off the source frame itself stands for the rectified one,
                    // so it receives the matrix that lets DepthFrameFactory match the pair
                    // directly.
                    if (firstOfStereo) source.disparityToPoint = disparityToPoint;
                    continue;
                }
                // The multi-channel copy is preferred, since the bitmap of such a frame is already
                // grey and would lose the colour in the output.
                const util::Bitmap *input =
                    source.colorBitmap ? source.colorBitmap.get() : source.bitmap.get();
                // Colour copies are RGB; a frame's own bitmap has its producer's order.
                const tervalo::ColorFormat inputFormat =
                    source.colorBitmap ? tervalo::ColorFormat::RGB : source.colorFormat;
                if (!input) util::throwError("Frame rectifier: frame %d has no image", m);
                Undistorter::Result result = undistorter->undistort(*input, source.camera);

                Frame &output = *frameSet.frames.at(k);
                // Must come before the setters and the matrix below, because clear wipes the valid
                // and undistorted flags, the source index and the matrix.
                output.clear();
                output.setValid(true);
                output.setUndistorted(true);
                output.setSourceIndex(m);
                if (result.bitmap->getChannels() < 2) {
                    output.bitmap = std::move(result.bitmap);
                    // clear leaves colorBitmap alone, so without this a recycled output would keep
                    // the colour image of an earlier frame.
                    output.colorBitmap.reset();
                } else {
                    // The grey copy is made before the move on the next line, which empties
                    // result.bitmap.
                    output.bitmap = copyAsGrayFrame(*result.bitmap, inputFormat);
                    output.colorBitmap = std::move(result.bitmap);
                }
                output.camera = std::move(result.camera);
                output.setExtrinsics(cameraExtrinsics(m));
                if (firstOfStereo) output.disparityToPoint = disparityToPoint;
                ++k;
            }
        }
    }

private:
    // Goes from frame position to camera index to matrix: with frameToCamera {0, 2}, frame 1 uses
    // extrinsics[2]. Either lookup throws std::out_of_range when the index is too large.
    const Eigen::Matrix4d &cameraExtrinsics(int frameIndex) const {
        return extrinsics.at(frameToCamera.at(static_cast<std::size_t>(frameIndex)));
    }

    // A null undistorter still takes a slot, which keeps slots and job members in step, but it
    // adds no output frame to the total.
    void addUndistorter(std::unique_ptr<Undistorter> undistorter) {
        if (undistorter) ++totalFrames;
        undistorters.push_back(std::move(undistorter));
    }

    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &bitmap,
                                                  tervalo::ColorFormat format) {
        // The pool is created for the first image converted, and its bitmaps keep that size from
        // then on.
        if (!grayPool) {
            const int width = bitmap.getWidth();
            const int height = bitmap.getHeight();
            grayPool = std::make_unique<util::Allocator<util::Bitmap>>(
                [width, height] {
                    return util::Bitmap::create(width, height, 1, util::Bitmap::DataType::UINT8);
                },
                "Frame Rectifier copy as gray frame", 0);
        }
        const int channels = bitmap.getChannels();
        // Two channels pass the "fewer than 2" test in rectify and are refused here, before a
        // bitmap is taken from the pool.
        if (channels != 1 && channels != 3 && channels != 4) {
            util::throwError("unsuppored number of channels %d", channels);
        }
        std::shared_ptr<util::Bitmap> gray = grayPool->acquire();
        util::convertToGray(bitmap.asMat(), gray->asMat(), format);
        return gray;
    }

    // (first, second) frame positions; second is NO_SECOND for a single camera.
    std::vector<std::pair<int, int>> jobs;
    // This and extrinsics are copies, so the caller's vectors need not outlive the rectifier.
    std::vector<std::size_t> frameToCamera;
    std::vector<Eigen::Matrix4d> extrinsics;
    // Stays zero unless there is a stereo job, so single-camera frames are not mistaken for a
    // rectified pair.
    Eigen::Matrix4d disparityToPoint;
    // One per job member in order; empty where undistortion is off.
    std::vector<std::unique_ptr<Undistorter>> undistorters;
    std::vector<int> colourFrames;
    std::size_t firstOutputIndex;
    std::size_t totalFrames;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayPool;
};

} // namespace

FrameRectifier::~FrameRectifier() = default;

std::unique_ptr<FrameRectifier>
FrameRectifier::create(const FrameSet &first, const std::vector<std::size_t> &frameToCamera,
                       const std::vector<Eigen::Matrix4d> &extrinsics,
                       const odometry::Parameters &parameters) {
    return std::make_unique<FrameRectifierImpl>(first, frameToCamera, extrinsics, parameters);
}

} // namespace tracker
