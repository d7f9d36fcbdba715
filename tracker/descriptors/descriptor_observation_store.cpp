/*
 * Keeps observation keys and descriptor bytes in two arrays that share an index, and entries that
 * refer to them by that index. addEntry validates its views, appends each present one through
 * addObservation and records the returned index in the view's slot. getEntry follows those indices
 * back and returns views that point into the byte array.
 */
#include "tracker/descriptors/descriptor_observation_store.hpp"

#include <cstring>
#include <stdexcept>

#include "util/error.hpp"

namespace slam {

void DescriptorObservationStore::checkDescriptor(const std::uint8_t *descriptor,
                                                 std::size_t length) const {
    TERVALO_CHECK(descriptor != nullptr);
    if (length == 0) util::throwError("Descriptor of 0 bytes.");
    // The length is binding only while observations exist; the first one after construction or
    // clear may have any nonzero length.
    if (!observations_.empty() && length != descriptorLength_) {
        util::throwError("Descriptor of %zu bytes added to a store of %zu-byte descriptors.", length,
                         static_cast<std::size_t>(descriptorLength_));
    }
}

std::size_t DescriptorObservationStore::addObservation(const DescriptorObservationKey &key,
                                                       const std::uint8_t *descriptor,
                                                       std::size_t length) {
    checkDescriptor(descriptor, length);
    descriptorLength_ = length;
    const std::size_t index = observations_.size();
    // Keys and bytes grow together, so observation k always has its bytes at k * length. With
    // 32-byte descriptors, observation 2 starts at byte 64.
    descriptorBytes_.resize(length * (index + 1));
    std::memcpy(descriptorBytes_.data() + length * index, descriptor, length);
    observations_.push_back(key);
    return index;
}

std::size_t DescriptorObservationStore::addEntry(const Views &views, std::size_t length) {
    // Checked first, so that a rejected view leaves no orphan observation.
    for (const auto &view : views) {
        if (view) checkDescriptor(view->descriptor, length);
    }
    Entry entry;
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (!views[i]) continue;
        // Slots keep the view's position. If a first entry has both views, they become
        // observations 0 and 1; a second entry with only its second view then puts observation 2
        // in slot 1 and leaves slot 0 absent.
        entry.views[i].present = true;
        entry.views[i].observation = addObservation(views[i]->key, views[i]->descriptor, length);
    }
    // An entry is added even when no view is present, so entry indices keep counting one per call.
    entries_.push_back(entry);
    return entries_.size() - 1;
}

DescriptorObservationStore::Views DescriptorObservationStore::getEntry(std::size_t index) const {
    const Entry &entry = entries_.at(index);
    Views views;
    for (std::size_t i = 0; i < views.size(); ++i) {
        // An absent slot still holds observation 0, so the flag has to be tested before the index
        // is used.
        if (!entry.views[i].present) continue;
        const std::size_t observation = entry.views[i].observation;
        views[i] = View{observations_.at(observation), descriptor(observation)};
    }
    return views;
}

const std::uint8_t *DescriptorObservationStore::descriptor(std::size_t observation) const {
    if (observation >= observations_.size()) {
        throw std::out_of_range("descriptor observation out of range");
    }
    return descriptorBytes_.data() + observation * descriptorLength_;
}

void DescriptorObservationStore::clear() {
    descriptorLength_ = 0;
    observations_.clear();
    descriptorBytes_.clear();
    entries_.clear();
}

} // namespace slam
