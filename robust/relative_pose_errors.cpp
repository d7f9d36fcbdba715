/*
 * Fills an array with one error per correspondence, taking the AVX2 routine when the caller allows
 * it and the processor has it, and a plain loop otherwise.
 */
#include "robust/relative_pose_errors.hpp"

namespace robust {

void relativePoseErrors(const FeatureCorrespondence *data, std::size_t count,
                        const RelativePose &pose, double *output, ErrorCode code) {
    // The availability test must guard this call, as the AVX2 routine checks nothing itself.
    if (code == ErrorCode::BEST && relativePoseErrorsAvx2Available()) {
        relativePoseErrorsAvx2(data, count, pose, output);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) output[i] = relativePoseError(data[i], pose);
}

void sampsonErrors(const FeatureCorrespondence *data, std::size_t count,
                   const Eigen::Matrix3d &essentialMatrix, double *output, ErrorCode code) {
    if (code == ErrorCode::BEST && relativePoseErrorsAvx2Available()) {
        sampsonErrorsAvx2(data, count, essentialMatrix, output);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) output[i] = sampsonError(data[i], essentialMatrix);
}

} // namespace robust
