#ifndef TERVALO_ROBUST_PROSAC_SAMPLER_HPP
#define TERVALO_ROBUST_PROSAC_SAMPLER_HPP

// PROSAC progressive sampling: samples are drawn from a top set of the data
// (sorted best first) that grows on a fixed schedule. Used by Prosac.

#include "robust/sampler.hpp"

namespace robust {

class ProsacSampler : public Sampler {
public:
    ProsacSampler(std::shared_ptr<RandomNumberGenerator> rng, int numSamples);

    // Restarts the growth schedule at sample 1; false when there are fewer
    // data than a sample.
    bool initialize(int numDataPoints) override;
    bool sample(std::vector<int> *indices) override;

private:
    int numDataPoints = 0;
    int convergenceIterations = 0;
    int sampleNumber = 1;
};

} // namespace robust

#endif
