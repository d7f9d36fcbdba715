/*
 * Reads raw fields while counting down the bytes left, which the constructor measures by seeking
 * to the end and back. Counts read from the stream are checked against that figure, or only for
 * their sign when it is unknown.
 */
#include "slam/map_files/binary_stream.hpp"

#include <algorithm>

namespace slam {

namespace {

// Items reserved ahead when the stream cannot tell its size.
constexpr std::size_t UNKNOWN_SIZE_RESERVE = 4096;

} // namespace

BinaryReader::BinaryReader(std::istream &in) : in(in) {
    const std::istream::pos_type start = in.tellg();
    if (start == std::istream::pos_type(-1)) return;
    in.seekg(0, std::ios::end);
    const std::istream::pos_type end = in.tellg();
    in.seekg(start);
    if (end == std::istream::pos_type(-1) || !in || end < start) {
        // A failed seek would make the first read fail too, so failbit is dropped; badbit stays.
        in.clear(in.rdstate() & ~std::ios::failbit);
        in.seekg(start);
        return;
    }
    sizeKnown = true;
    remaining = static_cast<std::uint64_t>(end - start);
}

bool BinaryReader::readBytes(void *data, std::size_t size) {
    if (failed_) {
        std::memset(data, 0, size);
        return false;
    }
    in.read(static_cast<char *>(data), static_cast<std::streamsize>(size));
    if (!in || static_cast<std::size_t>(in.gcount()) != size) {
        std::memset(data, 0, size);
        failed_ = true;
        return false;
    }
    if (sizeKnown) remaining -= std::min<std::uint64_t>(remaining, size);
    return true;
}

bool BinaryReader::checkCount(std::int32_t count, std::size_t bytesPerItem) {
    const bool fits =
        count >= 0 && (!sizeKnown || static_cast<std::uint64_t>(count) * bytesPerItem <= remaining);
    if (!fits) failed_ = true;
    return fits && !failed_;
}

std::size_t BinaryReader::reservable(std::int32_t count, std::size_t bytesPerItem) const {
    if (count <= 0) return 0;
    // An item size of 0 takes the fallback, which avoids dividing by zero.
    const std::uint64_t cap =
        sizeKnown && bytesPerItem > 0 ? remaining / bytesPerItem : UNKNOWN_SIZE_RESERVE;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(count), cap));
}

} // namespace slam
