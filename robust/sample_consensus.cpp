/*
 * Turns an inlier ratio into an iteration count for the consensus loop, clamped to the configured
 * limits.
 */
#include "robust/sample_consensus.hpp"

#include <cmath>
#include <limits>

namespace robust {

int computeMaxIterations(const SampleConsensusParameters &parameters, double sampleSize,
                         double inlierRatio, double logFailureProbability) {
    if (inlierRatio == 1.0) return parameters.minIterations;
    const double k = parameters.boundForLargerSample ? sampleSize + 1.0 : sampleSize;
    // At ratio 0 the log is 0; the epsilon keeps the denominator negative, so the quotient is huge
    // and clamps to maxIterations.
    const double denominator =
        std::log(1.0 - std::pow(inlierRatio, k)) - std::numeric_limits<double>::epsilon();
    // Stays a double until clamped: it can exceed the int range.
    double iterations = logFailureProbability / denominator;
    if (iterations > parameters.maxIterations) iterations = parameters.maxIterations;
    if (iterations < parameters.minIterations) iterations = parameters.minIterations;
    return static_cast<int>(iterations);
}

} // namespace robust
