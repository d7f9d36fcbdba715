#ifndef TERVALO_TRACKER_LUCAS_KANADE_KERNEL_HPP
#define TERVALO_TRACKER_LUCAS_KANADE_KERNEL_HPP

// The inner loops of lucasKanade, built twice from lucas_kanade_kernel_body.hpp:
// for the build's processor and for AVX2. Plain data only here: the AVX2
// build must not see any inline function that the rest of the program could
// end up calling. Called by lucasKanade on its caller's thread.

#include <cstddef>
#include <cstdint>

namespace tracker::lucas_kanade_kernel {

// One level image (8-bit grey): its first pixel, row step and size; the
// buffer around it holds the reflected border.
struct Level {
    const unsigned char *data;
    std::ptrdiff_t step;
    int cols;
    int rows;
};

struct Job {
    // levelCount levels each, level 0 first.
    const Level *source;
    const Level *target;
    int levelCount;
    // count points as (x, y) pairs; `found` holds the initial guesses when
    // useInitialGuess, and receives the points; status 1 found, 0 lost.
    const float *points;
    float *found;
    std::uint8_t *status;
    std::size_t count;
    bool useInitialGuess;
    int side;
    int iterations;
    float epsilonSquared;
    float minEigenvalue;
    // Scratch: gradient grids of (side + 1) rows of gridStride floats (their
    // last lanes zero), window rows of `stride` floats.
    float *gradientX;
    float *gradientY;
    float *values;
    float *dx;
    float *dy;
};

// Rows of the window's scratch, and of the gradient grids.
int windowStride(int side);
int gridStride(int side);

void trackPortable(const Job &job);
void trackAvx2(const Job &job);

} // namespace tracker::lucas_kanade_kernel

#endif
