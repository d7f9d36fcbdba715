#ifndef TERVALO_ROBUST_SAMPLER_HPP
#define TERVALO_ROBUST_SAMPLER_HPP

// Base of the samplers that pick the data indices of each minimal sample for
// the sample-consensus loop. A sampler is owned by its consensus estimator
// and used by one thread at a time.

#include <memory>
#include <vector>

#include "robust/random_number_generator.hpp"

namespace robust {

class Sampler {
public:
    // An empty generator is replaced by an own clock-seeded one (which
    // re-seeds the calling thread's stream).
    Sampler(std::shared_ptr<RandomNumberGenerator> rng, int numSamples);
    virtual ~Sampler();

    // Called at the start of every estimation with the number of data.
    virtual bool initialize(int numDataPoints) = 0;
    // Appends one sample's indices; the caller clears the vector first.
    virtual bool sample(std::vector<int> *indices) = 0;

    int sampleSize() const { return numSamples; }

protected:
    std::shared_ptr<RandomNumberGenerator> rng;
    int numSamples;
};

} // namespace robust

#endif
