#ifndef TERVALO_TRACKER_ROTATION_INLIERS_HPP
#define TERVALO_TRACKER_ROTATION_INLIERS_HPP

// The rotation RANSAC's inlier test over runs of rays: a rotation R keeps
// ray pair k when (R a_k).b_k reaches the cosine of the angle threshold.
// Eight pairs at a time in AVX2 where the processor has it (chosen at run
// time), one at a time otherwise. Both codes give the float bits of Eigen's
// (R * a).dot(b): each lane sums its products in Eigen's grouping, and the
// build fuses no multiply-adds. Pure functions over caller-owned rays; any
// thread may call.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace tracker {

// Rays by coordinate, so that consecutive rays fill the lanes.
struct RayColumns {
    std::vector<float> x, y, z;

    void clear();
    void push_back(const Eigen::Vector3f &ray);
    std::size_t size() const { return x.size(); }
};

// PORTABLE forces the one-at-a-time code, so that tests reach it on any processor.
enum class RotationCode { BEST, PORTABLE };

// (rotation * a_k).dot(b_k) for the reference ray a_k and current ray b_k.
float rotatedRayDot(const Eigen::Matrix3f &rotation, const RayColumns &reference,
                    const RayColumns &current, std::size_t k);

// output[k - begin] = rotatedRayDot(..., k) for k in [begin, end).
void rotatedRayDots(const Eigen::Matrix3f &rotation, const RayColumns &reference,
                    const RayColumns &current, std::size_t begin, std::size_t end, float *output,
                    RotationCode code = RotationCode::BEST);

// The number of pairs whose dot is >= cosThreshold when it exceeds `best`;
// otherwise some count not above `best`: the scan stops once the pairs left
// cannot lift the count past it.
std::size_t countRotationInliersAbove(const Eigen::Matrix3f &rotation,
                                      const RayColumns &reference, const RayColumns &current,
                                      float cosThreshold, std::size_t best,
                                      RotationCode code = RotationCode::BEST);

// The AVX2 code and whether this processor runs it; the functions above
// choose between them and the one-at-a-time loops.
bool rotationInliersAvx2Available();
void rotatedRayDotsAvx2(const Eigen::Matrix3f &rotation, const RayColumns &reference,
                        const RayColumns &current, std::size_t begin, std::size_t end,
                        float *output);
std::size_t countRotationInliersAboveAvx2(const Eigen::Matrix3f &rotation,
                                          const RayColumns &reference, const RayColumns &current,
                                          float cosThreshold, std::size_t best);

} // namespace tracker

#endif
