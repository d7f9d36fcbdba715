#ifndef TERVALO_UTIL_SHA256_HPP
#define TERVALO_UTIL_SHA256_HPP

// SHA-256 as specified in FIPS 180-4. Used for configuration key digests,
// not for security. Value type; a Sha256 object is used by one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    void update(const void *data, std::size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    // Finishes the message; the object must not be updated afterwards.
    Digest finish();

    static Digest hash(std::string_view text);

private:
    void processBlock(const std::uint8_t *block);

    std::array<std::uint32_t, 8> state;
    std::array<std::uint8_t, 64> buffer;
    std::size_t bufferSize = 0;
    std::uint64_t totalBytes = 0;
};

} // namespace util

#endif
