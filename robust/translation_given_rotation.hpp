#ifndef TERVALO_ROBUST_TRANSLATION_GIVEN_ROTATION_HPP
#define TERVALO_ROBUST_TRANSLATION_GIVEN_ROTATION_HPP

// Two-view relative pose of a calibrated camera whose rotation is already
// known (from a gyroscope, say): only the direction of the translation is
// left, and two correspondences fix it. Sample consensus over that two-point
// solver scores with the five-point stage's cheirality-gated Sampson error,
// so its inliers mean the same; each hypothesis costs a few cross products
// instead of a polynomial system. Pure functions over caller-owned data; any
// thread may call.

#include <vector>

#include <Eigen/Core>

#include "robust/relative_pose.hpp"
#include "robust/sample_consensus.hpp"

namespace robust {

// The unit translation directions t (both signs) with x2^T [t]x R x1 = 0 for
// every correspondence: exact for two, least squares for more. Appends them
// as poses with the given rotation; false (nothing appended) when the
// correspondences do not fix a direction, as when every one of them is
// explained by the rotation alone.
bool solveTranslationGivenRotation(const std::vector<FeatureCorrespondence> &correspondences,
                                   const Eigen::Matrix3d &rotation,
                                   std::vector<RelativePose> *poses);

// Sample consensus over solveTranslationGivenRotation; the summary's inliers
// are what callers use. The error threshold is a squared normalized distance.
bool estimateTranslationGivenRotation(const SampleConsensusParameters &parameters,
                                      SampleConsensusType type,
                                      const std::vector<FeatureCorrespondence> &correspondences,
                                      const Eigen::Matrix3d &rotation, RelativePose *relativePose,
                                      SampleConsensusSummary *summary);

} // namespace robust

#endif
