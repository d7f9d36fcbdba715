#ifndef TERVALO_SLAM_MAP_FILES_BINARY_STREAM_HPP
#define TERVALO_SLAM_MAP_FILES_BINARY_STREAM_HPP

// Little-endian field writer and reader of the binary map file. The reader
// treats its input as untrusted: it knows how many bytes are left (when the
// stream can seek) so that a count can be checked before anything is
// allocated for it, and once a read fails it stays failed and returns zeros.
// Each is a short-lived helper on the stack of one read or write; one thread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>

namespace slam {

static_assert(std::endian::native == std::endian::little,
              "the map file is little-endian and written by memory copy");

class BinaryWriter {
public:
    explicit BinaryWriter(std::ostream &out) : out(out) {}

    template <typename T>
    void write(T value) {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        out.write(bytes, sizeof(T));
    }
    void writeBytes(const void *data, std::size_t size) {
        out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    bool failed() const { return out.fail(); }

private:
    std::ostream &out;
};

class BinaryReader {
public:
    explicit BinaryReader(std::istream &in);

    template <typename T>
    T read() {
        T value{};
        readBytes(&value, sizeof(T));
        return value;
    }
    // False, and failed from then on, when the stream ends early.
    bool readBytes(void *data, std::size_t size);

    // Whether `count` items of at least `bytesPerItem` bytes each can follow:
    // false (and failed) for a negative count or one that the bytes left
    // cannot hold. Without a known size only the sign is checked.
    bool checkCount(std::int32_t count, std::size_t bytesPerItem);
    // How many items of `bytesPerItem` bytes to reserve room for: the count,
    // capped by what the bytes left can hold (or by a modest number when the
    // size is unknown), so that a lying count never causes a large allocation.
    std::size_t reservable(std::int32_t count, std::size_t bytesPerItem) const;

    void fail() { failed_ = true; }
    bool failed() const { return failed_; }

private:
    std::istream &in;
    bool sizeKnown = false;
    std::uint64_t remaining = 0;
    bool failed_ = false;
};

} // namespace slam

#endif
