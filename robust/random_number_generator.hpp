#ifndef TERVALO_ROBUST_RANDOM_NUMBER_GENERATOR_HPP
#define TERVALO_ROBUST_RANDOM_NUMBER_GENERATOR_HPP

// The random source of robust estimation. Every instance draws from one
// Mersenne Twister per thread (default seed 5489 until an instance is
// constructed on that thread; a RandomStream may stand in for it), so
// results are reproducible only when the same thread seeds and draws.
// Instances are shared through std::shared_ptr; any thread may call, each
// touching only its own generator.

#include <cstdint>
#include <memory>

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

// A random stream kept apart from the threads' own. While a Scope of it is
// alive, it stands in for the calling thread's generator: generators
// constructed in the scope seed it, draws come from it, and the thread's own
// stream resumes untouched when the scope ends. This lets one component run
// on another's thread (SLAM inline on the odometry thread) and draw exactly
// as it would on a thread of its own. It starts as a fresh thread's generator
// (seed 5489). Owned by the component; one scope at a time, on the thread
// that opened it.
class RandomStream {
public:
    RandomStream();
    ~RandomStream();

    class Scope {
    public:
        explicit Scope(RandomStream &stream);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        RandomStream &stream;
    };

private:
    // The generator, swapped with the thread's by a Scope.
    struct State;
    std::unique_ptr<State> state;
};

} // namespace robust

#endif
