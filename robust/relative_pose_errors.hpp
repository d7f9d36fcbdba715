#ifndef TERVALO_ROBUST_RELATIVE_POSE_ERRORS_HPP
#define TERVALO_ROBUST_RELATIVE_POSE_ERRORS_HPP

// The five-point consensus scores every candidate pose over the tracks:
// `relativePoseError` (and its bound `sampsonError`) over a run of
// correspondences, four at a time in AVX2
// where the processor has it (chosen at run time) and one at a time
// otherwise. Both codes give `relativePoseError`'s bits: each lane runs its
// products and sums in the same order, and the build fuses no multiply-adds.
// Pure functions over caller-owned data; any thread may call.

#include <cstddef>

#include "robust/relative_pose.hpp"

namespace robust {

// PORTABLE forces the one-at-a-time code, so that tests reach it on any processor.
enum class ErrorCode { BEST, PORTABLE };

// output[i] = relativePoseError(data[i], pose) for i in [0, count).
void relativePoseErrors(const FeatureCorrespondence *data, std::size_t count,
                        const RelativePose &pose, double *output, ErrorCode code = ErrorCode::BEST);

// output[i] = sampsonError(data[i], essentialMatrix) for i in [0, count).
void sampsonErrors(const FeatureCorrespondence *data, std::size_t count,
                   const Eigen::Matrix3d &essentialMatrix, double *output,
                   ErrorCode code = ErrorCode::BEST);

// The AVX2 code and whether this processor runs it; the functions above
// choose between them and the one-at-a-time loops.
bool relativePoseErrorsAvx2Available();
void relativePoseErrorsAvx2(const FeatureCorrespondence *data, std::size_t count,
                            const RelativePose &pose, double *output);
void sampsonErrorsAvx2(const FeatureCorrespondence *data, std::size_t count,
                       const Eigen::Matrix3d &essentialMatrix, double *output);

} // namespace robust

#endif
