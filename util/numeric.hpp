#ifndef TERVALO_UTIL_NUMERIC_HPP
#define TERVALO_UTIL_NUMERIC_HPP

// Small integer helpers. Pure functions, callable from any thread.

namespace util {

// a mod b in [0, b) for positive b (the remainder, plus b when negative).
inline int positiveModulo(int a, int b) {
    int remainder = a % b;
    return remainder < 0 ? remainder + b : remainder;
}

// `value` truncated toward zero and clamped into [low, high]; NaN gives `low`.
// The comparisons come first: converting a number outside the integer type is
// undefined behaviour.
template <typename Integer> Integer truncateInto(double value, Integer low, Integer high) {
    if (!(value > static_cast<double>(low))) return low;
    if (!(value < static_cast<double>(high))) return high;
    return static_cast<Integer>(value);
}

} // namespace util

#endif
