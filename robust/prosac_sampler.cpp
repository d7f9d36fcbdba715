#include "robust/prosac_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace robust {
namespace {

// The PROSAC parameter T_N: samples after which the top set is all data.
constexpr int CONVERGENCE_ITERATIONS = 20000;

// Appends `count` indices from [0, n - 1] that differ from each other and from
// everything already appended since `begin`.
void drawDistinct(RandomNumberGenerator &rng, int count, int n, std::size_t begin,
                  std::vector<int> *indices) {
    for (int drawn = 0; drawn < count; ++drawn) {
        int value;
        do {
            value = rng.randInt(0, n - 1);
        } while (std::find(indices->begin() + begin, indices->end(), value) != indices->end());
        indices->push_back(value);
    }
}

} // namespace

ProsacSampler::ProsacSampler(std::shared_ptr<RandomNumberGenerator> rng, int numSamples)
    : Sampler(std::move(rng), numSamples) {}

bool ProsacSampler::initialize(int n) {
    if (n < numSamples) return false;
    numDataPoints = n;
    convergenceIterations = CONVERGENCE_ITERATIONS;
    sampleNumber = 1;
    return true;
}

bool ProsacSampler::sample(std::vector<int> *indices) {
    const int m = numSamples;
    const int bigN = numDataPoints;
    const int k = sampleNumber;

    // Expected number of samples drawn from the top m points.
    double tn = convergenceIterations;
    for (int i = 0; i < m; ++i) tn = tn * (m - i) / (bigN - i);

    // The schedule is recomputed from the start for the current sample number.
    int n = m;
    double tnPrime = 1.0;
    for (int t = 1; t <= k; ++t) {
        if (t > tnPrime && n < bigN) {
            const double tnNext = tn * (n + 1) / (n + 1 - m);
            tnPrime += std::ceil(tnNext - tn);
            tn = tnNext;
            ++n;
        }
    }

    const std::size_t begin = indices->size();
    indices->reserve(begin + m);
    if (tnPrime < k) {
        drawDistinct(*rng, m, n, begin, indices);
    } else {
        // The newest point of the top set is always part of the sample.
        drawDistinct(*rng, m - 1, n - 1, begin, indices);
        indices->push_back(n - 1);
    }

    if (static_cast<int>(indices->size()) != m) return false;
    ++sampleNumber;
    return true;
}

} // namespace robust
