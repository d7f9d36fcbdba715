#ifndef TERVALO_ROBUST_RELATIVE_POSE_SCORING_HPP
#define TERVALO_ROBUST_RELATIVE_POSE_SCORING_HPP

// The part of a relative-pose estimator that scores a candidate over the
// tracks: the cheirality-gated Sampson error, so that the five-point and the
// known-rotation consensus count inliers alike. Derived estimators give the
// sample size and the solver. Stateless; any thread may call.

#include <cstddef>
#include <vector>

#include "robust/estimator.hpp"
#include "robust/relative_pose.hpp"
#include "robust/relative_pose_errors.hpp"

namespace robust {

class RelativePoseScoring : public Estimator<FeatureCorrespondence, RelativePose> {
public:
    double error(const FeatureCorrespondence &correspondence,
                 const RelativePose &pose) const override {
        return relativePoseError(correspondence, pose);
    }

    void residuals(const std::vector<FeatureCorrespondence> &data, const RelativePose &pose,
                   std::vector<double> *output) const override {
        output->resize(data.size());
        relativePoseErrors(data.data(), data.size(), pose, output->data());
    }

    void residualRange(const std::vector<FeatureCorrespondence> &data, std::size_t begin,
                       std::size_t end, const RelativePose &pose, double *output) const override {
        relativePoseErrors(data.data() + begin, end - begin, pose, output + begin);
    }

    // Squared Sampson distances, or the largest double behind a camera.
    bool nonNegativeErrors() const override { return true; }
};

} // namespace robust

#endif
