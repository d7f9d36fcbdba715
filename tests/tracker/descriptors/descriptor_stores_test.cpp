/*
 * Checks three containers for image descriptors: one camera's keypoints with their descriptors, a
 * frame that holds such stores by camera, and a store of entries with up to two views each. Test
 * descriptors are one repeated byte, so the helpers can boil an observation down to its pair and
 * one byte and compare whole lists at once. The cases build a store, read it back through views,
 * then provoke a refusal or clear the source to see what stays. Two rules recur: the first
 * descriptor fixes the length until clear(), and a refused addition leaves the counts as they
 * were.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "tests/support/exception_text.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"
#include "tracker/descriptors/descriptor_observation_store.hpp"
#include "tracker/descriptors/frame_descriptors.hpp"

namespace {

using slam::CameraDescriptors;

// A descriptor whose every byte is `value`.
template <std::size_t N = 32> std::array<std::uint8_t, N> bytes(std::uint8_t value) {
    // The array starts out uninitialised, and fill() then sets all N bytes. Callers often pass
    // data() of the returned temporary, which dies at the end of that statement, so a later
    // read-back works only if the store has copied the bytes.
    std::array<std::uint8_t, N> result;
    result.fill(value);
    return result;
}

CameraDescriptors::KeyPoint keyPoint(float x, float y) {
    CameraDescriptors::KeyPoint point;
    point.x = x;
    point.y = y;
    return point;
}

// A plain copy of one observation, without a pointer into the store. Lists of it can be compared
// with == and stay valid after the store has grown or been cleared.
struct Seen {
    std::int32_t first, second;
    std::uint8_t byte;
    bool operator==(const Seen &) const = default;
};

// GoogleTest finds this operator when it prints a failed comparison. The cast to int matters
// because a uint8_t would be written as a character, so byte 10 would come out as a line feed
// instead of the number.
std::ostream &operator<<(std::ostream &out, const Seen &s) {
    return out << "(" << s.first << ", " << s.second << ", " << int(s.byte) << ")";
}

// Every descriptor of a keypoint: its pair and its first byte, checking that
// all its bytes are equal (each test descriptor is one repeated byte).
std::vector<Seen> descriptorsOf(const CameraDescriptors &store, std::size_t index) {
    // The checks in this loop are EXPECT and not ASSERT because GoogleTest's fatal assertions need
    // a function returning void. After a mismatch the loop therefore goes on and still returns the
    // list.
    std::vector<Seen> seen;
    for (const CameraDescriptors::Observation &o : store.getObservations(index)) {
        EXPECT_EQ(o.length, store.descriptorLength());
        // Starts at 1 because byte 0 is the reference. A single differing byte is reported here,
        // even though the returned list shows byte 0 alone.
        for (std::size_t b = 1; b < o.length; ++b) EXPECT_EQ(o.descriptor[b], o.descriptor[0]);
        seen.push_back({o.first, o.second, o.descriptor[0]});
    }
    return seen;
}

TEST(DescriptorStores, KeyPointRecordLayout) {
    using KeyPoint = CameraDescriptors::KeyPoint;
    using Optional = CameraDescriptors::OptionalValue;
    // Two 4-byte floats and three 8-byte optional values give 4 + 4 + 3 * 8 = 32. A change in size
    // stops the build, whereas the offsets below fail at run time.
    static_assert(sizeof(KeyPoint) == 32);
    EXPECT_EQ(offsetof(KeyPoint, x), 0u);
    EXPECT_EQ(offsetof(KeyPoint, y), 4u);
    // The offset of the member plus the offset inside it gives the position in the whole record:
    // response starts at 8, its flag comes first and its value follows 4 bytes later, at 12. The
    // same step of 4 repeats for size and angle.
    EXPECT_EQ(offsetof(KeyPoint, response) + offsetof(Optional, present), 8u);
    EXPECT_EQ(offsetof(KeyPoint, response) + offsetof(Optional, value), 12u);
    EXPECT_EQ(offsetof(KeyPoint, size) + offsetof(Optional, present), 16u);
    EXPECT_EQ(offsetof(KeyPoint, size) + offsetof(Optional, value), 20u);
    EXPECT_EQ(offsetof(KeyPoint, angle) + offsetof(Optional, present), 24u);
    EXPECT_EQ(offsetof(KeyPoint, angle) + offsetof(Optional, value), 28u);
    const KeyPoint point;
    EXPECT_FALSE(point.response.present || point.size.present || point.angle.present);
}

TEST(DescriptorStores, DescriptorRangesFollowInsertionOrder) {
    CameraDescriptors store;
    EXPECT_EQ(store.descriptorLength(), 0u);
    store.addKeyPoint(keyPoint(1, 2));
    EXPECT_EQ(store.descriptorLength(), 0u);
    // A descriptor goes to the keypoint added last, so the order of the add calls decides
    // ownership. The angle travels as the second number of the pair, and the check with
    // pairValueToAngle further down expects 45.5 back exactly.
    store.addDescriptor(bytes(10).data(), 32, 0, CameraDescriptors::angleToPairValue(45.5f));
    store.addDescriptor(bytes(11).data(), 32, 1, 7);
    store.addKeyPoint(keyPoint(3, 4)); // no descriptors
    store.addKeyPoint(keyPoint(5, 6));
    store.addDescriptor(bytes(12).data(), 32); // pair (0, 0)

    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.descriptorLength(), 32u);
    EXPECT_EQ(store.descriptorCount(), 3u);
    EXPECT_EQ(store.getKeyPoint(2).x, 5.0f);
    EXPECT_EQ(descriptorsOf(store, 0),
              (std::vector<Seen>{{0, CameraDescriptors::angleToPairValue(45.5f), 10}, {1, 7, 11}}));
    EXPECT_TRUE(store.getObservations(1).empty());
    EXPECT_EQ(store.getObservations(1).begin(), store.getObservations(1).end());
    EXPECT_EQ(descriptorsOf(store, 2), (std::vector<Seen>{{0, 0, 12}}));
    // The empty keypoint starts where the next one does.
    EXPECT_EQ((*store.getObservations(1).begin()).descriptor,
              store.getObservations(2).at(0).descriptor);
    EXPECT_EQ(store.getObservations(0).at(1).descriptor[0], 11);
    EXPECT_EQ(CameraDescriptors::pairValueToAngle(store.getObservations(0).at(0).second), 45.5f);

    // Three keypoints have the indices 0 to 2, so 3 is the first invalid one. The at(2) check
    // below does the same inside a range: keypoint 0 has two descriptors, at 0 and 1.
    EXPECT_THROW(store.getKeyPoint(3), std::out_of_range);
    EXPECT_THROW(store.getObservations(3), std::out_of_range);
    EXPECT_THROW(store.getObservations(0).at(2), std::out_of_range);

    store.clear();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.descriptorLength(), 0u);
    EXPECT_EQ(store.descriptorCount(), 0u);
    // After clear a new length may be chosen.
    store.addKeyPoint(keyPoint(0, 0));
    store.addDescriptor(bytes<512>(3).data(), 512);
    EXPECT_EQ(store.descriptorLength(), 512u);
    EXPECT_EQ(descriptorsOf(store, 0), (std::vector<Seen>{{0, 0, 3}}));
}

TEST(DescriptorStores, DescriptorOfAnotherLengthThrows) {
    CameraDescriptors store;
    store.addKeyPoint(keyPoint(1, 2));
    store.addDescriptor(bytes(1).data(), 32);
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { store.addDescriptor(bytes<64>(2).data(), 64); }),
              "Tervalo error: Descriptor of 64 bytes added to a store of 32-byte descriptors.");
    // The pointer is valid here and the length alone is wrong. Zero gets its own message, although
    // 0 also differs from the 32 bytes already fixed for this store.
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { store.addDescriptor(bytes(2).data(), 0); }),
              "Tervalo error: Descriptor of 0 bytes.");
    // Nothing of a rejected descriptor stays behind.
    EXPECT_EQ(store.descriptorCount(), 1u);
    EXPECT_EQ(store.getObservations(0).size(), 1u);

    // A descriptor needs a keypoint to belong to.
    CameraDescriptors empty;
    EXPECT_THROW(empty.addDescriptor(bytes(1).data(), 32), std::runtime_error);

    // Copying a keypoint from a store of another length is refused too.
    CameraDescriptors other;
    other.addKeyPoint(keyPoint(0, 0));
    other.addDescriptor(bytes<64>(5).data(), 64);
    EXPECT_THROW(store.appendKeyPoint(other, 0), std::runtime_error);
}

TEST(DescriptorStores, AppendAndAssignCopyKeyPointsWithTheirDescriptors) {
    CameraDescriptors source;
    source.addKeyPoint(keyPoint(1, 1));
    source.addDescriptor(bytes(1).data(), 32, 5, 50);
    source.addKeyPoint(keyPoint(2, 2));
    // Keypoint 1 gets the bytes 20, 21 and 22 with the pairs (0, 100), (1, 101) and (2, 102).
    // Together with one descriptor on keypoint 0 and none on keypoint 2, this gives each source
    // keypoint a different count.
    for (std::uint8_t i = 0; i < 3; ++i) source.addDescriptor(bytes(20 + i).data(), 32, i, 100 + i);
    source.addKeyPoint(keyPoint(3, 3));

    CameraDescriptors target;
    // The return value is the number of descriptors copied, here 3, then 0, then 1. The keypoints
    // are taken in the order 1, 2, 0, so target indices differ from source indices and a mix-up of
    // the two would show.
    EXPECT_EQ(target.appendKeyPoint(source, 1), 3u);
    EXPECT_EQ(target.appendKeyPoint(source, 2), 0u);
    EXPECT_EQ(target.appendKeyPoint(source, 0), 1u);
    EXPECT_THROW(target.appendKeyPoint(source, 3), std::out_of_range);
    ASSERT_EQ(target.size(), 3u);
    EXPECT_EQ(target.getKeyPoint(0).x, 2.0f);
    EXPECT_EQ(descriptorsOf(target, 0),
              (std::vector<Seen>{{0, 100, 20}, {1, 101, 21}, {2, 102, 22}}));
    EXPECT_TRUE(target.getObservations(1).empty());
    EXPECT_EQ(descriptorsOf(target, 2), (std::vector<Seen>{{5, 50, 1}}));

    // Appending from the store itself reads the source before it grows.
    EXPECT_EQ(target.appendKeyPoint(target, 0), 3u);
    EXPECT_EQ(descriptorsOf(target, 3), descriptorsOf(target, 0));

    CameraDescriptors copy;
    copy.addKeyPoint(keyPoint(9, 9));
    // assign() replaces the contents: the keypoint at (9, 9) goes, and the size is 4 rather than
    // 5. Clearing source and target before the checks shows that the copy has its own descriptor
    // bytes.
    copy.assign(target);
    source.clear();
    target.clear();
    ASSERT_EQ(copy.size(), 4u);
    EXPECT_EQ(copy.descriptorLength(), 32u);
    EXPECT_EQ(descriptorsOf(copy, 2), (std::vector<Seen>{{5, 50, 1}}));
    EXPECT_EQ(descriptorsOf(copy, 3), (std::vector<Seen>{{0, 100, 20}, {1, 101, 21}, {2, 102, 22}}));
}

TEST(DescriptorStores, FrameDescriptorsKindsAndCameras) {
    slam::FrameDescriptors frame;
    EXPECT_EQ(frame.kind(), slam::FrameDescriptors::KIND_EMPTY);
    // The message is compared as a whole, so the lookup of an absent camera has to fail with
    // exactly this text and not merely with the right exception type.
    EXPECT_EQ(test::exceptionText<std::out_of_range>([&] { frame.getCamera(0); }),
              "absl::container_internal::raw_hash_map<>::at");

    CameraDescriptors &camera1 = frame.getOrCreateCamera(1);
    EXPECT_EQ(frame.kind(), slam::FrameDescriptors::KIND_CAMERAS);
    EXPECT_EQ(&frame.getOrCreateCamera(1), &camera1);
    camera1.addKeyPoint(keyPoint(7, 8));
    // References survive adding more cameras.
    for (int c = 2; c < 40; ++c) frame.getOrCreateCamera(c);
    EXPECT_EQ(&frame.getCamera(1), &camera1);
    EXPECT_EQ(camera1.size(), 1u);
    const slam::FrameDescriptors &constFrame = frame;
    EXPECT_EQ(constFrame.getCamera(1).getKeyPoint(0).y, 8.0f);
    EXPECT_THROW(constFrame.getCamera(0), std::out_of_range);
    EXPECT_FALSE(frame.hasCamera(0));
    EXPECT_EQ(frame.cameras().size(), 39u);

    // getSecondStore() gives access without changing the kind, while useSecondStore() returns the
    // same container and switches the kind. Asking for a camera switches it back, even when that
    // camera already exists.
    frame.getSecondStore().emplace_back();
    EXPECT_EQ(frame.kind(), slam::FrameDescriptors::KIND_CAMERAS);
    EXPECT_EQ(frame.useSecondStore().size(), 1u);
    EXPECT_EQ(frame.kind(), slam::FrameDescriptors::KIND_SECOND_STORE);
    frame.getOrCreateCamera(1);
    EXPECT_EQ(frame.kind(), slam::FrameDescriptors::KIND_CAMERAS);
}

// The least of a SLAM map that the stores meet: one FrameDescriptors per key
// frame, created on demand and copied with the map.
struct FakeMap {
    // operator[] creates an empty FrameDescriptors on the first request for an id. std::map keeps
    // references valid when it grows, so a store taken from key frame 3 can still be used after
    // key frame 4 is added.
    std::map<int, slam::FrameDescriptors> keyFrameDescriptors;
    slam::FrameDescriptors &createKeyFrameDescriptors(int keyFrameId) {
        return keyFrameDescriptors[keyFrameId];
    }
};

TEST(DescriptorStores, FrameDescriptorsCopyWholeWithTheMap) {
    FakeMap map;
    CameraDescriptors &store = map.createKeyFrameDescriptors(3).getOrCreateCamera(0);
    store.addKeyPoint(keyPoint(1, 2));
    store.addDescriptor(bytes(42).data(), 32, 2, 0);
    map.createKeyFrameDescriptors(4).useSecondStore().resize(2);

    const FakeMap copy = map;
    // The originals are emptied after the copy was made. If the copy shared storage with them, the
    // checks below would find no keypoint and no second-store elements.
    map.keyFrameDescriptors.at(3).getCamera(0).clear();
    map.keyFrameDescriptors.at(4).getSecondStore().clear();

    const slam::FrameDescriptors &frame = copy.keyFrameDescriptors.at(3);
    EXPECT_EQ(frame.kind(), slam::FrameDescriptors::KIND_CAMERAS);
    EXPECT_EQ(descriptorsOf(frame.getCamera(0), 0), (std::vector<Seen>{{2, 0, 42}}));
    EXPECT_EQ(copy.keyFrameDescriptors.at(4).kind(), slam::FrameDescriptors::KIND_SECOND_STORE);
    EXPECT_EQ(copy.keyFrameDescriptors.at(4).getSecondStore().size(), 2u);
}

TEST(DescriptorStores, ObservationStoreEntries) {
    using Store = slam::DescriptorObservationStore;
    Store store;
    const auto a = bytes<64>(1), b = bytes<64>(2), c = bytes<64>(3);
    slam::DescriptorObservationKey key;
    key.size = 2.5f;
    // Written as the descriptor tracker does: (0, 0, 0, scale, -1).
    EXPECT_EQ(key.logScale, -1.0f);

    // An entry has two optional views, and the return value is its index. These three entries hold
    // 2, 1 and 0 views, so 3 observations in total; that this equals the number of entries is a
    // coincidence of the data.
    EXPECT_EQ(store.addEntry({Store::View{key, a.data()}, Store::View{key, b.data()}}, 64), 0u);
    EXPECT_EQ(store.addEntry({std::nullopt, Store::View{{}, c.data()}}, 64), 1u);
    EXPECT_EQ(store.addEntry({std::nullopt, std::nullopt}, 64), 2u);
    EXPECT_EQ(store.entryCount(), 3u);
    EXPECT_EQ(store.observations().size(), 3u);
    EXPECT_EQ(store.descriptorLength(), 64u);

    const Store::Views first = store.getEntry(0);
    ASSERT_TRUE(first[0] && first[1]);
    EXPECT_EQ(first[0]->key.size, 2.5f);
    EXPECT_EQ(std::memcmp(first[0]->descriptor, a.data(), 64), 0);
    EXPECT_EQ(std::memcmp(first[1]->descriptor, b.data(), 64), 0);
    const Store::Views second = store.getEntry(1);
    EXPECT_FALSE(second[0]);
    ASSERT_TRUE(second[1]);
    // Observations are numbered across entries: the first entry uses 0 and 1, so the lone view of
    // the second entry is observation 2.
    EXPECT_EQ(store.entries()[1].views[1].observation, 2u);
    EXPECT_EQ(std::memcmp(second[1]->descriptor, c.data(), 64), 0);
    EXPECT_EQ(second[1]->key.size, 0.0f);
    EXPECT_FALSE(store.getEntry(2)[0] || store.getEntry(2)[1]);
    EXPECT_THROW(store.getEntry(3), std::out_of_range);

    // Copying an entry into another store, as the tracker's output does.
    Store output;
    output.addEntry(store.getEntry(0), 64);
    EXPECT_EQ(std::memcmp(output.getEntry(0)[1]->descriptor, b.data(), 64), 0);

    // Another length is refused, and the entry is not half added.
    const auto shorter = bytes<32>(9);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  // The first view is valid and the second has a null descriptor, so a store that
                  // copied views before checking them would keep half an entry. The counts below
                  // rule that out. rfind with position 0 tests whether the text starts with the
                  // prefix.
                  store.addEntry({Store::View{key, a.data()}, Store::View{key, nullptr}}, 64);
              }).rfind("Tervalo error: x:", 0),
              0u);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  store.addEntry({Store::View{key, shorter.data()}, std::nullopt}, 32);
              }),
              "Tervalo error: Descriptor of 32 bytes added to a store of 64-byte descriptors.");
    EXPECT_EQ(store.entryCount(), 3u);
    EXPECT_EQ(store.observations().size(), 3u);
    EXPECT_EQ(store.descriptorBytes().size(), 3u * 64);

    store.clear();
    EXPECT_EQ(store.entryCount(), 0u);
    EXPECT_EQ(store.descriptorLength(), 0u);
    store.addEntry({Store::View{key, shorter.data()}, std::nullopt}, 32);
    EXPECT_EQ(store.descriptorLength(), 32u);
}

} // namespace
