/*
 * Hands out index pairs from a cursor that sample advances after each pair; initialize must come
 * first, as it sets the data count at which the cursor wraps.
 */
#include "robust/exhaustive_sampler.hpp"

#include <utility>

namespace robust {

ExhaustiveSampler::ExhaustiveSampler(std::shared_ptr<RandomNumberGenerator> rng, int numSamples)
    : Sampler(std::move(rng), numSamples) {}

bool ExhaustiveSampler::initialize(int n) {
    if (numSamples != 2 || n < 2) return false;
    if (n < numDataPoints) {
        pairFirst = 0;
        pairSecond = 1;
    }
    numDataPoints = n;
    return true;
}

bool ExhaustiveSampler::sample(std::vector<int> *indices) {
    indices->push_back(pairFirst);
    indices->push_back(pairSecond);
    ++pairSecond;
    // With 3 data, (0,2) is followed by (1,2), then (0,1).
    if (pairSecond >= numDataPoints) {
        ++pairFirst;
        if (pairFirst >= numDataPoints - 1) pairFirst = 0;
        pairSecond = pairFirst + 1;
    }
    return true;
}

} // namespace robust
