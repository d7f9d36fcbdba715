#ifndef TERVALO_UTIL_JSON_NUMBER_HPP
#define TERVALO_UTIL_JSON_NUMBER_HPP

// Whole numbers in JSON documents (frame numbers, image sizes): the JSON
// library converts a float such as 1e300 to an integer type without a check,
// which is undefined behaviour. Pure function, callable from any thread.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace util {

// True, with `out` set, when `value` is a JSON integer or a float with a whole
// value, within [low, high]; false for anything else (text, a fraction, NaN,
// a number outside the range).
bool jsonWholeNumber(const nlohmann::json &value, std::int64_t low, std::int64_t high,
                     std::int64_t &out);

} // namespace util

#endif
