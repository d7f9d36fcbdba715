/*
 * Checks how a track's point is predicted in each observing camera, two rows per observation, and
 * how those rows depend on the filter state. A test puts pose values into a filter, derives camera
 * poses for a list of observations from it, and passes these with a point to the model by address
 * before calling linearize. Results are compared with directly computed projections, with expected
 * widths and statuses, or with central differences that rebuild poses, point and predictions at
 * each perturbed state. The last test has the estimator make the point, so estimator and model are
 * checked as one chain. Filter and state layout must come from the same parameters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "odometry/ekf/ekf_state_layout.hpp"
#include "odometry/visual_update/track_measurement_model.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using odometry::ObservationReference;
using odometry::TrackMeasurementModel;
using odometry::TrailCameraPose;
using odometry::TriangulatedPoint;
using test::PoseValue;

// Layout with the time shift and no optional bias blocks: trail start 17.
odometry::Parameters modelParameters() {
    // The sizes match the fixed 51 used below: 17 entries before the trail, 4 trail poses of 7 and
    // 2 points of 3 give 17 + 28 + 6 = 51. Changing a length or count here means changing the
    // expected widths too.
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 4;
    parameters.odometry.trailSparseSlots = 2;
    parameters.odometry.ekfPointCount = 2;
    parameters.odometry.estimateTimeShift = true;
    parameters.odometry.initialBatVariance = 0.0;
    parameters.odometry.initialBmaVariance = 0.0;
    return parameters;
}

// Deterministic, generic-looking values.
template <int R, int C> Eigen::Matrix<double, R, C> generic(int seed, double scale = 0.1) {
    // The seed only shifts the phase of the sine, so a seed gives the same values on every call
    // and no entry exceeds `scale` in size. Rebuilding a scene for differences therefore
    // reproduces it exactly.
    Eigen::Matrix<double, R, C> m;
    for (int i = 0; i < R * C; ++i) m.data()[i] = scale * std::sin(7.1 * seed + 3.3 * i + 0.4);
    return m;
}

// The position stays within 0.2 per axis and the quaternion within 0.05 per component of the
// identity. The quaternion is not normalized; a caller that needs a true rotation has to do that
// itself.
PoseValue smallPose(int seed) {
    return {generic<3, 1>(seed, 0.2),
            Eigen::Vector4d(1.0, 0.0, 0.0, 0.0) + generic<4, 1>(seed + 50, 0.05)};
}

// A stereo pair: camera 1 sits 0.1 m to the right of camera 0.
std::vector<Eigen::Matrix4d> stereoRig() {
    // Both cameras share A, so only the translations separate them. A camera centre on the IMU is
    // -A^T t, and the step in t of -0.08 - 0.02 = -0.1 along x therefore moves the centre by +0.1
    // along the camera's x axis.
    const Eigen::Matrix3d A = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
    return {test::rigidTransform(A, Eigen::Vector3d(0.02, 0.01, -0.01)),
            test::rigidTransform(A, Eigen::Vector3d(-0.08, 0.01, -0.01))};
}

// Compares the predictions with projections worked out from the raw pose values and rig
// transforms, without the camera poses that the model reads, so a wrong convention in either path
// shows up as a mismatch.
TEST(TrackMeasurementModel, PredictsTheProjections) {
    const odometry::Parameters parameters = modelParameters();
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()));
    const PoseValue current{Eigen::Vector3d(0.1, 0.0, 0.0), test::quaternionWxyz(turn)};
    // Unit quaternions: only then does c = p - M^T t put the camera where
    // A R(q) (X - p) + t says.
    PoseValue trail0 = smallPose(1);
    trail0.orientation.normalize();
    // Key -1 sets the current pose and key 0 the first trail pose. Observations count one higher:
    // frame index 0 is the current pose and frame index i is trail pose i - 1.
    const auto ekf = test::filterWithPoses(parameters, {{-1, current}, {0, trail0}});
    test::CameraRig rig(stereoRig());
    const std::vector<ObservationReference> observations{{0, 0}, {1, 0}, {1, 1}};
    std::vector<TrailCameraPose> poses;
    odometry::computeTrailCameraPoses(*ekf, rig.frames(), observations, poses);

    TriangulatedPoint point;
    point.point = Eigen::Vector3d(0.4, -0.3, 6.0);
    const std::vector<Eigen::Vector2d> velocities(3, Eigen::Vector2d(0.5, -0.5));
    // The model gets addresses, so the point, velocities, poses and observations must outlive it.
    // Compact is off here, so H is as wide as the whole state; the last flag is on wherever a test
    // reads the time shift column.
    TrackMeasurementModel model{&point, &velocities, &poses, &observations,
                                ekf->getStateSize(), 2, false, -1, true};
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    // An assertion rather than an expectation, because the checks that follow index into H and the
    // predictions, whose contents mean nothing after a failure.
    ASSERT_EQ(model.linearize(H, predicted, ekf->getStateLayout()), TrackMeasurementModel::OK);
    ASSERT_EQ(predicted.size(), 6);
    EXPECT_EQ(H.rows(), 6);
    EXPECT_EQ(H.cols(), ekf->getStateSize());

    // Runs parallel to `observations`: the first is made from the current pose, the other two from
    // the same trail pose by different cameras.
    const PoseValue *observing[] = {&current, &trail0, &trail0};
    for (int l = 0; l < 3; ++l) {
        const PoseValue &pose = *observing[l];
        const Eigen::Matrix4d T = stereoRig()[observations[l].cameraIndex];
        const Eigen::Quaterniond q(pose.orientation(0), pose.orientation(1), pose.orientation(2),
                                   pose.orientation(3));
        const Eigen::Vector3d y =
            T.topLeftCorner<3, 3>() * q.toRotationMatrix() * (point.point - pose.position) +
            T.topRightCorner<3, 1>();
        EXPECT_TRUE(predicted.segment<2>(2 * l).isApprox(y.head<2>() / y.z(), 1e-9)) << l;
    }
    // Without the point's derivatives the point stays put: the time shift
    // moves only the measurements, by their velocities.
    const int sft = ekf->getStateLayout().sft;
    for (int l = 0; l < 3; ++l) {
        const Eigen::Vector2d column = H.block(2 * l, sft, 2, 1);
        // The minus sign comes from comparing predicted minus moved measurement: a velocity of
        // (0.5, -0.5) gives the column (-0.5, 0.5). The entry is a plain negation, so exact
        // equality holds.
        EXPECT_EQ(column, -velocities[l]) << l;
    }
}

// Fixes the width of H for combinations of the compact flag and the point's state column, then the
// result for an empty track.
TEST(TrackMeasurementModel, CompactWidths) {
    const odometry::Parameters parameters = modelParameters();
    const odometry::EkfStateLayout layout(parameters);
    // The widths in the table are counted from this start, so a different layout has to stop the
    // test here.
    ASSERT_EQ(layout.cam, 17);
    const auto ekf = test::filterWithPoses(parameters, {});
    test::CameraRig rig(stereoRig());
    const std::vector<ObservationReference> observations{{0, 0}, {1, 0}, {2, 0}};
    std::vector<TrailCameraPose> poses;
    odometry::computeTrailCameraPoses(*ekf, rig.frames(), observations, poses);
    TriangulatedPoint point;
    point.point = Eigen::Vector3d(0.0, 0.0, 5.0);

    const struct {
        // When set, H ends after the last trail pose that the track needs. Frame indices up to 2
        // reach two trail poses, so 17 + 2 * 7 = 31. When not set, H keeps the full 51 columns
        // whatever the point index.
        bool compact;
        // The point's first state column, -1 for a point outside the state. A column beyond the
        // trail part widens a compact H to hold three more entries: 33 + 3 = 36. Index 0 leaves
        // the width at 31.
        int pointStateIndex;
        int width;
    } cases[] = {{true, -1, 31}, {true, 33, 36}, {true, 0, 31}, {false, -1, 51}, {false, 33, 51}};
    for (const auto &c : cases) {
        TrackMeasurementModel model{&point, nullptr, &poses, &observations, 51, 2, c.compact,
                                    c.pointStateIndex, false};
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted;
        ASSERT_EQ(model.linearize(H, predicted, layout), TrackMeasurementModel::OK);
        EXPECT_EQ(H.cols(), c.width) << c.compact << " " << c.pointStateIndex;
        EXPECT_EQ(H.rows(), 6);
    }
    // No observations: nothing at all.
    const std::vector<TrailCameraPose> none;
    // The observation list still has three entries while the pose list is empty, so the result
    // shows that the poses decide the number of rows.
    TrackMeasurementModel empty{&point, nullptr, &none, &observations, 51, 2, true, -1, false};
    // Filled with ones beforehand, so that a size of 0 afterwards can only come from linearize
    // having emptied the outputs.
    Eigen::MatrixXd H = Eigen::MatrixXd::Ones(3, 3);
    Eigen::VectorXd predicted = Eigen::VectorXd::Ones(3);
    EXPECT_EQ(empty.linearize(H, predicted, layout), TrackMeasurementModel::OK);
    EXPECT_EQ(H.size(), 0);
    EXPECT_EQ(predicted.size(), 0);
}

// The model goes through the observations in order and stops at the first one whose depth is not
// positive. Rows before that one stay filled and the rest are zero.
TEST(TrackMeasurementModel, PointOnOrBehindACamera) {
    const odometry::Parameters parameters = modelParameters();
    const odometry::EkfStateLayout layout(parameters);
    // With identity rotations the depth of the point is simply its z minus the camera's z, which
    // is 0 for the current pose, then 3 and 5. A point at z = 4 gives 4, 1 and -1.
    const auto ekf = test::filterWithPoses(
        parameters, {{0, {Eigen::Vector3d(0.0, 0.0, 3.0), Eigen::Vector4d(1.0, 0.0, 0.0, 0.0)}},
                     {1, {Eigen::Vector3d(0.0, 0.0, 5.0), Eigen::Vector4d(1.0, 0.0, 0.0, 0.0)}}});
    test::CameraRig rig({Eigen::Matrix4d::Identity()});
    const std::vector<ObservationReference> observations{{0, 0}, {1, 0}, {2, 0}};
    std::vector<TrailCameraPose> poses;
    odometry::computeTrailCameraPoses(*ekf, rig.frames(), observations, poses);
    TriangulatedPoint point;
    // Depths 4, 1, -1; 3, 0, -2; 6, 3, 1.
    const struct {
        double z;
        // The status belongs to the first failing observation. At z = 3 the depths are 3, 0 and
        // -2, so the zero depth is reported and the negative one behind it is not reached.
        int status;
        // Counted from 0, so it is also the number of observations filled before the stop; 3 means
        // that none failed.
        int failing;  // the observation that stops the model
    } cases[] = {{4.0, TrackMeasurementModel::NEGATIVE_DEPTH, 2},
                 {3.0, TrackMeasurementModel::ZERO_DEPTH, 1},
                 {6.0, TrackMeasurementModel::OK, 3}};
    for (const auto &c : cases) {
        point.point = Eigen::Vector3d(0.1, 0.2, c.z);
        TrackMeasurementModel model{&point, nullptr, &poses, &observations,
                                    ekf->getStateSize(), 2, true, -1, false};
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted;
        EXPECT_EQ(model.linearize(H, predicted, layout), c.status) << c.z;
        // The outputs have their full size even after a failure, which the row blocks below rely
        // on.
        ASSERT_EQ(H.rows(), 6);
        // The first observation (current pose at the origin) is filled either way.
        EXPECT_NEAR(predicted(0), 0.1 / c.z, 1e-12);
        EXPECT_FALSE(H.topRows<2>().isZero(0.0));
        // Two rows for each observation from the failing one on: stopping at 1 leaves 6 - 2 = 4
        // zero rows, stopping at 2 leaves 2. On success the count is 0 and the zero checks pass on
        // empty blocks.
        const int unfilled = 6 - 2 * c.failing;
        EXPECT_TRUE(H.bottomRows(unfilled).isZero(0.0));
        EXPECT_TRUE(predicted.tail(unfilled).isZero(0.0));
        // The last observation before the stop must have been written, so the model may not give
        // up early. For a failure at 2 these are rows 2 and 3.
        EXPECT_FALSE(H.middleRows(2 * c.failing - 2, 2).isZero(0.0));
    }
}

// Empty derivative lists are accepted, as in the tests above, and mean a point that does not
// follow the poses. Lists that have entries must cover every observation; here they hold one for
// two observations. The point lies in front of both cameras, so depth cannot be what stops the
// model.
TEST(TrackMeasurementModel, ShortListsThrow) {
    const odometry::Parameters parameters = modelParameters();
    const auto ekf = test::filterWithPoses(parameters, {});
    test::CameraRig rig({Eigen::Matrix4d::Identity()});
    const std::vector<ObservationReference> observations{{0, 0}, {1, 0}};
    std::vector<TrailCameraPose> poses;
    odometry::computeTrailCameraPoses(*ekf, rig.frames(), observations, poses);
    TriangulatedPoint point;
    point.point = Eigen::Vector3d(0.0, 0.0, 5.0);
    point.dPointdPosition.resize(1, Eigen::Matrix3d::Zero());
    point.dPointdOrientation.resize(1, Eigen::Matrix<double, 3, 4>::Zero());
    TrackMeasurementModel model{&point, nullptr, &poses, &observations,
                                ekf->getStateSize(), 2, false, -1, false};
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    EXPECT_THROW(model.linearize(H, predicted, ekf->getStateLayout()), std::out_of_range);
}

// The whole Jacobian against central differences of the predictions as
// functions of the filter state: two trail poses, each seen by both cameras,
// a point that depends on both poses and on the time shift, and the
// coordinates moving with their velocities as the time shift changes. With
// depth rows, camera 1 stands for the depth image of a depth pair: its rows
// are the point's scaled inverse depth, which does not move with the shift.
TEST(TrackMeasurementModel, JacobianMatchesCentralDifferences) {
    for (const bool withDepthRows : {false, true}) {
        SCOPED_TRACE(withDepthRows ? "depth rows" : "coordinates only");
        // One scale per observation, in the order of `observations`. A positive scale turns that
        // observation's rows into a depth row; 0 keeps image coordinates. The last two entries are
        // those of camera 1, and a null pointer means coordinates throughout.
        const std::vector<double> depthScales{0.0, 0.0, 0.7, 1.3};
        const std::vector<double> *scales = withDepthRows ? &depthScales : nullptr;
        const odometry::Parameters parameters = modelParameters();
        const odometry::EkfStateLayout layout(parameters);
        test::CameraRig rig(stereoRig());
        const std::vector<ObservationReference> observations{{1, 0}, {2, 0}, {1, 1}, {2, 1}};
        const std::vector<Eigen::Vector2d> velocities{generic<2, 1>(11), generic<2, 1>(12),
                                                      generic<2, 1>(13), generic<2, 1>(14)};
        const Eigen::Vector3d X0(0.4, -0.3, 6.0);
        std::vector<Eigen::Matrix3d> byPosition;
        std::vector<Eigen::Matrix<double, 3, 4>> byOrientation;
        // Any values will do for the point's derivatives, because the point built below is linear
        // in the poses with exactly these coefficients.
        for (int i = 0; i < 4; ++i) {
            byPosition.push_back(generic<3, 3>(20 + i));
            byOrientation.push_back(generic<3, 4>(30 + i));
        }
        const Eigen::Vector3d byTimeShift = generic<3, 1>(40);

        // Blocks: trail 0 position, trail 0 quaternion, trail 1 position, trail 1
        // quaternion, time shift.
        const PoseValue pose0 = smallPose(2), pose1 = smallPose(3);
        const std::vector<Eigen::VectorXd> blocks{pose0.position, pose0.orientation, pose1.position,
                                                  pose1.orientation, Eigen::VectorXd::Zero(1)};
        // The estimators' convention: the point follows each observing camera's
        // centre one to one (byPosition) and turns with its camera about that
        // centre (byOrientation). With the IMU-to-camera translations of the rig,
        // the centres move with the trail quaternions too.
        const auto posesAt = [&](const std::vector<Eigen::VectorXd> &b) {
            // Builds a new filter for every set of values, so a step in a quaternion component
            // changes both the camera rotation and, through the rig's translation, the camera
            // centre.
            const auto ekf = test::filterWithPoses(
                parameters,
                {{0, {b[0], Eigen::Vector4d(b[1])}}, {1, {b[2], Eigen::Vector4d(b[3])}}});
            std::vector<TrailCameraPose> poses;
            odometry::computeTrailCameraPoses(*ekf, rig.frames(), observations, poses);
            return poses;
        };
        // The reference from which the point's displacement is measured, so it has to exist before
        // the point is first computed.
        const std::vector<TrailCameraPose> basePoses = posesAt(blocks);
        const auto pointOf = [&](const std::vector<Eigen::VectorXd> &b,
                                 const std::vector<TrailCameraPose> &poses) {
            TriangulatedPoint point;
            // At the base values all displacements vanish and the point is exactly X0. Away from
            // them it moves by the same matrices that it reports as its derivatives, which makes
            // the chain rule exact for the point.
            point.point = X0 + b[4](0) * byTimeShift;
            for (int i = 0; i < 4; ++i) {
                // Frame index 1 belongs to trail pose 0, whose quaternion is block 1; frame index
                // 2 gives k = 1 and block 3. Both cameras of a frame share that quaternion block.
                const int k = observations[i].frameIndex - 1;
                point.point += byPosition[i] * (poses[i].position - basePoses[i].position) +
                               byOrientation[i] * (b[2 * k + 1] - blocks[2 * k + 1]);
            }
            point.dPointdPosition = byPosition;
            point.dPointdOrientation = byOrientation;
            point.dPointdTimeShift = byTimeShift;
            return point;
        };
        const auto linearizeAt = [&](const std::vector<Eigen::VectorXd> &b, Eigen::MatrixXd &H,
                                     Eigen::VectorXd &predicted, Eigen::MatrixXd *left = nullptr,
                                     Eigen::MatrixXd *right = nullptr) {
            const auto ekf = test::filterWithPoses(
                parameters,
                {{0, {b[0], Eigen::Vector4d(b[1])}}, {1, {b[2], Eigen::Vector4d(b[3])}}});
            const std::vector<TrailCameraPose> poses = posesAt(b);
            const TriangulatedPoint point = pointOf(b, poses);
            // Without `left` and `right` the whole Jacobian lands in H; with them H keeps only the
            // direct part and the dependence through the point comes back as two factors.
            TrackMeasurementModel model{&point, &velocities, &poses, &observations,
                                        ekf->getStateSize(), 2, true, -1, true, scales};
            EXPECT_EQ(model.linearize(H, predicted, layout, left, right),
                      TrackMeasurementModel::OK);
        };
        // What the filter compares: predicted minus the measurement moved by the time shift.
        const test::BlockFunction residual = [&](const std::vector<Eigen::VectorXd> &b) {
            Eigen::MatrixXd H;
            Eigen::VectorXd predicted;
            linearizeAt(b, H, predicted);
            for (int l = 0; l < 4; ++l) {
                // Only coordinate rows have a measurement that moves with the shift. Subtracting a
                // velocity from a depth row would put a slope into the differences that H does not
                // have.
                if (!(scales && (*scales)[l] > 0.0)) {
                    predicted.segment<2>(2 * l) -= b[4](0) * velocities[l];
                }
            }
            return predicted;
        };

        Eigen::MatrixXd H;
        Eigen::VectorXd predicted;
        linearizeAt(blocks, H, predicted);
        // Two trail poses of 7 columns each, three for position and four for the quaternion: 17 +
        // 14 = 31 in compact form.
        ASSERT_EQ(H.cols(), layout.cam + 14);
        const int c = layout.cam;
        EXPECT_BLOCK_JACOBIANS_NEAR(residual, blocks,
                                    (std::vector<Eigen::MatrixXd>{H.middleCols(c, 3),
                                                                  H.middleCols(c + 3, 4),
                                                                  H.middleCols(c + 7, 3),
                                                                  H.middleCols(c + 10, 4),
                                                                  H.col(layout.sft)}),
                                    test::tolerance::JACOBIAN_DOUBLE,
                                    {"position 0", "orientation 0", "position 1", "orientation 1",
                                     "time shift"});
        // Columns of the current pose and the other inertial entries are untouched.
        EXPECT_TRUE(H.leftCols(layout.sft).isZero(0.0));
        if (withDepthRows) {
            // (s / z, 0) of the point in the observing camera.
            for (int l = 2; l < 4; ++l) {
                const TrailCameraPose &pose = basePoses[l];
                // The third row of the world-to-camera rotation is the viewing axis, so its
                // product with the offset from the camera centre is the depth.
                const double z = pose.worldToCamera.row(2).dot(X0 - pose.position);
                EXPECT_NEAR(predicted(2 * l), depthScales[l] / z, 1e-12) << l;
                // A depth row needs one value but still takes two rows, so observation l starts at
                // row 2 * l in either mode. The spare row is zero in the prediction and in H.
                EXPECT_EQ(predicted(2 * l + 1), 0.0) << l;
                EXPECT_TRUE(H.row(2 * l + 1).isZero(0.0)) << l;
            }
        }

        // In factors: the direct part plus the chain through the point is H.
        Eigen::MatrixXd direct, left, right;
        Eigen::VectorXd factoredPredicted;
        linearizeAt(blocks, direct, factoredPredicted, &left, &right);
        // Asking for factors must not change the predictions at all, hence the exact comparison.
        EXPECT_EQ(factoredPredicted, predicted);
        ASSERT_EQ(left.rows(), H.rows());
        // One column per coordinate of the point: `left` holds the rows' derivatives by the point
        // and `right` the point's derivatives by the state.
        ASSERT_EQ(left.cols(), 3);
        ASSERT_EQ(right.cols(), H.cols());
        const Eigen::MatrixXd full = direct + left * right;
        // The bound scales with the largest entry of H because the two routes add the same terms
        // in a different order and may differ by rounding.
        EXPECT_LE((full - H).cwiseAbs().maxCoeff(), 1e-12 * H.cwiseAbs().maxCoeff());
        // The direct part holds only each observation's own pose and the time shift.
        for (int l = 0; l < 4; ++l) {
            // Frame index 2 owns columns 24 to 30, that is 17 + 7 up to 17 + 13. Anything outside
            // the own pose and the time shift must come through the factors, so it is exactly zero
            // here.
            const int own = c + 7 * (observations[l].frameIndex - 1);
            for (int column = 0; column < H.cols(); ++column) {
                if ((column >= own && column < own + 7) || column == layout.sft) continue;
                EXPECT_EQ(direct(2 * l, column), 0.0) << l << ", " << column;
                EXPECT_EQ(direct(2 * l + 1, column), 0.0) << l << ", " << column;
            }
        }
    }
}

// Covers a point that is itself part of the state: its derivatives go straight into its own three
// columns and no derivative lists are needed.
TEST(TrackMeasurementModel, PointStateColumns) {
    const odometry::Parameters parameters = modelParameters();
    const odometry::EkfStateLayout layout(parameters);
    const PoseValue current{Eigen::Vector3d(0.1, 0.0, 0.0), Eigen::Vector4d(1.0, 0.0, 0.0, 0.0)};
    const auto ekf = test::filterWithPoses(parameters, {{-1, current}, {0, smallPose(4)}});
    test::CameraRig rig(stereoRig());
    const std::vector<ObservationReference> observations{{0, 0}, {1, 1}};
    std::vector<TrailCameraPose> poses;
    odometry::computeTrailCameraPoses(*ekf, rig.frames(), observations, poses);
    // Takes the second point, so its columns lie beyond the first point's and a wrong offset would
    // be noticed.
    const int pointColumn = ekf->getPointIndex(1);
    const std::vector<Eigen::Vector2d> velocities(2, Eigen::Vector2d(1.0, 2.0));

    const auto predictedAt = [&](const Eigen::VectorXd &X, Eigen::MatrixXd &H) {
        TriangulatedPoint point;
        point.point = X;
        TrackMeasurementModel model{&point, &velocities, &poses, &observations,
                                    ekf->getStateSize(), 2, true, pointColumn, true};
        Eigen::VectorXd predicted;
        EXPECT_EQ(model.linearize(H, predicted, layout), TrackMeasurementModel::OK);
        return predicted;
    };
    const Eigen::Vector3d X(-0.2, 0.3, 4.0);
    Eigen::MatrixXd H;
    predictedAt(X, H);
    // A compact H ends right after the point's columns, which is why the last three columns can be
    // compared with the differences by the point.
    ASSERT_EQ(H.cols(), pointColumn + 3);
    // What the filter compares: predicted minus the measurement moved by the
    // time shift; the point of the state does not move with the shift.
    const test::BlockFunction residual = [&](const std::vector<Eigen::VectorXd> &b) {
        Eigen::MatrixXd unused;
        Eigen::VectorXd r = predictedAt(b[0], unused);
        // The point is the same for every shift, so the shift enters only through the measurements
        // and its column is minus the velocity.
        for (int l = 0; l < 2; ++l) r.segment<2>(2 * l) -= b[1](0) * velocities[l];
        return r;
    };
    EXPECT_BLOCK_JACOBIANS_NEAR(residual, (std::vector<Eigen::VectorXd>{X, Eigen::VectorXd::Zero(1)}),
                                (std::vector<Eigen::MatrixXd>{H.rightCols(3), H.col(layout.sft)}),
                                test::tolerance::JACOBIAN_DOUBLE, {"point", "time shift"});
}

} // namespace

// The whole chain of a track: the estimator's point and the model's Jacobian
// by the trail poses match central differences of estimating the point again
// and predicting again. The cameras sit off the IMU, so a trail quaternion
// also moves the camera centres, and the point with them. Mono: the default
// refinement over one camera; stereo: the fusion of the frames' depth points.
void expectEstimatedTrackJacobian(bool stereo) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    odometry::Parameters parameters = modelParameters();
    // Both settings must be made before the layout, filters and estimator are built from these
    // parameters. Without the time shift the trail start may differ from 17, so the columns below
    // are taken from the layout.
    parameters.odometry.nonIterativeTriangulation = false;
    parameters.odometry.estimateTimeShift = false;
    const odometry::EkfStateLayout layout(parameters);
    // A quarter turn about x maps (x, y, z) to (x, -z, y), so world y becomes the viewing
    // direction.
    const Eigen::Matrix3d A =
        Eigen::AngleAxisd(0.5 * M_PI, Eigen::Vector3d::UnitX()).toRotationMatrix();
    std::vector<Eigen::Matrix4d> imuToCameras{
        test::rigidTransform(A, Eigen::Vector3d(0.04, -0.015, -0.02))};
    if (stereo) imuToCameras.push_back(test::rigidTransform(A, Eigen::Vector3d(-0.06, -0.015, -0.02)));
    test::CameraRig rig(imuToCameras);
    const int frames = stereo ? 3 : 4;
    std::vector<ObservationReference> observations;
    // Frames start at 1, so every observation belongs to a trail pose and none to the current
    // pose. Four frames just fill the trail; stereo lists both cameras of a frame next to each
    // other.
    for (int f = 1; f <= frames; ++f) {
        for (std::size_t c = 0; c < imuToCameras.size(); ++c) observations.push_back({f, c});
    }
    // Trail poses walking along y (the cameras look along world y).
    std::vector<Eigen::VectorXd> blocks;
    for (int k = 0; k < frames; ++k) {
        const Eigen::Quaterniond turn(
            Eigen::AngleAxisd(0.03 * k, Eigen::Vector3d(0.2, 0.3, 1.0).normalized()));
        blocks.push_back(Eigen::Vector3d(0.05 * k, -0.15 * k, 0.01 * k));
        blocks.push_back(test::quaternionWxyz(turn));
    }
    const Eigen::Vector3d X(0.7, 4.0, 0.5);
    // Measured depth points (stereo), fixed once taken.
    std::vector<Eigen::Vector3d> depthPoints;
    const auto posesAt = [&](const std::vector<Eigen::VectorXd> &b) {
        std::map<int, PoseValue> values;
        for (int k = 0; k < frames; ++k) values[k] = {b[2 * k], Eigen::Vector4d(b[2 * k + 1])};
        const auto ekf = test::filterWithPoses(parameters, values);
        std::vector<TrailCameraPose> poses;
        odometry::computeTrailCameraPoses(*ekf, rig.frames(), observations, poses);
        // `depthPoints` is captured by reference and still empty on the first call, so the true
        // poses carry no depth. Later stereo calls find one entry per observation; in the mono
        // case the loop never runs.
        for (std::size_t i = 0; i < depthPoints.size(); ++i) {
            poses[i].hasDepth = true;
            poses[i].depthPoint = depthPoints[i];
            poses[i].depthPointJacobian = 0.5 * Eigen::Matrix<double, 3, 4>::Identity();
            poses[i].depthPointCovariance =
                1e-3 * Eigen::Matrix3d::Identity() + Eigen::Matrix3d::Constant(2e-4);
        }
        return poses;
    };
    // The observations of X, slightly off so that the estimators have work to do.
    std::vector<Eigen::Vector2d> coordinates;
    // Has to come before the loop that fills the depth points, since those are computed from these
    // poses.
    const std::vector<TrailCameraPose> truePoses = posesAt(blocks);
    for (std::size_t i = 0; i < truePoses.size(); ++i) {
        // For the first trail pose and camera 0 this is A X + t = (0.74, -0.515, 3.98), which
        // projects to about (0.186, -0.129) before the small error is added.
        const Eigen::Vector3d y = truePoses[i].worldToCamera * (X - truePoses[i].position);
        const int seed = 60 + static_cast<int>(i);
        coordinates.push_back(y.head<2>() / y.z() + generic<2, 1>(seed, 0.002));
        if (stereo) {
            // A depth point is stored as the two normalized coordinates and the inverse depth, so
            // a depth of 3.98 becomes about 0.251.
            depthPoints.push_back(Eigen::Vector3d(y.x() / y.z(), y.y() / y.z(), 1.0 / y.z()) +
                                  generic<3, 1>(seed, 0.002));
        }
    }
    const std::vector<Eigen::Vector2d> velocities(observations.size(), Eigen::Vector2d::Zero());
    odometry::TrackEstimator estimator(parameters);
    const auto linearizeAt = [&](const std::vector<Eigen::VectorXd> &b, Eigen::MatrixXd &H,
                                 Eigen::VectorXd &predicted) {
        // Estimates the point afresh for the given poses. The differences then include how the
        // estimate itself shifts when a pose changes, which H has to reproduce through the point's
        // derivatives.
        const std::vector<TrailCameraPose> poses = posesAt(b);
        odometry::TrackObservationSet set;
        set.observations = observations;
        set.coordinates = &coordinates;
        set.coordinateVelocities = &velocities;
        set.cameraPoses = &poses;
        set.layout = stereo ? 0 : 2;
        set.hasDepthPoints = stereo;
        // Needed for the chain: without the point's derivatives the model would treat the point as
        // fixed.
        set.computeJacobians = true;
        TriangulatedPoint point;
        EXPECT_EQ(estimator.estimate(set, point), 0);
        TrackMeasurementModel model{&point, &velocities, &poses, &observations,
                                    static_cast<int>(layout.size()), set.layout, true, -1, false};
        EXPECT_EQ(model.linearize(H, predicted, layout), TrackMeasurementModel::OK);
    };
    // The predictions alone are enough, because the measurements stay constant here and drop out
    // of any difference.
    const test::BlockFunction residual = [&](const std::vector<Eigen::VectorXd> &b) {
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted;
        linearizeAt(b, H, predicted);
        return predicted;
    };
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    linearizeAt(blocks, H, predicted);
    std::vector<Eigen::MatrixXd> analytic;
    std::vector<std::string> names;
    for (int k = 0; k < frames; ++k) {
        // Trail pose k starts 7 * k columns after the trail start, with its position ahead of its
        // quaternion, the same order as the blocks.
        analytic.push_back(H.middleCols(layout.cam + 7 * k, 3));
        analytic.push_back(H.middleCols(layout.cam + 7 * k + 3, 4));
        names.push_back("position " + std::to_string(k));
        names.push_back("orientation " + std::to_string(k));
    }
    EXPECT_BLOCK_JACOBIANS_NEAR(residual, blocks, analytic, test::tolerance::JACOBIAN_LOOSE, names);
}

// Runs the two estimation paths one after the other; the trace set in the helper tells which one a
// failure belongs to.
TEST(TrackMeasurementModel, EstimatedTrackJacobianMatchesCentralDifferences) {
    expectEstimatedTrackJacobian(false);
    expectEstimatedTrackJacobian(true);
}
