#ifndef TERVALO_UTIL_NUMERIC_HPP
#define TERVALO_UTIL_NUMERIC_HPP

// Small integer helpers. Pure functions, callable from any thread.

namespace util {

// a mod b in [0, b) for positive b (the remainder, plus b when negative).
inline int positiveModulo(int a, int b) {
    int remainder = a % b;
    return remainder < 0 ? remainder + b : remainder;
}

} // namespace util

#endif
