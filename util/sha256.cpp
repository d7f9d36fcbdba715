/*
 * Computes a SHA-256 digest incrementally. update() collects input in a 64-byte buffer and hands
 * each full block to processBlock, which folds it into the eight state words. finish() pushes the
 * padding and the message length through the same update() path, then writes the state out as
 * bytes. It therefore changes the object, and a new message needs a new Sha256.
 */
#include "util/sha256.hpp"

#include <algorithm>
#include <cstring>

namespace util {
namespace {

constexpr std::array<std::uint32_t, 64> K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

} // namespace

Sha256::Sha256()
    : state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      buffer{} {}

void Sha256::processBlock(const std::uint8_t *block) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
        // Words are big-endian whatever the host's byte order. Each byte is widened before
        // shifting, because a byte promoted to int could overflow when shifted by 24.
        w[t] = (std::uint32_t(block[4 * t]) << 24) | (std::uint32_t(block[4 * t + 1]) << 16) |
               (std::uint32_t(block[4 * t + 2]) << 8) | std::uint32_t(block[4 * t + 3]);
    }
    for (int t = 16; t < 64; ++t) {
        std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        // Sums here and in the rounds rely on unsigned arithmetic wrapping modulo 2^32.
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        std::uint32_t sum1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        std::uint32_t choose = (e & f) ^ (~e & g);
        std::uint32_t t1 = h + sum1 + choose + K[t] + w[t];
        std::uint32_t sum0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t t2 = sum0 + majority;
        // The variables shift down from h to a, so each assignment reads a value that has not been
        // overwritten yet; another order would lose one.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, not replacing it, chains this block to all the earlier ones.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void Sha256::update(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    totalBytes += size;
    while (size > 0) {
        // bufferSize is below 64 whenever the loop gets here, so at least one byte is taken and
        // the loop ends. An update of size 0 changes nothing.
        std::size_t take = std::min(size, buffer.size() - bufferSize);
        std::memcpy(buffer.data() + bufferSize, bytes, take);
        bufferSize += take;
        bytes += take;
        size -= take;
        if (bufferSize == buffer.size()) {
            processBlock(buffer.data());
            bufferSize = 0;
        }
    }
}

Sha256::Digest Sha256::finish() {
    // Taken before padding, because the update() calls below also increase totalBytes.
    const std::uint64_t bitLength = totalBytes * 8;
    const std::uint8_t one = 0x80;
    // Padding is 0x80, then zeros up to 8 bytes short of a full block. A 3-byte message gets 52
    // zeros and fits one block; a 56-byte one has no room left for the length, so the zeros run on
    // into a second block.
    update(&one, 1);
    const std::uint8_t zero = 0;
    while (bufferSize != 56) update(&zero, 1);
    std::uint8_t lengthBytes[8];
    for (int i = 0; i < 8; ++i) lengthBytes[i] = std::uint8_t(bitLength >> (56 - 8 * i));
    // These 8 bytes bring the buffer to exactly 64, so the last block is processed here and the
    // state is final.
    update(lengthBytes, 8);

    Digest digest;
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = std::uint8_t(state[i] >> 24);
        digest[4 * i + 1] = std::uint8_t(state[i] >> 16);
        digest[4 * i + 2] = std::uint8_t(state[i] >> 8);
        digest[4 * i + 3] = std::uint8_t(state[i]);
    }
    return digest;
}

Sha256::Digest Sha256::hash(std::string_view text) {
    Sha256 sha;
    sha.update(text);
    return sha.finish();
}

} // namespace util
