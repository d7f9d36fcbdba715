/*
 * Measures how well a rotation carries reference rays onto their current rays and counts the pairs
 * that reach a cosine threshold. The two range functions hand over to the AVX2 versions when the
 * caller allows it and the processor has them. Otherwise they loop over rotatedRayDot, which sets
 * the order of the float sums for both paths.
 */
#include "tracker/rotation_inliers.hpp"

namespace tracker {

void RayColumns::clear() {
    x.clear();
    y.clear();
    z.clear();
}

// Keeps the three lists equally long, which size() relies on by looking at x alone.
void RayColumns::push_back(const Eigen::Vector3f &ray) {
    x.push_back(ray.x());
    y.push_back(ray.y());
    z.push_back(ray.z());
}

float rotatedRayDot(const Eigen::Matrix3f &rotation, const RayColumns &reference,
                    const RayColumns &current, std::size_t k) {
    const Eigen::Matrix3f &R = rotation;
    const float ax = reference.x[k], ay = reference.y[k], az = reference.z[k];
    // Eigen sums three terms as t0 + (t1 + t2), in the product and the dot.
    const float u0 = R(0, 0) * ax + (R(0, 1) * ay + R(0, 2) * az);
    const float u1 = R(1, 0) * ax + (R(1, 1) * ay + R(1, 2) * az);
    const float u2 = R(2, 0) * ax + (R(2, 1) * ay + R(2, 2) * az);
    return u0 * current.x[k] + (u1 * current.y[k] + u2 * current.z[k]);
}

void rotatedRayDots(const Eigen::Matrix3f &rotation, const RayColumns &reference,
                    const RayColumns &current, std::size_t begin, std::size_t end, float *output,
                    RotationCode code) {
    if (code == RotationCode::BEST && rotationInliersAvx2Available()) {
        rotatedRayDotsAvx2(rotation, reference, current, begin, end, output);
        return;
    }
    for (std::size_t k = begin; k < end; ++k) {
        output[k - begin] = rotatedRayDot(rotation, reference, current, k);
    }
}

std::size_t countRotationInliersAbove(const Eigen::Matrix3f &rotation,
                                      const RayColumns &reference, const RayColumns &current,
                                      float cosThreshold, std::size_t best, RotationCode code) {
    if (code == RotationCode::BEST && rotationInliersAvx2Available()) {
        return countRotationInliersAboveAvx2(rotation, reference, current, cosThreshold, best);
    }
    const std::size_t n = reference.size();
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // With 12 pairs and a best of 10, a count of 2 after 4 pairs stops here, since 2 + 8 could
        // only tie.
        if (count + (n - k) <= best) return count;
        if (rotatedRayDot(rotation, reference, current, k) >= cosThreshold) ++count;
    }
    return count;
}

} // namespace tracker
