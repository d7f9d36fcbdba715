#ifndef TERVALO_EXAMPLES_SYNTHETIC_RANDOM_DRAWS_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_RANDOM_DRAWS_HPP

// Gaussian noise for synthetic data from raw mt19937 draws, so that a seed
// gives the same numbers with every standard library (the standard
// distributions differ between them). Header-only; each caller owns its
// generator.

#include <cmath>
#include <random>

namespace test {

// Zero-mean Gaussian from two raw draws (Box-Muller); 0 without drawing for sigma <= 0.
inline double gaussian(std::mt19937 &rng, double sigma) {
    if (sigma <= 0.0) return 0.0;
    const double u1 = (static_cast<double>(rng()) + 1.0) / 4294967297.0;
    const double u2 = static_cast<double>(rng()) / 4294967296.0;
    return sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

} // namespace test

#endif
