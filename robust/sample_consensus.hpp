#ifndef TERVALO_ROBUST_SAMPLE_CONSENSUS_HPP
#define TERVALO_ROBUST_SAMPLE_CONSENSUS_HPP

// Settings and results of a sample-consensus estimation, and the iteration
// bound. Plain records owned by the caller; the parameters must outlive the
// consensus estimator that refers to them.

#include <climits>
#include <memory>
#include <vector>

#include "robust/random_number_generator.hpp"

namespace robust {

// How samples are drawn. Values other than the named ones mean RANSAC.
enum class SampleConsensusType : int { RANSAC = 0, PROSAC = 1, EXHAUSTIVE = 3 };

struct SampleConsensusParameters {
    // Handed to the sampler; when empty the sampler makes a clock-seeded one.
    std::shared_ptr<RandomNumberGenerator> rng;
    // A datum is an inlier when its error is strictly below this.
    double errorThreshold = -1.0;
    // Accepted probability of never drawing an all-inlier sample.
    double failureProbability = 0.01;
    // When > 0, bounds the iterations before the first sample.
    double minInlierRatio = 0.0;
    int minIterations = 100;
    int maxIterations = INT_MAX;
    // Score by truncated residual sum instead of inlier count.
    bool useMle = false;
    // Count one datum more per sample in the iteration bound.
    bool boundForLargerSample = false;
};

struct SampleConsensusSummary {
    // Ascending indices of the inliers of the returned model.
    std::vector<int> inliers;
    int numInputDataPoints = 0;
    // Every iteration counts, also those whose sample or estimate failed.
    int numIterations = 0;
    // 1 - (1 - r^s)^iterations for the final inlier ratio r.
    double confidence = 0.0;
};

// Iterations needed to draw one all-inlier sample of `sampleSize` with the
// given inlier ratio, given log(failure probability); clamped to
// [minIterations, maxIterations].
int computeMaxIterations(const SampleConsensusParameters &parameters, double sampleSize,
                         double inlierRatio, double logFailureProbability);

} // namespace robust

#endif
