#ifndef TERVALO_WRAPPERS_OAK_VIO_CONFIG_YAML_HPP
#define TERVALO_WRAPPERS_OAK_VIO_CONFIG_YAML_HPP

// The parameter YAML that a DepthAI pipeline hands to its VIO: one
// "key: value" line per setting that the plugin configuration implies,
// then the list of parameter presets. Paths and the caller's internal
// parameters are written as YAML scalars (quoted where plain text would
// read as something else), so that no text can add settings of its own.
// Pure function of the configuration; callable from any thread.

#include <string>

#include "wrappers/oak/src/configuration.hpp"

namespace tervalo::daiPlugin {

// Fails (plugin error convention) when SLAM is on and
// keyframeCandidateEveryNthFrame is below 1.
std::string buildVioConfigYaml(const Configuration &configuration);

} // namespace tervalo::daiPlugin

#endif
