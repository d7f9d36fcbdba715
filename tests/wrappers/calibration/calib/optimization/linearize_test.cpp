/*
 * Checks the reprojection linearisation at two scales. For a single point, the pose and intrinsics
 * blocks are compared with finite differences for each camera model; for a small two-camera
 * problem, the assembled H and b are compared with J^T J and J^T r built from an independent
 * residual function. Both comparisons depend on the test code applying increments with the same
 * side and order as the code under test: translation first, then rotation. The remaining tests
 * cover the Huber weight, rejected points and ids, parameters left out of the optimisation, and
 * the parsing of camera names into models.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <variant>

#include "calib/camera/camera_names.hpp"
#include "calib/optimization/poses_linearize.hpp"
#include "calib/optimization/poses_optimize.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using calib::CameraVariant;
using calib::LinearizeBase;
using calib::lie::SE3;
using calib::lie::SO3;

// One camera of every model with realistic values.
std::vector<CameraVariant> everyModel() {
    std::vector<CameraVariant> cameras;
    Eigen::Matrix<double, 6, 1> eucm;
    eucm << 400, 410, 320, 240, 0.6, 1.1;
    cameras.emplace_back(calib::ExtendedUnifiedCamera(eucm));
    Eigen::Matrix<double, 6, 1> ds;
    ds << 300, 305, 320, 240, -0.2, 0.55;
    cameras.emplace_back(calib::DoubleSphereCamera(ds));
    Eigen::Matrix<double, 8, 1> kb4;
    kb4 << 280, 282, 321, 239, 0.05, -0.01, 0.003, -0.001;
    cameras.emplace_back(calib::KannalaBrandtCamera4(kb4));
    // This model is built by name and then started from pinhole values, because a freshly parsed
    // camera has all parameters at zero and could not project anything useful.
    CameraVariant kb18 = calib::parseCameraType("kb18");
    kb18.initFromPinhole(Eigen::Vector4d(280, 281, 320, 240));
    cameras.push_back(kb18);
    Eigen::Matrix<double, 5, 1> ucm;
    ucm << 500, 505, 320, 240, 0.6;
    cameras.emplace_back(calib::UnifiedCamera(ucm));
    cameras.emplace_back(calib::PinholeCamera(Eigen::Vector4d(450, 455, 322, 238)));
    Eigen::Matrix<double, 12, 1> radtan;
    radtan << 450, 452, 320, 240, 0.1, -0.05, 0.001, -0.002, 0.01, 0.02, -0.01, 0.005;
    calib::PinholeRadtan8Camera radtanCamera;
    radtanCamera.setParam(radtan);
    cameras.emplace_back(radtanCamera);
    return cameras;
}

// A context over one target point at corner id 0.
struct PointFixture {
    // The context below keeps a pointer to this vector, so a fixture should be used where it was
    // constructed: a copied one would still refer to the points of the original.
    std::vector<Eigen::Vector4d> points{Eigen::Vector4d(0.05, -0.03, 0.0, 1.0)};
    LinearizeBase base;
    // The default threshold lies far above the pixel residuals used here, which keeps the Huber
    // weight at 1 and lets the blocks be compared with plain J^T J and J^T r.
    PointFixture(double threshold = 1e6) {
        base.common_data.calib_corner_pos_3d = &points;
        base.common_data.huber_thresh = threshold;
    }
};

// Puts the target point in front of the camera: the translation gives a depth of 0.6 and the
// rotation adds about 0.007 for the point (0.05, -0.03, 0).
const SE3 T_C_W(SO3::exp(Eigen::Vector3d(0.1, -0.2, 0.05)), Eigen::Vector3d(0.02, 0.01, 0.6));

// Pixel of the fixture's point through `camera` after a left increment of T_c_w.
Eigen::Vector2d pixelAfter(const CameraVariant &camera, const Eigen::Vector4d &point,
                           const Eigen::VectorXd &poseDelta) {
    // The translation part of the increment is used directly instead of going through an SE3
    // exponential. Both agree to first order at zero, which is where the Jacobians are taken.
    // Multiplying on the left means the increment acts in the camera frame.
    const SE3 moved = SE3(SO3::exp(poseDelta.tail<3>()), poseDelta.head<3>()) * T_C_W;
    Eigen::Vector2d pixel;
    camera.project(Eigen::Vector4d(moved.matrix() * point), pixel);
    return pixel;
}

TEST(CalibLinearize, PointBlocksEqualFiniteDifferencesForEveryModel) {
    for (const CameraVariant &camera : everyModel()) {
        SCOPED_TRACE(camera.getName());
        PointFixture fixture;
        const Eigen::Vector4d &point = fixture.points[0];
        // Shifting the observation makes the residual (-0.7, 1.2) instead of zero. With a zero
        // residual the gradient checks would pass even if the gradient blocks were never filled.
        const Eigen::Vector2d observed = pixelAfter(camera, point, Eigen::VectorXd::Zero(6)) +
                                         Eigen::Vector2d(0.7, -1.2);
        // The visit recovers the concrete camera type, whose parameter count has to be known at
        // compile time to size the blocks.
        std::visit(
            [&](const auto &cam) {
                using Cam = std::decay_t<decltype(cam)>;
                constexpr int N = Cam::PARAMETER_COUNT;
                LinearizeBase::PoseCalibH<N> blocks;
                double error = 0, reprojection = 0;
                int count = 0;
                fixture.base.linearize_point(observed, 0, T_C_W.matrix(), cam, &blocks, error,
                                             count, reprojection);
                // A failed ASSERT returns from the enclosing function, which here is the lambda,
                // so the loop still goes on to the next model.
                ASSERT_EQ(count, 1);

                // A 2x6 Jacobian of the residual by the left pose increment. It goes through the
                // variant's project(), while the linearisation gets the concrete camera.
                const Eigen::MatrixXd Jp = test::numericalJacobian(
                    [&](const Eigen::VectorXd &d) -> Eigen::VectorXd {
                        return pixelAfter(camera, point, d) - observed;
                    },
                    Eigen::VectorXd::Zero(6));
                // A 2xN Jacobian by the intrinsics. Each evaluation sets the parameters on a copy,
                // so `cam` keeps the values that the analytic blocks were computed with.
                const Eigen::MatrixXd Ji = test::numericalJacobian(
                    [&](const Eigen::VectorXd &params) -> Eigen::VectorXd {
                        Cam changed = cam;
                        changed.setParam(params);
                        Eigen::Vector2d pixel;
                        changed.project(Eigen::Vector4d(T_C_W.matrix() * point), pixel);
                        return pixel - observed;
                    },
                    Eigen::VectorXd(cam.getParam()));
                const Eigen::Vector2d r = pixelAfter(camera, point, Eigen::VectorXd::Zero(6)) - observed;
                const double tol = test::tolerance::JACOBIAN_LOOSE;
                // Pose derivatives grow with focal length over depth, roughly 400 / 0.6 = 670
                // pixels per metre, so Hessian entries reach the order of 1e5. Dividing both sides
                // by the squared norm turns the tolerance into a relative one, and max() stops a
                // small Jacobian from inflating it.
                const double scale = 1.0 / std::max(1.0, Jp.norm() * Jp.norm());
                EXPECT_JACOBIAN_NEAR(blocks.pose_hessian * scale, Jp.transpose() * Jp * scale, tol);
                // The gradient is linear in Jp where the Hessian is quadratic, so here the
                // tolerance is multiplied by one power of the norm instead of scaling both sides.
                EXPECT_JACOBIAN_NEAR(blocks.pose_gradient, Jp.transpose() * r, tol * Jp.norm());
                // The mixed block has intrinsics as rows and pose as columns. Swapping the two
                // would change its shape from Nx6 to 6xN.
                EXPECT_JACOBIAN_NEAR(blocks.intrinsics_pose_hessian * scale,
                                     Ji.transpose() * Jp * scale, tol);
                EXPECT_JACOBIAN_NEAR(blocks.intrinsics_hessian, Ji.transpose() * Ji, tol);
                EXPECT_JACOBIAN_NEAR(blocks.intrinsics_gradient, Ji.transpose() * r, tol);
                // The error is the squared norm without a factor of one half, 0.49 + 1.44 = 1.93
                // here, while the reprojection sum takes the plain norm, about 1.389 pixels.
                EXPECT_NEAR(error, r.squaredNorm(), 1e-9);
                EXPECT_NEAR(reprojection, r.norm(), 1e-12);
            },
            camera.model);
    }
}

TEST(CalibLinearize, HuberWeightsSkipsAndCornerIds) {
    const CameraVariant camera(calib::PinholeCamera(Eigen::Vector4d(500, 500, 320, 240)));
    // A reference into the variant held by `camera`, valid as long as that object lives and keeps
    // this model.
    const auto &pinhole = std::get<calib::PinholeCamera>(camera.model);
    PointFixture fixture(2.0);
    const Eigen::Vector2d exact = pixelAfter(camera, fixture.points[0], Eigen::VectorXd::Zero(6));
    struct Case {
        double residual;
        double error;
    };
    // At the threshold the weight is 1 (e^2); at three times it is 1/3 (5 t^2).
    for (const Case &c : {Case{0.0, 0.0}, Case{2.0, 4.0}, Case{6.0, 20.0}}) {
        // The same sums must come out with and without blocks. A null pointer selects the
        // error-only path, which has to apply the same weighting.
        for (const bool withBlocks : {true, false}) {
            LinearizeBase::PoseCalibH<4> blocks;
            double error = 0, reprojection = 0;
            int count = 0;
            // The shift is along x alone, so the residual norm equals c.residual. For 6 pixels and
            // a threshold of 2 the robust error is 2 * 2 * 6 - 2^2 = 20, not 36.
            fixture.base.linearize_point(exact + Eigen::Vector2d(c.residual, 0), 0, T_C_W.matrix(),
                                         pinhole, withBlocks ? &blocks : nullptr, error, count,
                                         reprojection);
            EXPECT_NEAR(error, c.error, 1e-9);
            // The reprojection sum stays unweighted: it reports 6 pixels for the last case
            // although the error has been reduced to 20.
            EXPECT_NEAR(reprojection, c.residual, 1e-9);
            EXPECT_EQ(count, 1);
            if (withBlocks && c.residual == 0.0) {
                // An exact comparison: the linearisation must repeat the projection of pixelAfter
                // to the last bit for the residual to vanish. The Hessian does not depend on the
                // residual, so its positive trace shows the point was still processed.
                EXPECT_EQ(blocks.pose_gradient, (Eigen::Matrix<double, 6, 1>::Zero()));
                EXPECT_GT(blocks.pose_hessian.trace(), 0.0);
            }
        }
    }
    // Behind the camera: nothing is added.
    LinearizeBase::PoseCalibH<4> blocks;
    double error = 0, reprojection = 0;
    int count = 0;
    // With no rotation and a z translation of -1 the point lands at depth -1.
    const SE3 behind(SO3(), Eigen::Vector3d(0, 0, -1));
    fixture.base.linearize_point(exact, 0, behind.matrix(), pinhole, &blocks, error, count,
                                 reprojection);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(error, 0.0);
    // A corner id beyond the target fails the consistency check; -1 is out of range.
    EXPECT_THROW(fixture.base.linearize_point(exact, 1, T_C_W.matrix(), pinhole, &blocks, error,
                                              count, reprojection),
                 std::runtime_error);
    // The two exception types are unrelated apart from std::exception (out_of_range is a
    // logic_error), so these expectations also tell the two failing checks apart.
    EXPECT_THROW(fixture.base.linearize_point(exact, -1, T_C_W.matrix(), pinhole, &blocks, error,
                                              count, reprojection),
                 std::out_of_range);
}

// A two-camera problem over three frames: a pinhole camera 0 and a kb4 camera 1.
struct ProblemFixture {
    calib::PosesOptimization opt;
    ProblemFixture() {
        // The names only set up the slots. Both cameras then get their parameters below, and
        // camera 0 keeps the extrinsics that resetCalib gave it.
        opt.resetCalib(2, {"pinhole", "kb4"});
        calib::Calibration &calib = *opt.calib;
        calib.intrinsics[0].initFromPinhole(Eigen::Vector4d(450, 455, 320, 240));
        Eigen::Matrix<double, 8, 1> kb4;
        kb4 << 280, 282, 321, 239, 0.05, -0.01, 0.003, -0.001;
        calib.intrinsics[1] = CameraVariant(calib::KannalaBrandtCamera4(kb4));
        calib.T_i_c[1] = SE3(SO3::exp(Eigen::Vector3d(0.02, 0.1, -0.03)), Eigen::Vector3d(0.1, 0.01, 0.0));
        // Twelve corners in rows of four, so a corner's id is 4 * y + x: id 6 lies at (0.10,
        // 0.05).
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) opt.calib_corner_pos_3d.emplace_back(0.05 * x, 0.05 * y, 0, 1);
        }
        // The fixed seed makes runs repeatable on one standard library. The distribution's
        // algorithm and the evaluation order of the two draws per corner are left open by the
        // language, so no check may rely on particular noise values.
        std::mt19937 random(3);
        std::normal_distribution<double> noise(0.0, 1.0);
        for (int f = 0; f < 3; ++f) {
            // Timestamps 0, 1000 and 2000 serve as the keys that join a frame's corners to its
            // pose.
            const std::int64_t t = 1000 * f;
            // The target frame in front of the rig: T_w_i maps rig points into it.
            const SE3 T_i_w(SO3::exp(Eigen::Vector3d(0.1 * f, -0.1, 0.05)),
                            Eigen::Vector3d(-0.08 + 0.01 * f, -0.05, 0.5 + 0.1 * f));
            // The stored state is the inverse, from rig to target frame, because the increments
            // are applied to T_w_i.
            opt.frame_poses[t] = T_i_w.inverse();
            for (int c = 0; c < 2; ++c) {
                calib::FrameCorners frame;
                frame.timestamp_ns = t;
                frame.cam_id = c;
                const Eigen::Matrix4d T_c_w = (T_i_w.inverse() * calib.T_i_c[c]).inverse().matrix();
                for (int id = 0; id < int(opt.calib_corner_pos_3d.size()); ++id) {
                    Eigen::Vector2d pixel;
                    // Each corner is recorded regardless of what project() reports. The expected
                    // total of 72 points therefore needs the whole grid to be visible in both
                    // cameras for all three poses.
                    calib.intrinsics[c].project(T_c_w * opt.calib_corner_pos_3d[id], pixel);
                    frame.corners.push_back(pixel + Eigen::Vector2d(noise(random), noise(random)));
                    frame.corner_ids.push_back(id);
                }
                opt.frame_corners.push_back(frame);
            }
        }
        // Must follow the setup of poses and cameras, since the number of poses and the parameter
        // counts of the chosen models (4 and 8) determine the offsets.
        opt.computeOffsets();
        opt.linkCommonData();
        opt.common_data.opt_intrinsics = true;
        opt.common_data.opt_extrinsic_translation = true;
        opt.common_data.huber_thresh = 1e6;
    }

    // Every residual after applying `inc` the way the optimiser does.
    Eigen::VectorXd residuals(const Eigen::VectorXd &inc) const {
        // Works on copies of the poses and the calibration, so the finite differences can call
        // this repeatedly from the same starting state.
        calib::FramePoseMap poses = opt.frame_poses;
        calib::Calibration calib = *opt.calib;
        for (auto &[t, T] : poses) {
            const Eigen::VectorXd d = inc.segment<6>(Eigen::Index(opt.offset_poses.at(t)));
            // Poses and extrinsics are incremented on the right, unlike the left increment in
            // pixelAfter. Changing the side here would alter the pose columns of J and break the
            // comparison with H.
            T = T * SE3(SO3::exp(d.tail<3>()), d.head<3>());
        }
        for (std::size_t i = 0; i < 2; ++i) {
            const Eigen::VectorXd d = inc.segment<6>(Eigen::Index(opt.offset_T_i_c[i]));
            calib.T_i_c[i] = calib.T_i_c[i] * SE3(SO3::exp(d.tail<3>()), d.head<3>());
            // The segment covers the model's full parameter count, including any parameters that
            // the optimiser may be told to hold fixed.
            calib.intrinsics[i].addIncrement(
                inc.segment(Eigen::Index(opt.offset_cam_intrinsics[i]), calib.intrinsics[i].parameterCount()));
        }
        std::vector<double> values;
        for (const calib::FrameCorners &frame : opt.frame_corners) {
            const Eigen::Matrix4d T_c_w =
                (poses.at(frame.timestamp_ns) * calib.T_i_c[frame.cam_id]).inverse().matrix();
            for (std::size_t j = 0; j < frame.corners.size(); ++j) {
                Eigen::Vector2d pixel;
                calib.intrinsics[frame.cam_id].project(T_c_w * opt.calib_corner_pos_3d[frame.corner_ids[j]], pixel);
                values.push_back(pixel.x() - frame.corners[j].x());
                values.push_back(pixel.y() - frame.corners[j].y());
            }
        }
        // The map refers to a local vector, but converting it to the returned VectorXd copies the
        // values before that vector is destroyed. The result holds 72 points times 2 = 144
        // entries.
        return Eigen::Map<Eigen::VectorXd>(values.data(), Eigen::Index(values.size()));
    }
};

TEST(CalibLinearize, NormalEquationsEqualFiniteDifferencesAndFollowTheLayout) {
    ProblemFixture problem;
    calib::PosesOptimization &opt = problem.opt;
    // Layout: 3 poses, 2 extrinsic blocks, 4 + 8 intrinsics.
    EXPECT_EQ(opt.offset_T_i_c, (std::vector<std::size_t>{18, 24, 30}));
    // Each offset list carries one extra entry marking the end of its range: 30 closes the
    // extrinsics and 42 closes the intrinsics.
    EXPECT_EQ(opt.offset_cam_intrinsics, (std::vector<std::size_t>{30, 34, 42}));
    // Asserted, because the vectors and column ranges below are written for exactly 42 parameters.
    ASSERT_EQ(opt.opt_size, 42u);

    calib::LinearizePosesOpt lopt(opt.opt_size, &opt.frame_poses, opt.common_data);
    lopt.accumulate_frames(opt.frame_corners);
    // The accumulated terms become readable through getH() only after this step.
    lopt.accum.buildSparseMatrix();
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(42);
    const Eigen::VectorXd r = problem.residuals(zero);
    Eigen::MatrixXd J = test::numericalJacobian(
        [&](const Eigen::VectorXd &inc) { return problem.residuals(inc); }, zero);
    // Camera 0's extrinsics are held fixed: no terms at all.
    J.middleCols(18, 6).setZero();
    const Eigen::MatrixXd expectedH = J.transpose() * J;
    const Eigen::VectorXd expectedB = J.transpose() * r;
    // Just the lower triangle is compared, with the upper part of both matrices set to zero.
    const Eigen::MatrixXd H =
        Eigen::MatrixXd(lopt.accum.getH()).triangularView<Eigen::Lower>();
    const Eigen::MatrixXd lower = expectedH.triangularView<Eigen::Lower>();
    // Brings the largest entry to 1, so that 1e-6 is a relative bound over blocks of very
    // different magnitude.
    const double scale = 1.0 / expectedH.cwiseAbs().maxCoeff();
    EXPECT_JACOBIAN_NEAR(H * scale, lower * scale, 1e-6);
    EXPECT_JACOBIAN_NEAR(lopt.accum.getB() / expectedB.norm(), expectedB / expectedB.norm(), 1e-6);
    EXPECT_NEAR(lopt.error, r.squaredNorm(), 1e-9 * r.squaredNorm());
    // 3 frames times 2 cameras times 12 corners.
    EXPECT_EQ(lopt.num_points, 72);

    // The error-only context gives the same sums.
    calib::ComputeErrorPosesOpt eopt(opt.opt_size, &opt.frame_poses, opt.common_data);
    // The caller picks the camera for each frame here, whereas accumulate_frames does it by
    // itself.
    for (const calib::FrameCorners &frame : opt.frame_corners) {
        calib::computeFrameError(eopt, frame, opt.calib->intrinsics[frame.cam_id]);
    }
    EXPECT_NEAR(eopt.error, lopt.error, 1e-9 * lopt.error);
    EXPECT_EQ(eopt.num_points, lopt.num_points);
}

TEST(CalibLinearize, FixedIntrinsicsAndSwitches) {
    ProblemFixture problem;
    calib::PosesOptimization &opt = problem.opt;
    // kb2: only k1, k2 of camera 1 are optimised; k3, k4 get no terms.
    opt.calib->intrinsics[1].optimized_param_count = 6;
    // Camera 1 occupies entries 34 to 41, so a count of 6 keeps 34 to 39 and leaves 40 and 41
    // without terms. The layout does not shrink: the system still has 42 rows.
    calib::LinearizePosesOpt lopt(opt.opt_size, &opt.frame_poses, opt.common_data);
    lopt.accumulate_frames(opt.frame_corners);
    lopt.accum.buildSparseMatrix();
    const Eigen::MatrixXd H = Eigen::MatrixXd(lopt.accum.getH());
    // This is the smallest positive normal double, not the most negative one. Finding it on a
    // diagonal means that no measurement term was added there, yet the entry is not zero.
    const double seed = std::numeric_limits<double>::min();
    EXPECT_EQ(H.block(40, 0, 2, 40).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(H(40, 40), seed);
    EXPECT_EQ(lopt.accum.getB().tail<2>(), Eigen::Vector2d::Zero());
    // Entry 39 is the last optimised one, k2, which pins the cut between 39 and 40.
    EXPECT_NE(H(39, 39), seed);

    // Without intrinsics nothing reaches their rows.
    opt.common_data.opt_intrinsics = false;
    calib::LinearizePosesOpt noIntrinsics(opt.opt_size, &opt.frame_poses, opt.common_data);
    noIntrinsics.accumulate_frames(opt.frame_corners);
    noIntrinsics.accum.buildSparseMatrix();
    const Eigen::MatrixXd H2 = Eigen::MatrixXd(noIntrinsics.accum.getH());
    // Rows 30 to 41 may contain nothing but the diagonal seeds, so the seed must also be their
    // largest magnitude.
    EXPECT_EQ(H2.bottomRows(12).cwiseAbs().maxCoeff(), seed);
    EXPECT_EQ(noIntrinsics.accum.getB().tail(12), Eigen::VectorXd::Zero(12));

    // A frame without a pose is an error of the record, never a silent skip.
    calib::FrameCorners stray = opt.frame_corners[0];
    // The poses are keyed 0, 1000 and 2000, so 77 matches none of them.
    stray.timestamp_ns = 77;
    EXPECT_THROW(noIntrinsics.accumulate_frames({stray}), std::out_of_range);
}

TEST(CalibLinearize, CameraModelNames) {
    struct Case {
        const char *name;
        const char *model;
        int optimized;
    };
    // The reduced counts include the four pinhole parameters: kb2 gives 4 + 2 = 6 and
    // pinhole-radtan6 gives 4 + 6 = 10. Names that set no limit report -1.
    for (const Case &c : {Case{"kb2", "kb4", 6}, Case{"kannala-brandt3", "kb4", 7},
                          Case{"fisheye", "kb4", -1}, Case{"opencv", "pinhole-radtan8", -1},
                          Case{"pinhole-radtan4", "pinhole-radtan8", 8},
                          Case{"pinhole-radtan6", "pinhole-radtan8", 10}, Case{"ds", "ds", -1},
                          Case{"kannala-brandt18", "kb18", -1}}) {
        const CameraVariant camera = calib::parseCameraType(c.name);
        EXPECT_EQ(camera.getName(), c.model) << c.name;
        EXPECT_EQ(camera.optimized_param_count, c.optimized) << c.name;
        EXPECT_EQ(camera.getParam(), Eigen::VectorXd::Zero(camera.parameterCount())) << c.name;
    }
    // A list must have one name per camera, while a single name is repeated for all of them.
    EXPECT_EQ(calib::parseCameraTypes("kb2,pinhole", 2), (std::vector<std::string>{"kb2", "pinhole"}));
    EXPECT_EQ(calib::parseCameraTypes("ds", 3), (std::vector<std::string>(3, "ds")));
    EXPECT_EQ(test::exceptionText<std::runtime_error>([] { calib::parseCameraTypes("ds,ds", 3); }), "Tervalo Number of cameras 3 does not match number of camera types 2.");
    // The trailing comma produces an empty second name, which is reported as an invalid type and
    // not as a count mismatch.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([] { calib::parseCameraTypes("ds,", 1); }), "Tervalo invalid camera type ");
    EXPECT_EQ(test::exceptionText<std::runtime_error>([] { calib::parseCameraTypes("", 1); }), "Tervalo invalid camera type ");
    // Names are case sensitive: "kb4" is a known model, "KB4" is not.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([] { calib::parseCameraType("KB4"); }), "Tervalo invalid camera type KB4");
}

} // namespace
