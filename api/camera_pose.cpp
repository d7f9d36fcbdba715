/*
 * Moves points and rays between the world and a camera's pixels by combining the stored pose with
 * the camera's own projection. The pose gives the camera-to-world matrix, and the opposite
 * direction is a general inverse computed anew on each call. Going from pixel to world, the camera
 * model comes first and the pose second; going back, the order is reversed. Both pixel methods
 * return false when there is no camera.
 */
#include "tervalo/camera_pose.hpp"

namespace tervalo {
namespace {

// General 4x4 inverse by cofactors (adjugate over determinant). A singular
// matrix gives non-finite values.
Matrix4d invert(const Matrix4d &m) {
    // The `s` terms are the 2x2 minors of the top two rows and the `c` terms those of the bottom
    // two, shared by the determinant and the 16 cofactors. With an identity rotation and an x
    // translation of 5, s4 is -5 and the determinant 1, so r[0][3] becomes -5.
    const double s0 = m[0][0] * m[1][1] - m[1][0] * m[0][1];
    const double s1 = m[0][0] * m[1][2] - m[1][0] * m[0][2];
    const double s2 = m[0][0] * m[1][3] - m[1][0] * m[0][3];
    const double s3 = m[0][1] * m[1][2] - m[1][1] * m[0][2];
    const double s4 = m[0][1] * m[1][3] - m[1][1] * m[0][3];
    const double s5 = m[0][2] * m[1][3] - m[1][2] * m[0][3];
    const double c5 = m[2][2] * m[3][3] - m[3][2] * m[2][3];
    const double c4 = m[2][1] * m[3][3] - m[3][1] * m[2][3];
    const double c3 = m[2][1] * m[3][2] - m[3][1] * m[2][2];
    const double c2 = m[2][0] * m[3][3] - m[3][0] * m[2][3];
    const double c1 = m[2][0] * m[3][2] - m[3][0] * m[2][2];
    const double c0 = m[2][0] * m[3][1] - m[3][0] * m[2][1];
    const double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    const double inv = 1.0 / det;
    Matrix4d r;
    r[0][0] = (m[1][1] * c5 - m[1][2] * c4 + m[1][3] * c3) * inv;
    r[0][1] = (-m[0][1] * c5 + m[0][2] * c4 - m[0][3] * c3) * inv;
    r[0][2] = (m[3][1] * s5 - m[3][2] * s4 + m[3][3] * s3) * inv;
    r[0][3] = (-m[2][1] * s5 + m[2][2] * s4 - m[2][3] * s3) * inv;
    r[1][0] = (-m[1][0] * c5 + m[1][2] * c2 - m[1][3] * c1) * inv;
    r[1][1] = (m[0][0] * c5 - m[0][2] * c2 + m[0][3] * c1) * inv;
    r[1][2] = (-m[3][0] * s5 + m[3][2] * s2 - m[3][3] * s1) * inv;
    r[1][3] = (m[2][0] * s5 - m[2][2] * s2 + m[2][3] * s1) * inv;
    r[2][0] = (m[1][0] * c4 - m[1][1] * c2 + m[1][3] * c0) * inv;
    r[2][1] = (-m[0][0] * c4 + m[0][1] * c2 - m[0][3] * c0) * inv;
    r[2][2] = (m[3][0] * s4 - m[3][1] * s2 + m[3][3] * s0) * inv;
    r[2][3] = (-m[2][0] * s4 + m[2][1] * s2 - m[2][3] * s0) * inv;
    r[3][0] = (-m[1][0] * c3 + m[1][1] * c1 - m[1][2] * c0) * inv;
    r[3][1] = (m[0][0] * c3 - m[0][1] * c1 + m[0][2] * c0) * inv;
    r[3][2] = (-m[3][0] * s3 + m[3][1] * s1 - m[3][2] * s0) * inv;
    r[3][3] = (m[2][0] * s3 - m[2][1] * s1 + m[2][2] * s0) * inv;
    return r;
}

} // namespace

Matrix4d CameraPose::getCameraToWorldMatrix() const { return pose.asMatrix(); }

Matrix4d CameraPose::getWorldToCameraMatrix() const { return invert(getCameraToWorldMatrix()); }

Vector3d CameraPose::getPosition() const { return pose.position; }

bool CameraPose::pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin,
                              Vector3d &ray) const {
    // Written before the camera test, so the origin is valid even when the method returns false;
    // without a camera the ray stays untouched.
    origin = pose.position;
    if (!camera) return false;
    Vector3d local;
    const bool ok = camera->pixelToRay(pixel, local);
    const Matrix4d m = getCameraToWorldMatrix();
    // A direction takes the rotation part alone. Adding the translation column would bend the ray
    // by the camera's position.
    ray.x = m[0][0] * local.x + m[0][1] * local.y + m[0][2] * local.z;
    ray.y = m[1][0] * local.x + m[1][1] * local.y + m[1][2] * local.z;
    ray.z = m[2][0] * local.x + m[2][1] * local.y + m[2][2] * local.z;
    return ok;
}

bool CameraPose::worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const {
    if (!camera) return false;
    const Matrix4d m = getWorldToCameraMatrix();
    Vector3d local;
    // A point also takes the translation column. With an unrotated camera at z = -2, a world point
    // at z = 3 gets local z = 3 + 2 = 5.
    local.x = m[0][0] * point.x + m[0][1] * point.y + m[0][2] * point.z + m[0][3];
    local.y = m[1][0] * point.x + m[1][1] * point.y + m[1][2] * point.z + m[1][3];
    local.z = m[2][0] * point.x + m[2][1] * point.y + m[2][2] * point.z + m[2][3];
    return camera->rayToPixel(local, pixel);
}

} // namespace tervalo
