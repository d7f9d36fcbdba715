/*
 * Decides from image pyramids whether a frame set brings anything new, and removes the data of
 * cameras whose image has stopped changing. check fills `changed` through compareCameras, turns
 * the flags into an accept or skip result and hands long-unchanged cameras to removeStaleCamera.
 * Reference pyramids, last-change times and flags are all indexed by the camera's position in the
 * VIO frame list, so that order has to stay the same between calls. Times come from the frame
 * sets, not from a clock.
 */
#include "odometry/visual_update/duplicate_frame_check.hpp"

#include <algorithm>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/stationarity_reference.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/image_comparison.hpp"
#include "tracker/frame/image_pyramid.hpp"

namespace odometry {

namespace {

class DuplicateFrameCheckImplementation final : public DuplicateFrameCheck {
public:
    explicit DuplicateFrameCheckImplementation(const Parameters &parameters)
        : parameters(&parameters),
          pyramidFactory(tracker::ImagePyramid::Factory::create(parameters.tracker)) {}

    bool check(std::shared_ptr<tracker::FrameSet> frameSet, EKFStateIndex &store,
               StationarityReference &trackerControl) override {
        const ParametersTracker &settings = parameters->tracker;
        const double t = frameSet->time;
        changed.clear();

        // Legacy image input is not compared: it always passes.
        if (!frameSet->legacyImages[0]) {
            // Returning here leaves the reference pyramids and the change times as they were.
            if (frameSet->hasPreTrackedFrame() || frameSet->hasCameraListMode()) return true;
            if (previousFrameSet && frameSet->hasVioCameraFrames()) {
                clearsStaleFrames = settings.allowMissingCameraFrames;
                frameSet->getVioCameraFrames(frames);
                if (previousPyramids.size() != frames.size()) {
                    // A new camera count: start over with no references.
                    previousPyramids.resize(frames.size());
                    // Growing from zero leaves null entries, so the next set's cameras count as
                    // changed and store the first pyramids; pyramidsDiffer first runs on the set
                    // after that.
                    return true;
                }
                compareCameras(*frameSet);
            }
        }

        previousFrameSet = frameSet;
        // Empty flags mean nothing was compared: legacy input, the first set, or a set without VIO
        // camera frames. The test below would take an empty list for a repeat.
        if (changed.empty()) return true;
        // One time per camera; cameras beyond the first comparison start now.
        if (lastChangedTimes.size() < changed.size()) lastChangedTimes.resize(changed.size(), t);

        const bool anyChanged = std::find(changed.begin(), changed.end(), true) != changed.end();
        if (!anyChanged) {
            const double maxInterval = settings.duplicateFrameMaxGapSeconds;
            // A gap of zero or less turns the forced pass off. With a gap of 1.0 and the last
            // accepted set at 5.0, a repeat at 5.9 is skipped and one at 6.1 passes.
            if (!(maxInterval > 0.0 && t - lastChangeTime > maxInterval)) return false;
            // A frozen rig still gets a frame set through now and then.
            std::fill(changed.begin(), changed.end(), true);
        }

        const double staleTimeout = settings.duplicateFrameCameraGapSeconds;
        if (staleTimeout >= 0.0) {
            for (std::size_t i = 0; i < changed.size(); ++i) {
                if (changed[i]) {
                    lastChangedTimes[i] = t;
                } else if (t - lastChangedTimes[i] > staleTimeout) {
                    // The camera's time is not renewed, so the removal repeats with later accepted
                    // sets until the camera is flagged as changed again.
                    removeStaleCamera(*frameSet, i, store, trackerControl);
                }
            }
            // Has to follow the loop, because removeStaleCamera looks up frames by camera
            // position.
            if (clearsStaleFrames) frames.clear();
        }
        lastChangeTime = t;
        return true;
    }

private:
    // Fills `changed` for the VIO camera frames in `frames`.
    void compareCameras(tracker::FrameSet &frameSet) {
        const ParametersTracker &settings = parameters->tracker;
        changed.assign(frames.size(), true);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // A camera without an image stays flagged as changed, so it does not go stale, and its
            // reference is kept.
            if (!frames[i] || !frames[i]->bitmap) continue;
            tracker::Frame &frame = *frameSet.frames.at(frames[i]->getFrameIndex());
            frame.buildPyramid(*pyramidFactory);
            if (!frame.pyramid) continue;
            // Comparing with the last changed image, not the previous one, lets small differences
            // add up over several sets.
            if (previousPyramids[i]) {
                changed[i] = tracker::pyramidsDiffer(
                    previousPyramids[i]->imageLevels(), frame.pyramid->imageLevels(),
                    settings.duplicateFrameMaxDifference, settings.duplicateFrameMinGradient,
                    settings.duplicateFrameBlankCheck);
            }
            // An unchanged camera keeps its older reference.
            if (changed[i]) previousPyramids[i] = frame.pyramid;
        }
    }

    void removeStaleCamera(tracker::FrameSet &frameSet, std::size_t camera, EKFStateIndex &store,
                           StationarityReference &trackerControl) {
        if (clearsStaleFrames) {
            // The tracker then sees no image for the camera; its tracks stay.
            frameSet.frames.at(frames.at(camera)->getFrameIndex())->clear();
        } else {
            store.removeCameraObservations(static_cast<int>(camera));
            trackerControl.resetStationarityReference();
        }
    }

    const Parameters *parameters;
    std::shared_ptr<tracker::FrameSet> previousFrameSet;
    // Per camera, the pyramid of its last image that counted as changed.
    std::vector<std::shared_ptr<tracker::ImagePyramid>> previousPyramids;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    // Time of the last compared set that was accepted, forced passes included.
    double lastChangeTime = 0.0;
    bool clearsStaleFrames = false;
    std::vector<bool> changed;
    std::vector<double> lastChangedTimes;
    std::vector<const tracker::Frame *> frames;
};

} // namespace

std::unique_ptr<DuplicateFrameCheck> DuplicateFrameCheck::create(const Parameters &parameters) {
    return std::make_unique<DuplicateFrameCheckImplementation>(parameters);
}

} // namespace odometry
