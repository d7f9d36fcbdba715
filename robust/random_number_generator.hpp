#ifndef TERVALO_ROBUST_RANDOM_NUMBER_GENERATOR_HPP
#define TERVALO_ROBUST_RANDOM_NUMBER_GENERATOR_HPP

// The random source of robust estimation. Every instance draws from one
// Mersenne Twister per thread (default seed 5489 until an instance is
// constructed on that thread), so results are reproducible only when the same
// thread seeds and draws. Instances are shared through std::shared_ptr; any
// thread may call, each touching only its own generator.

#include <cstdint>

#include <Eigen/Core>

namespace robust {

class RandomNumberGenerator {
public:
    // Re-seeds the calling thread's generator.
    explicit RandomNumberGenerator(std::uint32_t seed);
    // Seeds from the system clock (low 32 bits of 100 ns ticks).
    RandomNumberGenerator();

    // min + (next output mod (max - min + 1)), both ends inclusive. A plain
    // modulo on purpose: the small bias toward low values is reproducible.
    int randInt(int min, int max);

    // Four values in [-1, 1); the first uniform draw becomes the last component.
    Eigen::Vector4d randomVector4d();
};

} // namespace robust

#endif
