/*
 * Checks rigid-transform helpers built on Eigen: SE3 composition and matrix conversion, quaternion
 * and yaw helpers, point-set alignment and the JSON matrix reader. Expected values are either
 * computed a second way with plain Eigen matrices or small enough to work out by hand. Exact
 * comparisons mark results that must come through without rounding, while the others state how
 * much error they allow. sampleTransform() builds inputs for the composition and alignment tests,
 * and errorOf() turns the reader's exceptions into text that can be compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/LU>
#include <nlohmann/json.hpp>

#include "util/json_matrix.hpp"
#include "util/rotation.hpp"
#include "util/se3.hpp"

namespace {

using util::SE3;

// Takes the angle in radians and an axis of any non-zero length: Eigen's AngleAxis expects a unit
// axis, so it is normalised here.
SE3 sampleTransform(double angle, const Eigen::Vector3d &axis, const Eigen::Vector3d &t) {
    return SE3::fromTranslationRotation(t, Eigen::Quaterniond(Eigen::AngleAxisd(
                                               angle, axis.normalized())));
}

TEST(RigidTransforms, CompositionInverseAndMatrices) {
    const SE3 a = sampleTransform(0.7, Eigen::Vector3d(1, 2, -0.5), Eigen::Vector3d(1, -2, 3));
    const SE3 b = sampleTransform(-2.1, Eigen::Vector3d(-0.3, 0.2, 1), Eigen::Vector3d(0.5, 4, -1));
    const SE3 identity;

    // Tolerance 0 works because multiplying by the unit quaternion and adding a zero translation
    // lose no bits.
    EXPECT_TRUE((a * identity).isApprox(a, 0.0));
    EXPECT_TRUE((identity * a).isApprox(a, 0.0));
    EXPECT_TRUE((a * a.inverse()).isApprox(identity, 1e-12));
    EXPECT_TRUE((a.inverse() * a).isApprox(identity, 1e-12));

    // Composition agrees with the matrix product, and maps points as R p + t.
    const Eigen::Matrix4d product = a.matrix() * b.matrix();
    EXPECT_TRUE((a * b).matrix().isApprox(product, 1e-12));
    EXPECT_TRUE(SE3::fromMatrix(product).isApprox(a * b, 1e-12));
    const Eigen::Vector3d p(0.3, -1.2, 2.5);
    EXPECT_TRUE((a * p).isApprox(a.rotationMatrix() * p + a.translation(), 1e-12));
    // Fixes the order of composition: a * b applies b first, then a.
    EXPECT_TRUE(((a * b) * p).isApprox(a * (b * p), 1e-12));
    // The right side is Eigen's general 4x4 inverse, which knows nothing of rigid motion. For a
    // transform (R, t) it must come out as (R^T, -R^T t).
    EXPECT_TRUE(a.inverse().matrix().isApprox(a.matrix().inverse(), 1e-12));

    // Single precision is widened and composed as double.
    const util::SE3f bf = util::SE3f::fromTranslationRotation(
        b.translation().cast<float>(), b.rotation().cast<float>());
    // b was rounded to float, which carries about 7 significant digits, hence 1e-6 here instead of
    // the 1e-12 used for double.
    EXPECT_TRUE((a * bf).isApprox(a * b, 1e-6));

    // q and -q are one rotation; isApprox honours its tolerance.
    const SE3 negated = SE3::fromTranslationRotation(
        a.translation(), Eigen::Quaterniond(-a.rotation().coeffs()));
    EXPECT_TRUE(negated.isApprox(a, 0.0));
    SE3 shifted = a;
    shifted.translation().x() += 1e-6;
    // The shift of 1e-6 lies between the two tolerances, so it must be noticed at 1e-7 and
    // accepted at 1e-5.
    EXPECT_FALSE(shifted.isApprox(a, 1e-7));
    EXPECT_TRUE(shifted.isApprox(a, 1e-5));
}

TEST(RigidTransforms, NormalisationOnlyWhereStated) {
    const Eigen::Quaterniond scaled(0.0, 2.0, 0.0, 0.0);  // (w, x, y, z): twice 180 deg about x
    const SE3 t = SE3::fromTranslationRotation(Eigen::Vector3d(1, 2, 3), scaled);
    // Eigen's coeffs() are ordered (x, y, z, w) although the constructor takes w first, so this
    // quaternion reads (2, 0, 0, 0) there. Neither the factory nor operator* rescales it;
    // normalized() halves it to (1, 0, 0, 0).
    EXPECT_EQ(t.rotation().coeffs(), scaled.coeffs());
    EXPECT_EQ((t * SE3()).rotation().coeffs(), scaled.coeffs());
    EXPECT_EQ(t.normalized().rotation().coeffs(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(t.normalized().translation(), t.translation());
    // matrix() normalises, rotationMatrix() takes the quaternion as stored.
    EXPECT_EQ(Eigen::Matrix3d(t.matrix().topLeftCorner<3, 3>()),
              Eigen::Matrix3d(Eigen::Vector3d(1, -1, -1).asDiagonal()));
    // The usual formula applied to x = 2 without normalising: the first diagonal entry is 1 - 2(y²
    // + z²) = 1, the other two are 1 - 2 * 4 = -7. A unit quaternion would give -1 there.
    EXPECT_EQ(t.rotationMatrix(), Eigen::Matrix3d(Eigen::Vector3d(1, -7, -7).asDiagonal()));
    // A zero quaternion passes through and turns into an identity block.
    const SE3 zero = SE3::fromTranslationRotation(Eigen::Vector3d::Zero(),
                                                  Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0));
    EXPECT_EQ(zero.normalized().rotation().coeffs(), Eigen::Vector4d::Zero());
    EXPECT_EQ(zero.matrix(), Eigen::Matrix4d::Identity());
    // Each entry is built from products of components, which all vanish here, so only the constant
    // 1 on the diagonal is left.
    EXPECT_EQ(zero.rotationMatrix(), Eigen::Matrix3d::Identity());
}

TEST(RigidTransforms, FromMatrixOnBothBranches) {
    // Trace branch.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // A turn by an angle has trace 1 + 2 cos(angle), about 2.84 for 0.4 rad, so this matrix is
    // well inside the positive-trace case.
    m.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, -0.9, 0.4).normalized()).toRotationMatrix();
    m.block<3, 1>(0, 3) = Eigen::Vector3d(7, 8, 9);
    m.row(3) << 5, 5, 5, 5;  // ignored
    const SE3 fromTrace = SE3::fromMatrix(m);
    EXPECT_TRUE(fromTrace.rotationMatrix().isApprox(m.topLeftCorner<3, 3>(), 1e-12));
    EXPECT_EQ(fromTrace.translation(), Eigen::Vector3d(7, 8, 9));

    // 180 degrees about x: trace -1, largest diagonal entry x.
    m.setIdentity();
    m.topLeftCorner<3, 3>() = Eigen::Vector3d(1, -1, -1).asDiagonal();
    const SE3 aboutX = SE3::fromMatrix(m);
    EXPECT_EQ(aboutX.rotation().coeffs(), Eigen::Vector4d(1, 0, 0, 0));

    // Largest diagonal entry y and z, with rotations near 180 degrees.
    for (const Eigen::Vector3d &axis :
         {Eigen::Vector3d(0.1, 1.0, 0.2), Eigen::Vector3d(0.2, -0.1, 1.0),
          Eigen::Vector3d(1.0, 0.3, -0.2)}) {
        m.setIdentity();
        // At 3.0 rad the trace is 1 + 2 cos(3), about -0.98. The largest diagonal entry belongs to
        // the largest axis component, so the list goes through y, z and x in turn. The assertion
        // below makes sure that the trace branch is not what gets tested.
        m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(3.0, axis.normalized()).toRotationMatrix();
        ASSERT_LE((m.topLeftCorner<3, 3>().trace()), 0.0);
        const SE3 t = SE3::fromMatrix(m);
        EXPECT_TRUE(t.rotationMatrix().isApprox(m.topLeftCorner<3, 3>(), 1e-12))
            << axis.transpose();
    }

    // A scaled rotation block still yields a unit quaternion.
    m.setIdentity();
    m.topLeftCorner<3, 3>() =
        2.0 * Eigen::AngleAxisd(0.9, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_NEAR(SE3::fromMatrix(m).rotation().norm(), 1.0, 1e-15);
    // Not a rotation at all: the determinant is -8, the trace is -6 and the three diagonal entries
    // tie. Only the unit length of the result is asked for, since no quaternion can reproduce this
    // block.
    m.topLeftCorner<3, 3>() = -2.0 * Eigen::Matrix3d::Identity();
    EXPECT_NEAR(SE3::fromMatrix(m).rotation().norm(), 1.0, 1e-15);
}

TEST(RigidTransforms, RotationHelpers) {
    // Four different values, so that a swapped component shows. The squares add up to 0.79, not 1,
    // so a helper that normalised on the way would fail the exact comparisons too.
    const Eigen::Quaterniond q(0.5, -0.1, 0.7, 0.2);  // (w, x, y, z)
    EXPECT_EQ(util::quaternionToWxyz(q), Eigen::Vector4d(0.5, -0.1, 0.7, 0.2));
    EXPECT_EQ(util::quaternionFromWxyz(Eigen::Vector4d(0.5, -0.1, 0.7, 0.2)).coeffs(), q.coeffs());

    const Eigen::Matrix3d yaw30 =
        Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_TRUE(util::yawOnlyRotation(yaw30).isApprox(yaw30, 1e-15));
    for (const Eigen::Vector3d axis : {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY()}) {
        const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.4, axis).toRotationMatrix();
        // A turn about x or y alone has no yaw, so nothing but the identity may remain.
        EXPECT_TRUE(util::yawOnlyRotation(tilt).isApprox(Eigen::Matrix3d::Identity(), 1e-15));
    }
    // Yaw survives added pitch and roll.
    const Eigen::Matrix3d mixed = yaw30 * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(-0.1, Eigen::Vector3d::UnitX());
    const Eigen::Matrix3d yawOnly = util::yawOnlyRotation(mixed);
    // The result is a pure turn about z, so atan2 of its first column is the yaw. The 0.02 rad
    // leave room for definitions of yaw that differ slightly once the rotation is tilted.
    EXPECT_NEAR(std::atan2(yawOnly(1, 0), yawOnly(0, 0)), M_PI / 6, 0.02);

    Eigen::Matrix3d covariance;
    covariance << 4, 1, 9, 2, 3, 9, 9, 9, 9;
    // The 9s fill the z row and column and must not count. The horizontal block (4, 1; 2, 3) has
    // squares 16 + 1 + 4 + 9 = 30, so its Frobenius norm is sqrt(30), and the second root turns
    // that variance into a deviation.
    EXPECT_DOUBLE_EQ(util::horizontalUncertainty(covariance), std::sqrt(std::sqrt(30.0)));
}

TEST(RigidTransforms, ReplaceYawTurnsOnlyAboutZ) {
    const auto wxyz = [](const Eigen::Matrix3d &m) {
        return util::quaternionToWxyz(Eigen::Quaterniond(m));
    };
    const Eigen::Matrix3d b = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 0.5).normalized())
                                  .toRotationMatrix();
    const Eigen::Matrix3d yaw = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // a differs from b by a pure turn about z: the result is a itself.
    const Eigen::Vector4d a = wxyz(b * yaw);
    const Eigen::Vector4d turned = util::replaceYaw(a, wxyz(b));
    // q and -q are one rotation, so the sign of the dot product is dropped; 1 means that two unit
    // quaternions describe the same rotation.
    EXPECT_NEAR(std::abs(turned.dot(a)), 1.0, 1e-12);
    // Added pitch in a is not taken over: the result is b turned about z only,
    // by nearly the turn of a.
    const Eigen::Matrix3d pitch = Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // b is passed with length 2 on purpose: the unit norm checked at the end shows that its scale
    // does not reach the result.
    const Eigen::Vector4d tilted = util::replaceYaw(wxyz(b * yaw * pitch), 2.0 * wxyz(b));
    const Eigen::Matrix3d difference =
        b.transpose() * util::quaternionFromWxyz(tilted).toRotationMatrix();
    // `difference` is the turn from b to the result, seen in b's frame. Its (2, 2) entry is the
    // cosine of the angle between the two z axes, so 1 means that no tilt was added.
    EXPECT_NEAR(difference(2, 2), 1.0, 1e-12);
    EXPECT_NEAR(std::atan2(difference(1, 0), difference(0, 0)), 0.7, 0.01);
    EXPECT_NEAR(tilted.norm(), 1.0, 1e-12);
}

TEST(RigidTransforms, AlignPointSetsRecoversRigidMotionWithoutReflection) {
    std::mt19937 random(7);
    const auto draw = [&random] { return static_cast<double>(random()) / random.max() - 0.5; };
    Eigen::Matrix<double, 3, 8> points;
    for (int i = 0; i < points.cols(); ++i) points.col(i) = Eigen::Vector3d(draw(), draw(), draw());
    const Eigen::Vector3d pCentroid = points.rowwise().mean();

    const auto align = [&](const Eigen::Matrix<double, 3, 8> &target) {
        const Eigen::Vector3d qCentroid = target.rowwise().mean();
        // The 3x3 cross-covariance summed over the eight centred pairs, with the source points on
        // the left. Swapping the sides would transpose h and yield the inverse rotation.
        const Eigen::Matrix3d h = (points.colwise() - pCentroid) *
                                  (target.colwise() - qCentroid).transpose();
        return util::alignPointSets(h, pCentroid, qCentroid);
    };

    const SE3 motion =
        sampleTransform(1.3, Eigen::Vector3d(0.4, -1, 0.3), Eigen::Vector3d(2, -1, 0.5));
    Eigen::Matrix<double, 3, 8> moved;
    for (int i = 0; i < points.cols(); ++i) moved.col(i) = motion * Eigen::Vector3d(points.col(i));
    EXPECT_TRUE(align(moved).isApprox(motion.matrix(), 1e-12));

    // Mirrored points: the best proper rotation, never a reflection.
    const Eigen::Matrix<double, 3, 8> mirrored = Eigen::Vector3d(1, 1, -1).asDiagonal() * points;
    const Eigen::Matrix4d t = align(mirrored);
    const Eigen::Matrix3d rotation = t.topLeftCorner<3, 3>();
    EXPECT_NEAR(rotation.determinant(), 1.0, 1e-12);
    EXPECT_TRUE((t.topLeftCorner<3, 3>().transpose() * t.topLeftCorner<3, 3>())
                    .isApprox(Eigen::Matrix3d::Identity(), 1e-12));
    EXPECT_EQ(t.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    // It still maps the centroid onto the centroid.
    const Eigen::Vector3d mappedCentroid =
        t.topLeftCorner<3, 3>() * pCentroid + t.block<3, 1>(0, 3);
    EXPECT_TRUE(mappedCentroid.isApprox(Eigen::Vector3d(mirrored.rowwise().mean()), 1e-12));
}

// Runs the 3x3 or 4x4 reader on key K and returns the exception's text, or "no error" if the call
// returned. Only std::runtime_error is caught: nlohmann's own exceptions derive from
// std::exception, so one that escaped the reader would fail the test instead of passing as a
// message.
std::string errorOf(const nlohmann::json &json, bool four = false) {
    try {
        if (four) {
            util::readJsonMatrix4(json, "K");
        } else {
            util::readJsonMatrix3(json, "K");
        }
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "no error";
}

TEST(RigidTransforms, JsonMatrices) {
    using nlohmann::json;
    EXPECT_EQ(errorOf(json::object()), "Tervalo error: Json has no key: K");
    // An array has no keys, and it must give the missing-key message rather than a type error from
    // the library.
    EXPECT_EQ(errorOf(json::array()), "Tervalo error: Json has no key: K");
    EXPECT_EQ(errorOf(json{{"K", {{1, 2, 3}, {4, 5, 6}}}}),
              "Tervalo error: Expected 3 rows in matrix `K`, got 2.");
    // The row counts in this message and the next match nlohmann's size(), which is 0 for null and
    // 1 for a plain number.
    EXPECT_EQ(errorOf(json{{"K", nullptr}}),
              "Tervalo error: Expected 3 rows in matrix `K`, got 0.");
    EXPECT_EQ(errorOf(json{{"K", 5}}), "Tervalo error: Expected 3 rows in matrix `K`, got 1.");
    // Row and entry numbers in the messages count from 0, so #1 is the second row, the one with
    // two values.
    EXPECT_EQ(errorOf(json{{"K", {{1, 2, 3}, {4, 5}, {7, 8, 9}}}}),
              "Tervalo error: Expected 3 cols in row #1 of matrix `K`, got 2.");
    EXPECT_EQ(errorOf(json{{"K", {{1, 2, 3, 4}, {5, 6, 7, 8}, {1, 2, 3, 4}, {1, 2, 3}}}}, true),
              "Tervalo error: Expected 4 cols in row #3 of matrix `K`, got 3.");
    // Shapes that only the element counts would not catch.
    EXPECT_EQ(errorOf(json{{"K", {{"a", {1, 2, 3}}, {"b", {1, 2, 3}}, {"c", {1, 2, 3}}}}}),
              "Tervalo error: Matrix `K` is not an array of rows.");
    EXPECT_EQ(errorOf(json{{"K", {{1, 2, 3}, {4, "x", 6}, {7, 8, 9}}}}),
              "Tervalo error: Entry #1 of row #1 of matrix `K` is not a number.");

    const json document = json::parse(R"({"K": [[1, 2, 3], [4.5, -5, 6], [7, 8, 9e-3]],
        "T": [[1, 0, 0, 0.5], [0, 1, 0, -2], [0, 0, 1, 3.25], [0, 0, 0, 1]]})");
    Eigen::Matrix3d expected;
    expected << 1, 2, 3, 4.5, -5, 6, 7, 8, 9e-3;
    EXPECT_EQ(util::readJsonMatrix3(document, "K"), expected);
    const Eigen::Matrix4d t = util::readJsonMatrix4(document, "T");
    // Second row, last column. A reader that mixed up rows and columns would put the 0 of the
    // bottom row here.
    EXPECT_EQ(t(1, 3), -2.0);
    // The parsed document holds integers such as 1 and 0 next to fractions. nlohmann compares
    // integer and floating-point numbers by value, so 1.0 equals 1 here.
    EXPECT_EQ(util::matrix4ToJson(t), document["T"]);
    EXPECT_EQ(util::readJsonMatrix4(json{{"T", util::matrix4ToJson(t)}}, "T"), t);
}

} // namespace
