/*
 * Draws samples from a permutation of the data indices that initialize() fills; sample() needs
 * that call to have succeeded and appends its picks without clearing the output.
 */
#include "robust/random_sampler.hpp"

#include <utility>

namespace robust {

RandomSampler::RandomSampler(std::shared_ptr<RandomNumberGenerator> rng, int numSamples)
    : Sampler(std::move(rng), numSamples) {}

bool RandomSampler::initialize(int numDataPoints) {
    // Fewer data than a sample would make the draws leave the data.
    if (numDataPoints < numSamples) return false;
    sampleIndices.resize(numDataPoints);
    for (int i = 0; i < numDataPoints; ++i) sampleIndices[i] = i;
    return true;
}

bool RandomSampler::sample(std::vector<int> *indices) {
    indices->reserve(numSamples);
    const int last = static_cast<int>(sampleIndices.size()) - 1;
    for (int i = 0; i < numSamples; ++i) {
        // Drawing from i upward leaves out the entries already picked, so a sample holds no
        // duplicates.
        const int j = rng->randInt(i, last);
        std::swap(sampleIndices[i], sampleIndices[j]);
        indices->push_back(sampleIndices[i]);
    }
    return true;
}

} // namespace robust
