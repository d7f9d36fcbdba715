/*
 * Settles which generator a sampler draws from, so derived classes need no null check.
 */
#include "robust/sampler.hpp"

#include <utility>

namespace robust {

Sampler::Sampler(std::shared_ptr<RandomNumberGenerator> rng, int numSamples)
    : rng(rng ? std::move(rng) : std::make_shared<RandomNumberGenerator>()),
      numSamples(numSamples) {}

Sampler::~Sampler() = default;

} // namespace robust
