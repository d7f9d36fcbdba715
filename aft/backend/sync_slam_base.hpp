#ifndef TERVALO_AFT_BACKEND_SYNC_SLAM_BASE_HPP
#define TERVALO_AFT_BACKEND_SYNC_SLAM_BASE_HPP

// aft::SyncSlamBase: what both AFT SLAMs (the VIO side and the SLAM back
// end) add to slam::SyncSlamBase: the map-point id counter (from 1 on the VIO
// side, from 1000000000 in the back end, so the two maps' ids never
// collide), the AFT key-frame creator, the absolute-pose aligner when
// useAbsolutePosePrior is set, and the refusal of options AFT does not
// support (useLandmarks "x:83", mapLoadPath "x:84", icpEnabled "x:85", in
// this order). Not copyable; used on the thread of the SLAM that derives
// from it.

#include <cstdint>
#include <memory>

#include "aft/backend/absolute_pose_aligner.hpp"
#include "aft/backend/key_frame_creator.hpp"
#include "slam/sync_slam_base.hpp"

namespace aft {

class SyncSlamBase : protected slam::SyncSlamBase {
protected:
    static constexpr std::uint32_t VIO_FIRST_MAP_POINT_ID = 1;
    static constexpr std::uint32_t SLAM_FIRST_MAP_POINT_ID = 1000000000;

    // Named "VIO" or "SLAM" when verbosity is at least 2, else unnamed. The
    // map-point creators may advance nextMapPointId.
    SyncSlamBase(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher, bool isVio,
                 KeyFrameMapPointCreators mapPointCreators = {});
    ~SyncSlamBase();

    // The end of a session: with a calibration validator and one of the
    // camera calibration flags (optimizeCameraTranslation,
    // optimizeCameraRotation) set, validates the snapshots and writes the
    // calibration result to calibrationOutputPath.
    void writeCalibrationResult();

    std::uint32_t nextMapPointId = VIO_FIRST_MAP_POINT_ID;
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<AbsolutePoseAligner> absolutePoseAligner;
};

} // namespace aft

#endif
