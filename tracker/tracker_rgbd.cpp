/*
 * Follows points of the colour image by flow and derives their second views from depth geometry
 * instead of a search. track and detect both fill currentPixels and flowStatuses, one from flow
 * and the other from the detector. Both then call projectToSecondFrame for the second pixels and
 * depthStatuses, settle the two statuses by the settings, and let writeBack copy the result into
 * the records. These scratch lists are parallel: entry j describes the same point in each. The
 * pair's first frame counts as camera 0 and its second as camera 1.
 */
#include "tracker/tracker_rgbd.hpp"

#include <cstddef>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/flow_step.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/sub_pixel_adjuster.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

class TrackerRgbdImpl : public TrackerRgbd {
public:
    TrackerRgbdImpl(const odometry::Parameters &parameters, bool aligned)
        : parameters(parameters), opticalFlow(OpticalFlow::create(parameters.tracker)),
          pyramidFactory(ImagePyramid::Factory::create(parameters.tracker)), aligned(aligned) {
        if (parameters.tracker.subPixelIterations > 0) {
            subPixelAdjuster = SubPixelAdjuster::create(parameters.tracker);
        }
    }

    // The output list must already hold a record for each previous track, since writeBack fills it
    // by position and throws if it is shorter. Ids are not rewritten, so they survive from the
    // caller's copy.
    void track(const TrackerInput &input, const FrameSet *previousFrameSet,
               const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
               odometry::FrameVisualization *visualization) override {
        const odometry::ParametersTracker &settings = parameters.tracker;
        trackIds.clear();
        previousPixels.clear();
        // Records with an unusable status are passed on too, because leaving one out would shift
        // the positions that tie all the lists together.
        for (const Feature &record : previousTracks) {
            trackIds.push_back(record.id);
            previousPixels.push_back(record.pixel);
        }

        TERVALO_CHECK(previousFrameSet);
        const FrameSet::FramePair previous = depthPair(*previousFrameSet);
        const FrameSet::FramePair current = depthPair(*input.frameSet);
        // The previous pair only supplies the flow source, so its second frame may be absent; the
        // current pair needs both.
        TERVALO_CHECK(previous.first && current.first && current.second);
        previous.first->buildPyramid(*pyramidFactory);
        current.first->buildPyramid(*pyramidFactory);
        runFlowStep({previousPixels, currentPixels, trackIds, flowStatuses, *previous.first,
                     *current.first, 1, 0, *opticalFlow, input.flowPredictor, settings,
                     FLOW_KIND_TEMPORAL, visualization});
        // Needs the flow to be done, since it projects the currentPixels that flow has just
        // filled.
        projectToSecondFrame(current);

        const bool upgrade = settings.monoToStereoTracks && settings.acceptLateStereoMatches;
        for (std::size_t j = 0; j < flowStatuses.size(); ++j) {
            int &flow = flowStatuses[j];
            int &depth = depthStatuses.at(j);
            // With single-view tracks kept, a missing depth does not touch the flow status and the
            // track goes on with one view.
            if (settings.keepMonoTracks) {
                const Feature &before = previousTracks.at(j);
                // A second view gained by a single-view track.
                if (flow == Feature::STATUS_TRACKED && depth == Feature::STATUS_TRACKED &&
                    Feature::isUsable(before.status) && !Feature::isUsable(before.stereoStatus)) {
                    // For a former single-view track with both statuses TRACKED, the upgrade marks
                    // both as STEREO_ACCEPTED. Without it the pair becomes TRACKED and LOST, so
                    // the track stays single-view.
                    if (upgrade) {
                        flow = Feature::STATUS_STEREO_ACCEPTED;
                        depth = Feature::STATUS_STEREO_ACCEPTED;
                    } else {
                        depth = Feature::STATUS_LOST;
                    }
                }
            } else if (Feature::isUsable(flow) && !Feature::isUsable(depth)) {
                // Here a missing depth ends the track: flow TRACKED with depth LOST makes the
                // first view LOST too. A flow that failed by itself keeps its own status.
                flow = depth;
            }
        }
        writeBack(tracks);
    }

    void detect(const TrackerInput &input, const std::vector<Feature> &previousTracks,
                std::vector<Feature> &candidates, int minDistance,
                odometry::FrameVisualization *visualization) override {
        const odometry::ParametersTracker &settings = parameters.tracker;
        const FrameSet::FramePair current = depthPair(*input.frameSet);
        TERVALO_CHECK(current.first && current.second && current.first->bitmap);
        candidates.clear();
        existingPoints.clear();
        for (const Feature &record : previousTracks) {
            if (Feature::isUsable(record.status)) existingPoints.push_back(record.pixel);
        }
        if (visualization) visualization->debugImages.resize(2);
        // Created once with the size of the first image and reused for later frames. No mask is
        // passed, as there is no second detecting camera whose area would have to be left out.
        if (!detector) {
            detector = FeatureDetector::create(current.first->getWidth(),
                                               current.first->getHeight(), settings, nullptr, 0);
        }
        const util::Bitmap &bitmap = *current.first->bitmap;
        detector->detect(bitmap, currentPixels, existingPoints, minDistance, visualization);
        // Refined before the projection below, so that depth is read at the same position that is
        // stored in the candidate.
        if (subPixelAdjuster) subPixelAdjuster->adjust(bitmap.asMat(), currentPixels);

        for (const Feature::Point &point : currentPixels) {
            Feature candidate;
            candidate.pixel = point;
            candidates.push_back(candidate);
        }
        // New points have no flow result. This replaces the statuses left from track and gives
        // writeBack a list exactly as long as the candidates.
        flowStatuses.assign(currentPixels.size(), Feature::STATUS_TRACKED);
        projectToSecondFrame(current);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // Set here for all candidates, because writeBack does not touch stereoPixel when the
            // first view is unusable.
            candidates[i].stereoPixel = currentStereoPixels[i];
            if (!settings.keepMonoTracks && !Feature::isUsable(depthStatuses[i])) {
                // The candidate is not removed from the list, so the caller has to look at its
                // status.
                flowStatuses[i] = Feature::STATUS_LOST;
            }
        }
        writeBack(candidates);
    }

private:
    // track fetches both its pairs through this, so flow runs between frames of the same kind of
    // pair.
    FrameSet::FramePair depthPair(const FrameSet &frameSet) const {
        return aligned ? frameSet.getAlignedDepthPair() : frameSet.getUnalignedDepthPair();
    }

    // The second view of each current pixel: its depth point moved into the
    // second frame's camera. Status 3 (and the pixel itself) without depth
    // or projection.
    void projectToSecondFrame(const FrameSet::FramePair &pair) {
        const Frame &first = *pair.first;
        const Frame &second = *pair.second;
        // Both lists get their full length before any exit, since the callers index them for every
        // point, even when no depth frame exists.
        currentStereoPixels = currentPixels;
        depthStatuses.assign(currentPixels.size(), Feature::STATUS_LOST);
        // Without a depth frame (or a camera to project with) nothing has depth.
        if (!second.depthFrame || !second.camera) return;
        // Undoes the first frame's extrinsics and applies the second's. With an identity for the
        // first and a shift of -0.05 in x for the second, a point at x = 0.10 moves to x = 0.05.
        const Eigen::Matrix4d secondFromFirst =
            second.getExtrinsics() * first.getExtrinsics().inverse();
        for (std::size_t i = 0; i < currentPixels.size(); ++i) {
            const Feature::Point &p = currentPixels[i];
            Eigen::Vector3d point;
            // Written as a negated comparison so that a NaN depth is skipped like a zero or
            // negative one.
            if (!(second.depthFrame->getPoint(Eigen::Vector2f(p.x, p.y), point) > 0.0f)) continue;
            const Eigen::Vector4d moved = secondFromFirst * point.homogeneous();
            Eigen::Vector2d pixel;
            if (!second.camera->rayToPixel(moved.head<3>() / moved.w(), pixel)) continue;
            depthStatuses[i] = Feature::STATUS_TRACKED;
            currentStereoPixels[i] = {static_cast<float>(pixel.x()),
                                      static_cast<float>(pixel.y())};
        }
    }

    // Resets each record to a single view and adds the second only if the first is usable.
    // stereoCameraIndex then becomes 1 even without depth, so stereoStatus, not the index, tells
    // whether the second view can be used.
    void writeBack(std::vector<Feature> &records) const {
        for (std::size_t j = 0; j < flowStatuses.size(); ++j) {
            Feature &record = records.at(j);
            record.pixel = currentPixels[j];
            record.status = flowStatuses[j];
            record.stereoStatus = Feature::STATUS_NONE;
            record.cameraIndex = 0;
            record.stereoCameraIndex = -1;
            if (!Feature::isUsable(record.status)) continue;
            record.stereoPixel = currentStereoPixels[j];
            record.stereoStatus = depthStatuses[j];
            record.stereoCameraIndex = 1;
        }
    }

    const odometry::Parameters &parameters;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    std::unique_ptr<FeatureDetector> detector;
    const bool aligned;

    // Scratch, emptied and refilled on every call.
    std::vector<int> trackIds;
    std::vector<int> flowStatuses;
    std::vector<int> depthStatuses;
    std::vector<Feature::Point> previousPixels;
    std::vector<Feature::Point> currentPixels;
    std::vector<Feature::Point> currentStereoPixels;
    std::vector<Feature::Point> existingPoints;
};

} // namespace

std::unique_ptr<TrackerRgbd> TrackerRgbd::create(const odometry::Parameters &parameters,
                                                 bool aligned) {
    return std::make_unique<TrackerRgbdImpl>(parameters, aligned);
}

} // namespace tracker
