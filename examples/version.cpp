// Prints the version of the build.
#include <cstdio>

#include "util/version.hpp"

int main() {
    std::printf("tervalo %s\n", TERVALO_SDK_VERSION);
    return 0;
}
