/*
 * Stores descriptors in one flat byte array, with parallel per-descriptor pairs and, for each
 * keypoint, a start index and a count. A keypoint has to be added before its descriptors, because
 * new ones always go to the last keypoint. The first descriptor sets the common length, from which
 * byte offsets are computed. Reading builds a range of iterators that point straight into these
 * arrays.
 */
#include "tracker/descriptors/camera_descriptors.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "util/error.hpp"

namespace slam {

CameraDescriptors::Observation CameraDescriptors::ObservationRange::at(std::size_t position) const {
    if (position >= count_) throw std::out_of_range("descriptor position out of range");
    // The iterator only moves forward, so reaching a position takes that many steps.
    ObservationIterator it = begin_;
    for (std::size_t i = 0; i < position; ++i) ++it;
    return *it;
}

void CameraDescriptors::addKeyPoint(const KeyPoint &keyPoint) {
    keyPoints_.push_back(keyPoint);
    // The next descriptor to be added will have this index. Keypoints with 2, 0 and 1 descriptors
    // get starts 0, 2, 2 and counts 2, 0, 1.
    firstDescriptor_.push_back(pairs_.size());
    descriptorCounts_.push_back(0);
}

void CameraDescriptors::checkLength(std::size_t length) const {
    if (length == 0) util::throwError("Descriptor of 0 bytes.");
    // A stored length of 0 means that none is fixed yet, so any nonzero length is accepted.
    if (descriptorLength_ != 0 && length != descriptorLength_) {
        util::throwError("Descriptor of %zu bytes added to a store of %zu-byte descriptors.", length,
                         static_cast<std::size_t>(descriptorLength_));
    }
}

void CameraDescriptors::addDescriptor(const std::uint8_t *bytes, std::size_t length,
                                      std::int32_t first, std::int32_t second) {
    TERVALO_CHECK(!keyPoints_.empty());
    TERVALO_CHECK(bytes != nullptr);
    checkLength(length);
    descriptorLength_ = length;
    const std::size_t offset = descriptorBytes_.size();
    descriptorBytes_.resize(offset + length);
    std::memcpy(descriptorBytes_.data() + offset, bytes, length);
    pairs_.emplace_back(first, second);
    ++descriptorCounts_.back();
}

void CameraDescriptors::appendDescriptorOf(const CameraDescriptors &source, std::size_t descriptor) {
    const std::size_t length = source.descriptorLength_;
    checkLength(length);
    descriptorLength_ = length;
    const Pair pair = source.pairs_[descriptor];
    const std::size_t offset = descriptorBytes_.size();
    descriptorBytes_.resize(offset + length);
    // Read the source after resizing: it may be this store.
    std::memcpy(descriptorBytes_.data() + offset, source.descriptorBytes_.data() + descriptor * length,
                length);
    pairs_.push_back(pair);
    ++descriptorCounts_.back();
}

void CameraDescriptors::clear() {
    // Resetting the length lets the next descriptor set a different one.
    descriptorLength_ = 0;
    keyPoints_.clear();
    pairs_.clear();
    descriptorBytes_.clear();
    firstDescriptor_.clear();
    descriptorCounts_.clear();
}

void CameraDescriptors::assign(const CameraDescriptors &other) {
    if (this != &other) *this = other;
}

std::size_t CameraDescriptors::appendKeyPoint(const CameraDescriptors &other, std::size_t index) {
    // Copied by value, along with the start and count, before anything is appended: other may be
    // this store, whose vectors can move as they grow. A bad index throws here, before any change.
    const KeyPoint keyPoint = other.keyPoints_.at(index);
    const std::size_t first = other.firstDescriptor_.at(index);
    const std::size_t count = other.descriptorCounts_.at(index);
    addKeyPoint(keyPoint);
    for (std::size_t d = first; d < first + count; ++d) appendDescriptorOf(other, d);
    return count;
}

CameraDescriptors::ObservationRange CameraDescriptors::getObservations(std::size_t index) const {
    const std::size_t first = firstDescriptor_.at(index);
    const std::size_t count = descriptorCounts_.at(index);
    const Pair *pairs = pairs_.empty() ? nullptr : pairs_.data() + first;
    // Pairs and bytes both start at the keypoint's first descriptor, so iterator positions count
    // from 0 within the keypoint.
    const std::uint8_t *bytes = descriptorBytes_.data() + first * descriptorLength_;
    return ObservationRange(ObservationIterator(pairs, bytes, descriptorLength_, 0),
                            ObservationIterator(pairs, bytes, descriptorLength_, count), count);
}

std::int32_t CameraDescriptors::angleToPairValue(float degrees) {
    // Keeps the exact bits instead of rounding to an integer: 90.0f becomes 1119092736, and
    // pairValueToAngle restores it unchanged.
    return std::bit_cast<std::int32_t>(degrees);
}

float CameraDescriptors::pairValueToAngle(std::int32_t value) { return std::bit_cast<float>(value); }

} // namespace slam
