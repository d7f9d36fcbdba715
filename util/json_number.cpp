/*
 * Accepts a JSON number as int64 only when it is whole and within [low, high] (5.0 can pass, 5.5
 * cannot); out may be overwritten even when the result is false.
 */
#include "util/json_number.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace util {

bool jsonWholeNumber(const nlohmann::json &value, std::int64_t low, std::int64_t high,
                     std::int64_t &out) {
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        // A negative high would wrap to a huge unsigned value, so it is tested first.
        if (high < 0 || number > static_cast<std::uint64_t>(high)) return false;
        out = static_cast<std::int64_t>(number);
        return out >= low;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return out >= low && out <= high;
    }
    if (!value.is_number_float()) return false;
    const double number = value.get<double>();
    // Compared as doubles first: only then may the number be converted.
    constexpr double INT64_END = 9223372036854775808.0; // 2^63, not an int64
    // Negated so that NaN fails. INT64_MAX becomes 2^63 as a double, so the check against high
    // alone would admit 2^63.
    if (!(number >= static_cast<double>(low) && number <= static_cast<double>(high) &&
          number < INT64_END) ||
        number != std::trunc(number)) {
        return false;
    }
    out = static_cast<std::int64_t>(number);
    return true;
}

} // namespace util
