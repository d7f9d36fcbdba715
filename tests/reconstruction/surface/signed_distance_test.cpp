/*
 * Tests the signed distance field, in full runs on a rendered plane and directly on a tree made of
 * the root alone. The full runs compare the mesh with the plane's known geometry and with a second
 * run. The root-only fixture fills the index, the octree and the field in that order, as each is
 * constructed from the ones before; with a single node, the expected weights, distances and
 * colours can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "config/generated_parameter_blocks.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/surface/node_octree.hpp"
#include "reconstruction/surface/sample_index.hpp"
#include "reconstruction/surface/signed_distance_field.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "tests/support/reconstruction_scene.hpp"

namespace {

using reconstruction::Mesh;

// A plane 2 m in front of a camera at the origin, tilted by 20 degrees so
// that it crosses the octree's cells at general positions.
struct TiltedPlane {
    Eigen::Vector3d point{0.0, 0.0, 2.0};
    // Toward the camera.
    Eigen::Vector3d normal =
        Eigen::AngleAxisd(0.35, Eigen::Vector3d::UnitY()) * Eigen::Vector3d(0, 0, -1);
    test::PinholeView view =
        test::lookAt(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), -Eigen::Vector3d::UnitY());

    tervalo::mapping::KeyFrame keyFrame() const {
        return test::makeKeyFrame(
            1, test::renderColoredView(test::makeColorPlane(point, normal, 5.0), view));
    }
    // Projects without a camera pose, which works because the camera sits at the origin, looks
    // along +z and has -y as up. For points on the plane, planePointAt is the inverse.
    Eigen::Vector2d pixelOf(const Eigen::Vector3d &p) const {
        return {view.fx * p.x() / p.z() + view.cx, view.fy * p.y() / p.z() + view.cy};
    }
    // Where the ray through a pixel meets the plane.
    Eigen::Vector3d planePointAt(const Eigen::Vector2d &pixel) const {
        const Eigen::Vector3d ray((pixel.x() - view.cx) / view.fx, (pixel.y() - view.cy) / view.fy,
                                  1.0);
        // The scale puts ray on the plane, where its dot product with the normal equals that of
        // point. Through the image centre the ray is (0, 0, 1) and the scale is 2, which gives
        // point itself.
        return ray * (point.dot(normal) / ray.dot(normal));
    }
};

// Builds a new instance for each call; the comparison of identical runs depends on starting
// afresh.
Mesh signedDistanceReconstruct(const odometry::ParametersSlam &parameters,
                 const std::vector<tervalo::mapping::KeyFrame> &keyFrames) {
    Mesh mesh;
    reconstruction::SyncReconstruction::create(parameters)->process(keyFrames, mesh);
    return mesh;
}

Eigen::Vector3d toEigen3d(const std::array<float, 3> &p) {
    return {p[0], p[1], p[2]};
}

TEST(SignedDistance, PlaneAtTwoMetresIsMeshedOnTheSurfaceFacingTheCamera) {
    odometry::ParametersSlam parameters;
    // Unobserved space counts as empty, so the plane becomes a slab whose back
    // side the samples do not support (quality 0): keep only supported faces.
    parameters.reconstructionMinWeight = 0.0f;
    const TiltedPlane plane;
    const Mesh mesh = signedDistanceReconstruct(parameters, {plane.keyFrame()});
    ASSERT_FALSE(mesh.empty());

    // The inner part of the image, away from where the observed patch ends.
    const Eigen::Vector2d low(40, 30), high(280, 210);
    auto inner = [&](const Eigen::Vector3d &p) {
        const Eigen::Vector2d pixel = plane.pixelOf(p);
        return (pixel.array() >= low.array()).all() && (pixel.array() <= high.array()).all();
    };
    double area = 0.0;
    for (std::size_t f = 0; f < mesh.faceVertices.size(); ++f) {
        const reconstruction::MeshTriangle t = mesh.getTriangle(f, true);
        const Eigen::Vector3d a = toEigen3d(t.positions[0]), b = toEigen3d(t.positions[1]),
                              c = toEigen3d(t.positions[2]);
        const Eigen::Vector3d centroid = (a + b + c) / 3.0;
        // Faces are chosen by centroid, so the corners of a chosen face may project slightly
        // outside the inner rectangle.
        if (!inner(centroid)) continue;
        for (const Eigen::Vector3d &corner : {a, b, c}) {
            EXPECT_LT(std::abs((corner - plane.point).dot(plane.normal)), 0.03) << "face " << f;
        }
        // With the camera at the origin, -centroid points from the face to the camera, so a
        // positive product means the face looks at it. A remaining back side of the slab would
        // fail here.
        EXPECT_GT(toEigen3d(t.normals[0]).dot(-centroid), 0.0) << "face " << f;
        area += 0.5 * (b - a).cross(c - a).norm();
    }
    // The supported faces cover the plane seen by the inner part of the image.
    const Eigen::Vector3d corners[4] = {
        plane.planePointAt(low), plane.planePointAt({high.x(), low.y()}), plane.planePointAt(high),
        plane.planePointAt({low.x(), high.y()})};
    const double innerArea =
        0.5 * ((corners[1] - corners[0]).cross(corners[2] - corners[0]).norm() +
               (corners[2] - corners[0]).cross(corners[3] - corners[0]).norm());
    // The distance check cannot notice holes; this lower bound on the area does.
    EXPECT_GT(area, 0.9 * innerArea);
}

TEST(SignedDistance, IdenticalRunsGiveIdenticalMeshes) {
    odometry::ParametersSlam parameters;
    // With random sampling on, the runs can agree only if the random choices repeat as well.
    parameters.reconstructionRandomSamples = true;
    const TiltedPlane plane;
    const std::vector<tervalo::mapping::KeyFrame> keyFrames{plane.keyFrame()};
    const Mesh first = signedDistanceReconstruct(parameters, keyFrames);
    const Mesh second = signedDistanceReconstruct(parameters, keyFrames);
    ASSERT_FALSE(first.empty());
    // Compared exactly and in order: a change in the order in which vertices or faces are produced
    // fails the test even if the surface is the same.
    EXPECT_EQ(first.vertices, second.vertices);
    EXPECT_EQ(first.faceVertices, second.faceVertices);
    EXPECT_EQ(first.normals, second.normals);
    EXPECT_EQ(first.faceWeights, second.faceWeights);
    for (std::size_t v = 0; v < first.vertices.size(); ++v) {
        ASSERT_EQ(first.colors.getRgb(v), second.colors.getRgb(v));
    }
}

// Fewer samples than a subdivision needs: the tree is the root alone.
class SignedDistanceRootOnly : public ::testing::Test {
protected:
    // Appends to samples, so a second call needs them cleared first. Colour and normals are
    // constant and distances run from 1 to 2 m, which keeps the expected results simple.
    void build(int count) {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (int i = 0; i < count; ++i) {
            reconstruction::SurfaceSample sample;
            sample.position = Eigen::Vector3f(unit(random), unit(random), unit(random));
            sample.normal = Eigen::Vector3f::UnitZ();
            sample.viewDirection = Eigen::Vector3f::UnitZ();
            sample.color = Eigen::Vector3f(0.2f, 0.4f, 0.6f);
            sample.distance = 1.0f + unit(random);
            samples.push_back(sample);
        }
        index.build(samples, true);
        octree.build();
    }
    // Valid after build, which creates the root that is dereferenced here.
    const reconstruction::NodeData &root() const { return *octree.find({0, 0}); }

    odometry::ParametersSlam parameters;
    std::vector<reconstruction::SurfaceSample> samples;
    reconstruction::SampleIndex index;
    reconstruction::NodeOctree octree{parameters, index};
    // Constructed from the three members before it, so their order of declaration matters.
    reconstruction::SignedDistanceField field{parameters, index, octree};
};

TEST_F(SignedDistanceRootOnly, SamplesHeldOnlyByTheRootGetNoCompanions) {
    build(20);
    ASSERT_EQ(octree.nodes().size(), 1u);
    field.integrate(samples);
    // Starts at the small weight an untouched node already has; each sample then adds the inverse
    // of its distance, between 0.5 and 1.
    double weights = 1e-6;
    for (const auto &sample : samples) weights += 1.0 / sample.distance;
    // Companions would have added as much weight again.
    EXPECT_NEAR(root().weight, weights, 1e-4);
    // The samples lie on the surface, so each adds a distance of 0.
    EXPECT_NEAR(root().distance, 0.0f, 1e-6f);
}

TEST_F(SignedDistanceRootOnly, AddedValuesAreClampedToTheTruncationBandOfTheirNode) {
    build(20);
    // The band grows with the node: it is a fraction of the node's side, and the root's side is
    // the whole cube.
    const float band = index.size() * parameters.reconstructionBehindSurfaceDepth;
    field.addDistance(index.center(), -1000.0f, 1.0f);
    // The root's starting weight is so small that the first value practically replaces its
    // starting distance.
    EXPECT_NEAR(root().distance, -band, 1e-4f);
    field.addDistance(index.center(), 1000.0f, 2.0f);
    // The stored distance is a weighted mean: -band with weight 1 and +band with weight 2 give a
    // third of the band, with a total weight of 3.
    EXPECT_NEAR(root().distance, (-band + 2.0f * band) / 3.0f, 1e-4f);
    EXPECT_NEAR(root().weight, 3.0f, 1e-5f);
}

TEST_F(SignedDistanceRootOnly, CornersWithOnePlaneUseTheDistanceSumOverTheWeightSum) {
    build(20);
    // Twenty samples are enough for the root to have a plane; the test after this one shows that
    // five are not.
    ASSERT_FALSE(root().noPlane);
    field.integrate(samples);
    // Corner 5 is binary 101: at the far side in x and z, at the near side in y.
    const std::uint64_t corner = reconstruction::nodeCorners({0, 0})[5];
    EXPECT_FLOAT_EQ(field.cornerValue(corner, 0), root().distance / root().weight);
}

TEST_F(SignedDistanceRootOnly, VertexAttributesFromACoarseCellOrNone) {
    build(20);
    reconstruction::VertexAttributes attributes = field.vertexAttributes(index.center());
    // A 1 m cell colours from the node's mean colour, with low confidence.
    EXPECT_EQ(attributes.color, (std::array<std::uint8_t, 3>{51, 102, 153}));
    // Confidence falls as the cell grows: it is 2.5 voxel sizes divided by the cell's side, here
    // the side of the cube.
    EXPECT_NEAR(attributes.confidence, 2.5f * parameters.reconstructionVoxelSize / index.size(),
                1e-6f);
    // The vertex normal is the reverse of the samples' normal.
    EXPECT_NEAR(attributes.normal.dot(-Eigen::Vector3f::UnitZ()), 1.0f, 1e-6f);

    // build appends, so without this the root would hold 25 samples and still have a plane.
    samples.clear();
    build(5);
    ASSERT_TRUE(root().noPlane);
    attributes = field.vertexAttributes(index.center());
    // A zero vector stands for a vertex without a normal, so callers must not normalise it
    // unchecked.
    EXPECT_EQ(attributes.normal, Eigen::Vector3f::Zero());
}

} // namespace
