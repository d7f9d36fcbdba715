#ifndef TERVALO_TESTS_SUPPORT_PARAMETERS_FROM_YAML_HPP
#define TERVALO_TESTS_SUPPORT_PARAMETERS_FROM_YAML_HPP

// Settings read from a YAML text on top of a starting record (the defaults
// unless given), as the configuration reader applies them. Header-only.

#include <sstream>
#include <string>

#include "config/parameters.hpp"

namespace test {

inline odometry::Parameters parametersFromYaml(const std::string &text,
                                               odometry::Parameters start = odometry::Parameters()) {
    std::istringstream stream(text);
    odometry::readParametersFromYaml(start, stream);
    return start;
}

} // namespace test

#endif
