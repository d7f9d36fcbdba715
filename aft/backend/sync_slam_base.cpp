/*
 * Sets up what both sides share, with isVio choosing the name and the map-point id range, and
 * leaves the calibration result to a call of writeCalibrationResult, since the destructor only
 * releases the aligner and the creator.
 */
#include "aft/backend/sync_slam_base.hpp"

#include "config/parameters.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

const char *baseName(const odometry::Parameters &parameters, bool isVio) {
    if (parameters.verbosity < 2) return nullptr;
    return isVio ? "VIO" : "SLAM";
}

} // namespace

SyncSlamBase::SyncSlamBase(const odometry::Parameters &parameterValues, slam::DebugPublisher *publisher, bool isVio,
                           KeyFrameMapPointCreators mapPointCreators)
    : slam::SyncSlamBase(baseName(parameterValues, isVio), parameterValues, publisher) {
    keyFrameCreator = createKeyFrameCreator(parameters, isVio, std::move(mapPointCreators));
    if (slamParameters->useAbsolutePosePrior) absolutePoseAligner = createAbsolutePoseAligner(parameters);
    // A throw here ends the construction, so a derived destructor, with its final work, never
    // runs.
    if (slamParameters->useLandmarks) util::throwInternalError(83);
    if (!slamParameters->mapLoadPath.empty()) util::throwInternalError(84);
    if (slamParameters->icpEnabled) util::throwInternalError(85);
    if (!isVio) nextMapPointId = SLAM_FIRST_MAP_POINT_ID;
}

void SyncSlamBase::writeCalibrationResult() {
    const odometry::ParametersSlam &s = *slamParameters;
    // A validator alone is not enough: without an output path, or with both flags off, nothing
    // happens.
    if (calibrationValidator && !s.calibrationOutputPath.empty() &&
        (s.optimizeCameraTranslation || s.optimizeCameraRotation)) {
        calibrationValidator->validate();
    }
}

SyncSlamBase::~SyncSlamBase() {
    absolutePoseAligner.reset();
    keyFrameCreator.reset();
}

} // namespace aft
