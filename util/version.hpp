#ifndef TERVALO_UTIL_VERSION_HPP
#define TERVALO_UTIL_VERSION_HPP

// The version the system reports and writes into its files.
#define TERVALO_SDK_VERSION "1.53.1"

#endif
