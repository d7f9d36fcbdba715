/*
 * Keeps one generator per thread and routes every seed and draw through threadGenerator().
 * RandomNumberGenerator objects hold no state, so constructing another one restarts the sequence
 * for all of them on that thread. A RandomStream::Scope swaps the generator's contents, so the
 * drawing code need not know that a stream is active.
 */
#include "robust/random_number_generator.hpp"

#include <chrono>
#include <random>
#include <utility>

namespace robust {
namespace {

std::mt19937 &threadGenerator() {
    thread_local std::mt19937 generator;
    return generator;
}

std::uint32_t clockSeed() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto ticks =
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
    // The low 32 bits wrap after 2^32 ticks, about 429 seconds.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks.count()) & 0xffffffffu);
}

// 53 random bits from two consecutive outputs, the second one high.
double uniformDouble(std::mt19937 &generator) {
    // Separate statements fix the order of the draws. `b` supplies the upper 32 bits and the top
    // 21 bits of `a` the rest, so the result stays below 1.
    const std::uint64_t a = generator();
    const std::uint64_t b = generator();
    return static_cast<double>((b << 21) + (a >> 11)) * 0x1.0p-53;
}

} // namespace

RandomNumberGenerator::RandomNumberGenerator(std::uint32_t seed) { threadGenerator().seed(seed); }

RandomNumberGenerator::RandomNumberGenerator() : RandomNumberGenerator(clockSeed()) {}

int RandomNumberGenerator::randInt(int min, int max) {
    // Unsigned arithmetic wraps where signed would overflow. For -1 to 1 the range is 3; an output
    // of 7 leaves 1, which gives 0.
    const std::uint32_t range =
        static_cast<std::uint32_t>(max) - static_cast<std::uint32_t>(min) + 1u;
    std::uint32_t draw = static_cast<std::uint32_t>(threadGenerator()());
    // A range of 0 means all 2^32 values; a modulo by it would be undefined.
    if (range != 0) draw %= range;
    return static_cast<int>(static_cast<std::uint32_t>(min) + draw);
}

Eigen::Vector4d RandomNumberGenerator::randomVector4d() {
    std::mt19937 &generator = threadGenerator();
    // Named locals fix the draw order; the evaluation order of constructor arguments is
    // unspecified.
    const double u1 = uniformDouble(generator);
    const double u2 = uniformDouble(generator);
    const double u3 = uniformDouble(generator);
    const double u4 = uniformDouble(generator);
    return Eigen::Vector4d(2.0 * u4 - 1.0, 2.0 * u3 - 1.0, 2.0 * u2 - 1.0, 2.0 * u1 - 1.0);
}

struct RandomStream::State {
    std::mt19937 generator;
};

RandomStream::RandomStream() : state(std::make_unique<State>()) {}

RandomStream::~RandomStream() = default;

RandomStream::Scope::Scope(RandomStream &stream) : stream(stream) {
    std::swap(threadGenerator(), stream.state->generator);
}

// The same swap undoes the first, and the stream keeps its advanced state for the next scope.
RandomStream::Scope::~Scope() { std::swap(threadGenerator(), stream.state->generator); }

} // namespace robust
