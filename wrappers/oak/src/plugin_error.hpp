#ifndef TERVALO_WRAPPERS_OAK_PLUGIN_ERROR_HPP
#define TERVALO_WRAPPERS_OAK_PLUGIN_ERROR_HPP

// The DepthAI plugin's error convention: a failure is printed as one
// "Tervalo ERROR: <message>" line on standard error and thrown as
// std::runtime_error("Tervalo " + message); a failed internal check uses the
// message "assert failed: <source path>:<line>". Unlike util's formatted
// variant, the message is never cut: some texts (the USB speed report) are
// longer than 256 bytes. Thread-safe: no shared state.

#include <string>

namespace tervalo::daiPlugin {

[[noreturn]] void reportAndThrow(const std::string &message);

[[noreturn]] void failedAssertion(const char *sourcePath, int line);

} // namespace tervalo::daiPlugin

// `sourcePath` is the repository path of the calling file, a literal.
#define TERVALO_DAI_ASSERT(condition, sourcePath) \
    do { \
        if (!(condition)) ::tervalo::daiPlugin::failedAssertion(sourcePath, __LINE__); \
    } while (false)

#endif
