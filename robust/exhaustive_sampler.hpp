#ifndef TERVALO_ROBUST_EXHAUSTIVE_SAMPLER_HPP
#define TERVALO_ROBUST_EXHAUSTIVE_SAMPLER_HPP

// Every pair of indices in a fixed order, (0,1), (0,2), ..., (N-2,N-1), then
// again from (0,1). The pair cursor carries over between estimations. Only
// samples of two are supported. Used by ExhaustiveRansac.

#include "robust/sampler.hpp"

namespace robust {

class ExhaustiveSampler : public Sampler {
public:
    ExhaustiveSampler(std::shared_ptr<RandomNumberGenerator> rng, int numSamples);

    // False when the sample size is not 2 or there are fewer than 2 data. The
    // cursor restarts at (0,1) when the data shrank since the last call, so no
    // index past the data is ever handed out.
    bool initialize(int numDataPoints) override;
    bool sample(std::vector<int> *indices) override;

private:
    int numDataPoints = 0;
    int pairFirst = 0;
    int pairSecond = 1;
};

} // namespace robust

#endif
