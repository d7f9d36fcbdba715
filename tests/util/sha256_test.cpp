/*
 * Checks a SHA-256 implementation against known digests and against itself, through the one-shot
 * hash() and through update() calls closed by finish().
 */
#include <gtest/gtest.h>

#include <string>

#include "util/sha256.hpp"

namespace {

std::string hex(const util::Sha256::Digest &digest) {
    static const char *digits = "0123456789abcdef";
    std::string text;
    for (auto b : digest) {
        // High half first, then the low half, so a byte such as 0x0f becomes "0f" and keeps its
        // leading zero.
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

TEST(Sha256, FipsVectors) {
    struct Case {
        std::string message;
        const char *digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hex(util::Sha256::hash(c.message)), c.digest) << c.message;
    }
}

TEST(Sha256, OneMillionA) {
    util::Sha256 sha;
    const std::string chunk(1000, 'a');
    // A chunk of 1000 bytes is 15 blocks of 64 with 40 bytes left over, so unfinished blocks have
    // to carry over from one update() to the next.
    for (int i = 0; i < 1000; ++i) sha.update(chunk);
    EXPECT_EQ(hex(sha.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, SplitUpdatesEqualOneUpdate) {
    // Block boundaries (55, 56, 64 bytes) are where padding faults show.
    for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 128u}) {
        // After 55 bytes the 0x80 marker and the 8-byte length exactly fill a block, while 56
        // bytes need another one. 119 is the same edge one block later: 119 + 9 = 128.
        const std::string message(length, 'x');
        util::Sha256 split;
        split.update(message.substr(0, length / 3));
        split.update(message.substr(length / 3));
        EXPECT_EQ(split.finish(), util::Sha256::hash(message)) << length;
    }
}

} // namespace
