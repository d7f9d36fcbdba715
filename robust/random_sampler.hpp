#ifndef TERVALO_ROBUST_RANDOM_SAMPLER_HPP
#define TERVALO_ROBUST_RANDOM_SAMPLER_HPP

// Uniform samples of distinct indices by a partial Fisher-Yates shuffle whose
// order carries over between samples of one estimation. Used by RANSAC.

#include "robust/sampler.hpp"

namespace robust {

class RandomSampler : public Sampler {
public:
    RandomSampler(std::shared_ptr<RandomNumberGenerator> rng, int numSamples);

    // Resets the permutation to the identity; false when there are fewer
    // data than a sample.
    bool initialize(int numDataPoints) override;
    bool sample(std::vector<int> *indices) override;

private:
    std::vector<int> sampleIndices;
};

} // namespace robust

#endif
