/*
 * Checks how a store of camera frames ages its entries, picks a track's observations for an
 * update, and keeps its velocities and track history current. Entries are addressed by position, 0
 * being the newest, and each maps track ids to observations. Most tests build a store with
 * filledStore or the velocity fixture, plant special cases through observe or frameEntries, and
 * then compare exact results. Flags and observations stay in the store between calls, so the order
 * of the steps within a test matters. Several tests change the Parameters object after building
 * the store and expect the next call to follow, so that object has to outlive its stores.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "tests/support/exception_text.hpp"
#include "tracker/frame_visualization.hpp"

namespace {

using odometry::EKFStateIndex;
using odometry::FrameObservation;
using odometry::ObservationReference;
using Refs = std::vector<ObservationReference>;

// The store takes the mode as a plain int. 0 picks unused observations plus an anchor, 1 picks all
// and 2 draws a random subset; the tests also pass 3 and 5 and expect a std::runtime_error.
constexpr int MODE_UNUSED = 0;
constexpr int MODE_ALL = 1;
constexpr int MODE_RANDOM = 2;

// Stores an observation of a track in an entry: camera 0, and camera 1 when
// `stereo`; the pixel and coordinates encode the entry.
FrameObservation &observe(EKFStateIndex &store, int entry, int trackId, bool stereo = false) {
    FrameObservation o;
    // An index of -1 marks the second camera as absent. Both measurements are filled in
    // regardless, so a test can switch the second camera on later by changing just this index.
    o.cameraIndices = {0, stereo ? 1 : -1};
    for (int c = 0; c < 2; ++c) {
        // Entry 2 gives pixel (120, 52) for the first camera and (121, 52) for the second, so an
        // expected value tells which entry and camera it came from.
        o.measurements[c].pixel = Eigen::Vector2d(100.0 + 10.0 * entry + c, 50.0 + entry);
        o.measurements[c].coordinates = Eigen::Vector2d(0.01 * entry + 0.5 * c, -0.02 * entry);
        o.measurements[c].measuredCoordinates = o.measurements[c].coordinates;
        o.measurements[c].coordinateVelocity = Eigen::Vector2d(entry, c);
    }
    // Assigning through operator[] replaces an earlier observation of the track, including its
    // usedInUpdate flag. The returned reference points into the store, so callers can adjust the
    // stored observation in place; at() throws for an entry that does not exist.
    return store.frameEntries().at(entry).observations[trackId] = o;
}

// A store with `count` entries (frame count - 1 newest, frame 0 oldest, times
// 0.1 s apart), each holding track 1.
EKFStateIndex filledStore(const odometry::Parameters &parameters, int count) {
    EKFStateIndex store(parameters);
    // A new store already has one entry. It is stamped as frame 0 here, and the loop adds only
    // count - 1 further frames.
    store.stampNewestFrame(0, 0.0, 0.0);
    observe(store, 0, 1);
    for (int f = 1; f < count; ++f) {
        store.addFrame(f, 0.1 * f, 10.0 + 0.1 * f);
        // Written with the values of entry 0, because the new frame is at position 0 now. Later
        // frames push it back, so its pixel no longer matches its position until the loop below
        // rewrites it.
        observe(store, 0, 1);
    }
    // Pixels and coordinates by final position.
    for (int entry = 0; entry < count; ++entry) observe(store, entry, 1);
    return store;
}

// Lists the frame numbers by position, so the newest comes first and an intact store reads in
// descending order.
std::vector<int> frameNumbers(const EKFStateIndex &store) {
    std::vector<int> numbers;
    for (const auto &entry : store.frameEntries()) numbers.push_back(entry.frameNumber);
    return numbers;
}

// Adds frames with observations to a full store and returns the dropped
// indices; each drop must be the one the store announced before it.
std::vector<int> dropSequence(EKFStateIndex &store, int firstFrame, int count) {
    std::vector<int> dropped;
    for (int f = firstFrame; f < firstFrame + count; ++f) {
        // Has to be read before addFrame, since adding a frame moves the drop schedule on. The
        // index counts positions as they are before the new frame goes in.
        const int announced = store.nextDroppedFrame();
        dropped.push_back(store.addFrame(f, 0.1 * f, 0.1 * f));
        EXPECT_EQ(dropped.back(), announced) << "frame " << f;
        // The new entry needs an observation: an empty entry makes the store drop its oldest
        // droppable frame instead of following the schedule, which would change the rest of the
        // sequence.
        observe(store, 0, 1);
    }
    return dropped;
}

// --- Frames and trail decimation.

TEST(TrackStoreDecimation, NewStoreAndFirstFrame) {
    odometry::Parameters parameters;
    EKFStateIndex store(parameters);
    EXPECT_EQ(store.frameCount(), 1u);
    EXPECT_EQ(store.nextDroppedFrame(), -1);
    // With room left nothing is dropped, as the frame list below shows, yet addFrame returns 20
    // here, whereas nextDroppedFrame reports -1 in the same state.
    EXPECT_EQ(store.addFrame(7, 1.0, 2.0), 20);
    EXPECT_EQ(frameNumbers(store), (std::vector<int>{7, 0}));
    EXPECT_EQ(store.timeAt(0), 1.0);
    EXPECT_EQ(store.secondTimeAt(0), 2.0);
    // Two entries make positions 0 and 1 valid, so 2 is the first one past the end.
    EXPECT_THROW(store.frameNumberAt(2), std::out_of_range);
    EXPECT_THROW(store.timeAt(-1), std::out_of_range);
}

TEST(TrackStoreDecimation, DefaultDropSequence) {
    odometry::Parameters parameters;
    EKFStateIndex store = filledStore(parameters, 21);
    ASSERT_EQ(store.frameCount(), 21u);
    const std::vector<int> dropped = dropSequence(store, 21, 16);
    // Every second drop takes position 16, every fourth 17, every eighth 18, and so on. Starting
    // from frames 4, 3, 2, 1, 0 at positions 16 to 20, the sixteen drops leave frames 20, 19, 17,
    // 13, 5 there: the gaps double from 1 to 8, so a few entries span a long history.
    EXPECT_EQ(dropped, (std::vector<int>{16, 17, 16, 18, 16, 17, 16, 19, 16, 17, 16, 18, 16, 17,
                                         16, 20}));
    // Positions 1 to 16 hold the 16 newest kept frames one after the other.
    const std::vector<int> numbers = frameNumbers(store);
    ASSERT_EQ(numbers.size(), 21u);
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(numbers[i], 36 - i) << i;
    // Read from the back, the frame numbers must ascend, which shows that thinning the old end
    // does not disturb the order.
    EXPECT_TRUE(std::is_sorted(numbers.rbegin(), numbers.rend()));
}

TEST(TrackStoreDecimation, RuleVariants) {
    struct Case {
        // The position that is normally dropped equals trail - sparse - reduced in these cases: 10
        // - 2 - 3 = 5, 6 - 0 - 0 = 6 and 6 - 0 - 2 = 4. In the first case the sparse drops start
        // at 10 - 2 = 8: drops 2 and 6 take 8, drop 4 takes 9 and drop 8 takes 10.
        int trail, sparse, reduced, period;
        std::vector<int> expected;
    };
    const Case cases[] = {
        // Every second drop takes a sparse slot; the others take a = 5.
        {10, 2, 3, 2, {5, 8, 5, 9, 5, 8, 5, 10}},
        // No sparse slots: a plain sliding window.
        {6, 0, 0, 2, {6, 6, 6}},
        {6, 0, 2, 3, {4, 4, 4}},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.cameraTrailLength = c.trail;
        parameters.odometry.trailSparseSlots = c.sparse;
        parameters.odometry.trailDecimatedSlots = c.reduced;
        parameters.odometry.trailDecimationFactor = c.period;
        // One entry more than the trail length fills the store, so the very first added frame
        // already forces a drop.
        EKFStateIndex store = filledStore(parameters, c.trail + 1);
        EXPECT_EQ(dropSequence(store, 100, static_cast<int>(c.expected.size())), c.expected)
            << c.trail << " " << c.sparse << " " << c.reduced << " " << c.period;
    }
}

TEST(TrackStoreDecimation, InvalidRuleSettings) {
    const struct {
        // The first two cases use up the whole trail, 4 - 4 - 0 = 0 and 4 - 2 - 2 = 0, which would
        // make the newest entry the one to drop. The others have a negative slot count, a period
        // of zero and a negative trail length. The constructor is where they are rejected.
        int trail, sparse, reduced, period;
    } cases[] = {{4, 4, 0, 2}, {4, 2, 2, 2}, {4, -1, 0, 2}, {4, 1, 1, 0}, {-1, 0, 0, 2}};
    for (const auto &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.cameraTrailLength = c.trail;
        parameters.odometry.trailSparseSlots = c.sparse;
        parameters.odometry.trailDecimatedSlots = c.reduced;
        parameters.odometry.trailDecimationFactor = c.period;
        EXPECT_THROW(EKFStateIndex store(parameters), std::invalid_argument) << c.trail;
    }
}

TEST(TrackStoreDecimation, PendingAndReferencedFramesAreKept) {
    odometry::Parameters parameters;
    {
        EKFStateIndex store = filledStore(parameters, 21);
        // Position 16 holds frame 4: the first attempt fails, the second takes 17.
        store.addPendingFrame(store.frameNumberAt(16));
        EXPECT_EQ(dropSequence(store, 21, 1), std::vector<int>{17});
        // Dropping position 17 leaves frame 4 where it was, and the new frame at the front then
        // pushes it from 16 to 17.
        EXPECT_EQ(store.findFrameIndex(4), 17);
    }
    {
        // Referenced frames are protected only with map updates in a protecting mode.
        parameters.slam.vioMapUpdateAlways = true;
        for (const int mode : {0, 1, 3}) {
            parameters.slam.vioMapUpdate = mode;
            EKFStateIndex store = filledStore(parameters, 21);
            store.setReferencedFrames({store.frameNumberAt(16)});
            // Of the three modes tried, only 1 protects the referenced frame 4 and sends the drop
            // on to position 17. Modes 0 and 3 ignore the reference and drop position 16.
            EXPECT_EQ(dropSequence(store, 21, 1), std::vector<int>{mode == 1 ? 17 : 16}) << mode;
        }
    }
    {
        // When every attempt fails, position a goes regardless.
        EKFStateIndex store = filledStore(parameters, 21);
        for (int f = 0; f <= 20; ++f) store.addPendingFrame(f);
        EXPECT_EQ(dropSequence(store, 21, 1), std::vector<int>{16});
        // Frame 4 stood at position 16, so its pending mark did not save it. The limit on attempts
        // keeps the store from growing when every frame is pending; a missing frame is reported as
        // -1.
        EXPECT_EQ(store.findFrameIndex(4), -1);
    }
}

TEST(TrackStoreDecimation, EmptyEntriesAreDroppedFirst) {
    odometry::Parameters parameters;
    EKFStateIndex store = filledStore(parameters, 21);
    store.frameEntries()[5].observations.clear();
    // Frame 0 at position 20 becomes pending, so position 19 is the oldest entry that may go. In
    // the second drop frame 0 is still at 20, and 19 is chosen again.
    store.addPendingFrame(store.frameNumberAt(20));
    // The oldest droppable entry goes, not the empty one.
    EXPECT_EQ(dropSequence(store, 21, 1), std::vector<int>{19});
    // The empty entry is now at 6; the rule still prefers the oldest.
    EXPECT_EQ(dropSequence(store, 22, 1), std::vector<int>{19});

    // With this setting an empty entry no longer affects the choice, and the regular schedule with
    // position 16 applies.
    parameters.odometry.keepWeakTrailFrames = true;
    EKFStateIndex keeping = filledStore(parameters, 21);
    keeping.frameEntries()[5].observations.clear();
    EXPECT_EQ(dropSequence(keeping, 21, 1), std::vector<int>{16});
}

TEST(TrackStoreDecimation, FrameLookups) {
    odometry::Parameters parameters;
    EKFStateIndex store = filledStore(parameters, 4);  // frames 3, 2, 1, 0 at 0.3 .. 0.0 s
    EXPECT_EQ(store.findFrameIndex(1), 2);
    EXPECT_EQ(store.findFrameIndex(9), -1);
    EXPECT_EQ(store.nearestFrameIndex(0.12), 2);
    // Times that halve exactly: a tie goes to the first entry.
    const double times[] = {0.5, 0.25, 0.125, 0.0};
    for (int i = 0; i < 4; ++i) store.frameEntries()[i].time = times[i];
    // 0.1875 is exactly 0.0625 away from both 0.25 and 0.125. All of these are exact in binary, so
    // this is a true tie and not a matter of rounding.
    EXPECT_EQ(store.nearestFrameIndex(0.1875), 1);
    EXPECT_EQ(store.findNearestFrame(0.02), std::optional<int>(3));
    // A time before the oldest entry has no match, while a time after the newest one still maps to
    // entry 0, as the next line shows.
    EXPECT_EQ(store.findNearestFrame(-0.01), std::nullopt);
    EXPECT_EQ(store.findNearestFrame(5.0), std::optional<int>(0));

    // Second times 10.3 .. 10.1 and 0 for the constructor's entry.
    EXPECT_NEAR(store.trailDuration(), 10.3, 1e-12);
    store.frameEntries()[3].observations.clear();
    // The oldest entry is empty now and no longer counts, which leaves 10.3 - 10.1.
    EXPECT_NEAR(store.trailDuration(), 0.2, 1e-12);

    // Starts with a stale reference to show that the list is replaced and not appended to. The
    // argument 1 becomes the second member of each reference.
    Refs refs{{9, 9}};
    store.listFrameIndices(refs, 1);
    EXPECT_EQ(refs, (Refs{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));

    // Removes position 1, which is frame 2. Both erase calls return the position they removed, and
    // the entries behind it move up by one, so position 2 is frame 0 in the next call.
    EXPECT_EQ(store.erasePreviousFrame(), 1);
    EXPECT_EQ(frameNumbers(store), (std::vector<int>{3, 1, 0}));
    EXPECT_EQ(store.eraseFrame(2), 2);
    EXPECT_EQ(frameNumbers(store), (std::vector<int>{3, 1}));
}

TEST(TrackStoreDecimation, PointSlotsAndPendingFrames) {
    odometry::Parameters parameters;
    parameters.odometry.ekfPointCount = 2;
    EKFStateIndex store(parameters);
    EXPECT_EQ(store.getPointSlotTracks(), (std::vector<int>{-1, -1}));
    EXPECT_EQ(store.allocatePointSlot(5), 0);
    EXPECT_EQ(store.allocatePointSlot(6), 1);
    // Slots are handed out from the lowest free index. With both taken, the call reports -1, the
    // same value that marks a free slot in the track list.
    EXPECT_EQ(store.allocatePointSlot(7), -1);
    store.clearPointSlots();
    EXPECT_EQ(store.getPointSlotTracks(), (std::vector<int>{-1, -1}));

    for (const int f : {3, 5, 8}) store.addPendingFrame(f);
    store.dropIdsBelow(6);
    EXPECT_EQ(store.getPendingFrames(), std::vector<int>{8});
}

// --- Observation selection.

TEST(TrackStoreSelect, ModesOfSelection) {
    odometry::Parameters parameters;
    EKFStateIndex store = filledStore(parameters, 5);  // track 1 in entries 0..4
    std::mt19937 rng(1);
    Refs refs;
    std::size_t count = 0;

    EXPECT_EQ(store.selectTrackObservations(1, refs, MODE_ALL, rng, false, count),
              EKFStateIndex::LAYOUT_SINGLE);
    EXPECT_EQ(refs, (Refs{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
    EXPECT_EQ(count, 5u);

    // Mode 0: the unused ones plus the oldest as anchor.
    for (int entry : {1, 2, 4}) store.frameEntries()[entry].observations[1].usedInUpdate = true;
    store.selectTrackObservations(1, refs, MODE_UNUSED, rng, false, count);
    EXPECT_EQ(refs, (Refs{{0, 0}, {3, 0}, {4, 0}}));
    // In mode 0 the reference list plays no part: it is empty here, and entries 0 and 3 are marked
    // all the same. That leaves only the anchor for the next selection.
    store.markObservationsUsed(1, {}, MODE_UNUSED);
    store.selectTrackObservations(1, refs, MODE_UNUSED, rng, false, count);
    EXPECT_EQ(refs, (Refs{{4, 0}}));
    EXPECT_EQ(count, 1u);

    // A search with rfind from position 0 can match only at the very front, so a result of 0 means
    // that the message starts with this prefix.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { store.selectTrackObservations(1, refs, 3, rng, false, count); })
                  .rfind("Tervalo error: x:", 0),
              0u);
    // A track that no entry holds.
    EXPECT_THROW(store.selectTrackObservations(99, refs, MODE_ALL, rng, false, count),
                 std::out_of_range);
}

TEST(TrackStoreSelect, RandomSubset) {
    odometry::Parameters parameters;
    EKFStateIndex store = filledStore(parameters, 9);
    Refs first, again;
    std::size_t count = 0;
    std::set<std::vector<int>> seen;
    for (unsigned seed = 0; seed < 20; ++seed) {
        // Two generators with the same seed must give the same subset, so the draw may depend on
        // nothing but the generator and the store.
        std::mt19937 rng(seed), same(seed);
        store.selectTrackObservations(1, first, MODE_RANDOM, rng, false, count);
        store.selectTrackObservations(1, again, MODE_RANDOM, same, false, count);
        EXPECT_EQ(first, again);
        // round(0.75 * 9) = 7 entries, always with the newest, ascending.
        ASSERT_EQ(first.size(), 7u);
        EXPECT_EQ(count, 7u);
        EXPECT_EQ(first.front(), (ObservationReference{0, 0}));
        std::vector<int> entries;
        for (const auto &r : first) entries.push_back(r.frameIndex);
        EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
        // A set drops duplicates, so 7 members mean that no entry was drawn twice.
        EXPECT_EQ(std::set<int>(entries.begin(), entries.end()).size(), 7u);
        seen.insert(entries);
    }
    // Twenty seeds have to give more than three different subsets; a fixed choice would pass all
    // the checks above.
    EXPECT_GT(seen.size(), 3u);

    // Mode 2 marks exactly the referenced entries; they are not drawn again.
    std::mt19937 rng(5);
    store.selectTrackObservations(1, first, MODE_RANDOM, rng, false, count);
    store.markObservationsUsed(1, first, MODE_RANDOM);
    int used = 0;
    for (const auto &entry : store.frameEntries()) used += entry.observations.at(1).usedInUpdate;
    EXPECT_EQ(used, 7);
    store.selectTrackObservations(1, again, MODE_RANDOM, rng, false, count);
    // Two candidates left: round(1.5) = 2 draws, and entry 0 replaces the first.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again.front().frameIndex, 0);
}

TEST(TrackStoreSelect, RandomSubsetThatDrawsNothing) {
    odometry::Parameters parameters;
    parameters.odometry.trackObservationSubsetFraction = 0.25;
    EKFStateIndex store = filledStore(parameters, 3);
    // Marks every entry as used and then releases entry 2, which becomes the only candidate for
    // the draw.
    for (auto &entry : store.frameEntries()) entry.observations[1].usedInUpdate = true;
    store.frameEntries()[2].observations[1].usedInUpdate = false;
    std::mt19937 rng(3);
    Refs refs;
    std::size_t count = 0;
    // One candidate, round(0.25) = 0 draws: the newest frame alone.
    EXPECT_EQ(store.selectTrackObservations(1, refs, MODE_RANDOM, rng, false, count),
              EKFStateIndex::LAYOUT_SINGLE);
    EXPECT_EQ(refs, (Refs{{0, 0}}));
    // A fraction above 1 draws every candidate, no more.
    parameters.odometry.trackObservationSubsetFraction = 3.0;
    for (auto &entry : store.frameEntries()) entry.observations[1].usedInUpdate = false;
    store.selectTrackObservations(1, refs, MODE_RANDOM, rng, false, count);
    EXPECT_EQ(refs.size(), 3u);
}

TEST(TrackStoreSelect, StereoLayouts) {
    odometry::Parameters parameters;
    EKFStateIndex store(parameters);
    store.addFrame(1, 0.1, 0.1);
    store.addFrame(2, 0.2, 0.2);
    for (int entry = 0; entry < 3; ++entry) observe(store, entry, 4, true);
    std::mt19937 rng(1);
    Refs refs;
    std::size_t count = 0;

    EXPECT_EQ(store.selectTrackObservations(4, refs, MODE_ALL, rng, true, count),
              EKFStateIndex::LAYOUT_STEREO);
    // All references of the first camera come before those of the second, each group from newest
    // to oldest. The count is in frames, so six references still count as 3.
    EXPECT_EQ(refs, (Refs{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(store.selectTrackObservations(4, refs, MODE_ALL, rng, false, count),
              EKFStateIndex::LAYOUT_SINGLE);
    EXPECT_EQ(refs.size(), 3u);

    // One frame saw the track in one camera only: one reference per frame.
    store.frameEntries()[1].observations[4].cameraIndices[1] = -1;
    EXPECT_EQ(store.selectTrackObservations(4, refs, MODE_ALL, rng, true, count),
              EKFStateIndex::LAYOUT_SINGLE);
    EXPECT_EQ(refs, (Refs{{0, 0}, {1, 0}, {2, 0}}));

    // Separate camera lists: every camera's own observations; count = stereo frames.
    parameters.tracker.monoToStereoTracks = true;
    EXPECT_EQ(store.selectTrackObservations(4, refs, MODE_ALL, rng, true, count),
              EKFStateIndex::LAYOUT_PER_CAMERA);
    // Entry 1 is missing from the second camera's list only. Two frames, 0 and 2, have both
    // cameras, hence the count of 2 for five references.
    EXPECT_EQ(refs, (Refs{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}}));
    EXPECT_EQ(count, 2u);
}

TEST(TrackStoreSelect, GatheredCoordinatesAndDepthPoints) {
    odometry::Parameters parameters;
    EKFStateIndex store(parameters);
    store.addFrame(1, 0.1, 0.1);
    for (int entry = 0; entry < 2; ++entry) {
        FrameObservation &o = observe(store, entry, 4, true);
        o.hasStereoDepth = true;
        o.depthPoint = Eigen::Vector3d(0.1, 0.2, 0.5 + entry);
        o.depthPointCovariance = (entry + 1.0) * Eigen::Matrix3d::Identity();
        o.depthPointJacobian.setConstant(entry + 2.0);
    }
    // Positions in this list fix the positions in every output below: index 1 is entry 1 in the
    // first camera, index 2 is entry 0 in the second, and index 3 is entry 1 in the second.
    const Refs refs{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    std::vector<Eigen::Vector2d> coordinates, velocities;
    Eigen::VectorXd measured;
    std::vector<double> depthRowScales;
    // Entry 1's second camera is a depth image: its rows are its scaled
    // inverse depth; the coordinates stay for the estimators.
    odometry::CameraMeasurement &depthSide = store.frameEntries()[1].observations[4].measurements[1];
    depthSide.inverseDepth = 0.25;
    depthSide.depthRowScale = 2.0;
    store.gatherTrackCoordinates(4, refs, coordinates, velocities, measured, depthRowScales);
    ASSERT_EQ(coordinates.size(), 4u);
    EXPECT_EQ(coordinates[1], Eigen::Vector2d(0.01, -0.02));
    EXPECT_EQ(coordinates[2], Eigen::Vector2d(0.5, 0.0));  // second camera's measurement
    EXPECT_EQ(velocities[3], Eigen::Vector2d(1.0, 1.0));
    // Each reference takes two rows, so reference k fills rows 2k and 2k + 1: rows 4 and 5 belong
    // to index 2, and rows 6 and 7 to the depth image at index 3.
    ASSERT_EQ(measured.size(), 8);
    EXPECT_EQ(measured.segment<2>(4), coordinates[2]);
    // The first row is 2.0 * 0.25, the row scale times the inverse depth, and the second stays
    // zero. Ordinary references have a scale of 0.0, which is how a reader of the scales can tell
    // the two kinds apart.
    EXPECT_EQ(measured.segment<2>(6), Eigen::Vector2d(0.5, 0.0));
    EXPECT_EQ(depthRowScales, (std::vector<double>{0.0, 0.0, 0.0, 2.0}));

    std::vector<odometry::TrailCameraPose> poses(4);
    EXPECT_TRUE(store.copyTrackDepthPoints(4, refs, poses));
    // Second-camera references carry the first camera's depth point too.
    EXPECT_TRUE(poses[3].hasDepth);
    EXPECT_EQ(poses[3].depthPoint, Eigen::Vector3d(0.1, 0.2, 1.5));
    EXPECT_EQ(poses[2].depthPointCovariance, Eigen::Matrix3d::Identity());
    store.frameEntries()[0].observations[4].hasStereoDepth = false;
    // A new vector is needed, because the poses filled above already have hasDepth set and would
    // hide a missing write.
    std::vector<odometry::TrailCameraPose> fresh(4);
    EXPECT_FALSE(store.copyTrackDepthPoints(4, refs, fresh));
    EXPECT_FALSE(fresh[0].hasDepth);
    // The false result means that at least one frame lacks depth. The other poses are still
    // filled, so a caller that goes on has to check hasDepth for each pose.
    EXPECT_TRUE(fresh[1].hasDepth);
    std::vector<odometry::TrailCameraPose> tooFew(3);
    EXPECT_THROW(store.copyTrackDepthPoints(4, refs, tooFew), std::out_of_range);
}

TEST(TrackStoreSelect, MotionScore) {
    odometry::Parameters parameters;
    EKFStateIndex store = filledStore(parameters, 4);
    // Pixels move by (10, 1) per entry: 11 per step.
    EXPECT_FLOAT_EQ(store.trackMotionScore(1, 0.05f, MODE_ALL), 33.0f);
    store.frameEntries()[1].observations[1].usedInUpdate = true;
    // Mode 0 counts the used one only as the anchor; the sum still runs over
    // consecutive observations of the same camera.
    EXPECT_FLOAT_EQ(store.trackMotionScore(1, 0.05f, MODE_UNUSED), 22.0f);
    // Mode 2: the number of observations it would draw, round(0.75 * 3).
    EXPECT_FLOAT_EQ(store.trackMotionScore(1, 0.05f, MODE_RANDOM), 2.0f);
    // Separate camera lists weigh single-camera observations.
    parameters.tracker.monoToStereoTracks = true;
    store.frameEntries()[1].observations[1].usedInUpdate = false;
    store.frameEntries()[2].observations[1].cameraIndices[1] = 1;
    // The weight 0.5 halves the steps that reach entries 1 and 3, which have one camera. The step
    // that reaches entry 2 counts in full, because that entry now has two.
    EXPECT_FLOAT_EQ(store.trackMotionScore(1, 0.5f, MODE_ALL), 5.5f + 11.0f + 5.5f);
    EXPECT_FLOAT_EQ(store.trackMotionScore(7, 0.5f, MODE_ALL), 0.0f);
    const std::string error = test::exceptionText<std::runtime_error>([&] { store.trackMotionScore(1, 0.5f, 5); });
    EXPECT_EQ(error.rfind("Tervalo error: x:", 0), 0u) << error;
}

TEST(TrackStoreSelect, MotionScoresOfManyTracksInOnePass) {
    // Tracks with gaps, used observations, stereo and single-camera
    // observations, camera changes and histories that miss the newest entry;
    // the one-pass scores must be those of the per-track look-ups, bit for bit.
    odometry::Parameters parameters;
    EKFStateIndex store(parameters);
    for (int f = 1; f < 8; ++f) store.addFrame(f, 0.1 * f, 0.0);
    std::mt19937 rng(5);
    std::vector<int> ids;
    // The ids run from -20 to 97 in steps of 3, so negative ids and holes between ids are covered
    // too.
    for (int id = 0; id < 40; ++id) ids.push_back(3 * id - 20);
    for (int entry = 0; entry < 8; ++entry) {
        for (int id : ids) {
            if (rng() % 3 == 0) continue;
            FrameObservation &o = observe(store, entry, id, rng() % 2 == 0);
            o.usedInUpdate = rng() % 3 == 0;
            if (rng() % 5 == 0) o.cameraIndices[0] = 1;
            // Offsets such as 0.37 * 5 have no exact binary form, which makes the exact comparison
            // below sensitive to the order in which the steps are summed.
            o.measurements[0].pixel += Eigen::Vector2d(0.37 * (rng() % 17), -0.11 * (rng() % 13));
        }
    }
    // Ids the store does not hold, and one asked twice.
    std::vector<int> asked = ids;
    asked.insert(asked.end(), {1000, -1000, ids[3]});
    for (bool separate : {false, true}) {
        parameters.tracker.monoToStereoTracks = separate;
        for (int mode : {MODE_UNUSED, MODE_ALL, MODE_RANDOM}) {
            std::vector<float> scores;
            // The result has one score for each position in the request, so unknown and repeated
            // ids keep their places.
            store.trackMotionScores(asked, 0.3f, mode, scores);
            ASSERT_EQ(scores.size(), asked.size());
            int nonZero = 0;
            for (std::size_t k = 0; k < asked.size(); ++k) {
                const float single = store.trackMotionScore(asked[k], 0.3f, mode);
                EXPECT_EQ(scores[k], single) << "track " << asked[k] << " mode " << mode
                                             << " separate " << separate;
                if (single != 0.0f) ++nonZero;
            }
            // Guards against a run in which nearly all scores are zero and both ways agree without
            // having computed anything.
            EXPECT_GT(nonZero, 20) << mode;
        }
    }
}

TEST(TrackStoreSelect, TrackQueries) {
    odometry::Parameters parameters;
    EKFStateIndex store = filledStore(parameters, 4);
    EXPECT_EQ(store.oldestFrameWithTrack(1), 3u);
    // An absent track gives 0, which is also the position of the newest entry, so the result alone
    // does not show whether the track exists.
    EXPECT_EQ(store.oldestFrameWithTrack(2), 0u);

    EXPECT_FLOAT_EQ(store.trackDepth(1), -1.0f);
    store.frameEntries()[0].observations[1].depthPoint = Eigen::Vector3d(0.1, 0.2, 0.25);
    // The third component is an inverse depth: 1 / 0.25 = 4. Without a depth point, or without the
    // track, the result is -1.
    EXPECT_FLOAT_EQ(store.trackDepth(1), 4.0f);
    EXPECT_FLOAT_EQ(store.trackDepth(2), -1.0f);

    // Depth points: entry 0 may miss the track, a later gap ends the search.
    store.frameEntries()[0].observations.erase(1);
    store.frameEntries()[2].observations[1].depthPoint = Eigen::Vector3d(0.1, 0.2, 0.5);
    std::size_t index = 0;
    int camera = -1;
    Eigen::Vector3d point;
    ASSERT_TRUE(store.findTrackDepthPoint(1, index, camera, point, 0, 0));
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(camera, 0);
    // The point is scaled back from inverse depth: 0.1 / 0.5, 0.2 / 0.5 and 1 / 0.5.
    EXPECT_TRUE(point.isApprox(Eigen::Vector3d(0.2, 0.4, 2.0)));
    EXPECT_FALSE(store.findTrackDepthPoint(1, index, camera, point, 0, 2));
    store.frameEntries()[1].observations.erase(1);
    // Entries 0 and 1 both lack the track now, so the depth point still stored in entry 2 is not
    // reached.
    EXPECT_FALSE(store.findTrackDepthPoint(1, index, camera, point, 1, 0));

    std::size_t newest = 0, oldest = 0;
    Eigen::Vector2d a, b;
    ASSERT_TRUE(store.findTrackEndpoints(1, newest, oldest, camera, a, b));
    EXPECT_EQ(newest, 2u);
    EXPECT_EQ(oldest, 3u);
    EXPECT_TRUE(b.isApprox(Eigen::Vector2d(0.03, -0.06)));
    store.frameEntries()[3].observations.erase(1);
    // With a single observation left there is no pair of endpoints, and the call fails instead of
    // returning the same entry twice.
    EXPECT_FALSE(store.findTrackEndpoints(1, newest, oldest, camera, a, b));

    std::array<float, 2> pixel{};
    // Entry 2 is the only one that still holds the track, and it lies too far back for this
    // search. Once entry 1 holds it again, the search succeeds.
    EXPECT_FALSE(store.findObservationInNewestFrames(1, pixel, index, camera));
    observe(store, 1, 1);
    ASSERT_TRUE(store.findObservationInNewestFrames(1, pixel, index, camera));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(pixel, (std::array<float, 2>{110.0f, 51.0f}));
}

TEST(TrackStoreSelect, UnusedObservations) {
    odometry::Parameters parameters;
    EKFStateIndex store = filledStore(parameters, 3);
    observe(store, 2, 3).usedInUpdate = true;
    // Track 1 is unused in every entry, 3 used in entry 2; 4 is absent.
    const struct {
        std::size_t entry;
        int trackId;
        bool expected;
    } cases[] = {{0, 1, true}, {2, 1, true}, {2, 3, false}, {1, 4, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(store.hasUnusedObservation(c.entry, c.trackId), c.expected)
            << c.entry << " " << c.trackId;
    }
    // A track that is absent gives false, as the last case shows, but an entry past the end is an
    // error.
    EXPECT_THROW(store.hasUnusedObservation(3, 1), std::out_of_range);
}

TEST(TrackStoreSelect, TrackTrails) {
    odometry::Parameters parameters;
    EKFStateIndex store = filledStore(parameters, 3);
    observe(store, 1, 8);
    // Starts with a trail of track 99, which no entry holds. The export has to remove it, so that
    // only tracks 1 and 8 remain.
    std::map<int, odometry::TrackTrail> trails{{99, {}}};
    store.exportTrackTrails(trails);
    ASSERT_EQ(trails.size(), 2u);
    EXPECT_TRUE(trails[1].inNewestFrame);
    EXPECT_EQ(trails[1].pixels,
              (std::vector<Eigen::Vector2d>{{100.0, 50.0}, {110.0, 51.0}, {120.0, 52.0}}));
    EXPECT_FALSE(trails[8].inNewestFrame);
    EXPECT_EQ(trails[8].pixels.size(), 1u);
}

// --- Velocities, rolling shutter and pruning.

class TrackStoreVelocity : public ::testing::Test {
protected:
    odometry::Parameters parameters;

    // Entries at times 0.2, 0.1 (and 0.0): track 3 moves by (0.01, -0.02)
    // per 0.1 s in both cameras; readout fractions given per entry.
    EKFStateIndex store(int entries, const std::vector<double> &readout) {
        EKFStateIndex s(parameters);
        for (int f = 1; f < entries; ++f) s.addFrame(f, 0.1 * f, 0.0);
        for (int entry = 0; entry < entries; ++entry) {
            FrameObservation &o = observe(s, entry, 3, true);
            const double time = s.timeAt(entry);
            for (auto &m : o.measurements) {
                // The position is linear in time, so any pair of entries gives the velocity (0.1,
                // -0.2) per second.
                m.measuredCoordinates = Eigen::Vector2d(0.1 * time, -0.2 * time);
                m.coordinates = m.measuredCoordinates;
                // Clears the velocity that observe put in. A velocity that is still exactly zero
                // later shows that the update did not touch it.
                m.coordinateVelocity.setZero();
                m.readoutFraction = readout.at(entry);
            }
        }
        return s;
    }
};

TEST_F(TrackStoreVelocity, VelocitiesOfTheTwoNewestObservations) {
    parameters.odometry.rollingShutterCorrection = false;
    EKFStateIndex s = store(2, {0.5, 0.5});
    odometry::FrameVisualization visualization;
    s.updateTrackVelocities(3, 0.02, &visualization);
    for (int entry = 0; entry < 2; ++entry) {
        for (const auto &m : s.frameEntries()[entry].observations.at(3).measurements) {
            EXPECT_TRUE(m.coordinateVelocity.isApprox(Eigen::Vector2d(0.1, -0.2)));
            EXPECT_EQ(m.coordinates, m.measuredCoordinates);  // no correction
        }
    }
    // One record for the update, although both cameras were processed.
    ASSERT_EQ(visualization.rollingShutter.size(), 1u);
    EXPECT_TRUE(visualization.rollingShutter[0].velocity.isApprox(Eigen::Vector2d(0.1, -0.2)));

    // A third entry: entry 1 takes the central difference.
    EKFStateIndex three = store(3, {0.5, 0.5, 0.5});
    three.frameEntries()[2].observations.at(3).measurements[0].measuredCoordinates =
        Eigen::Vector2d(0.0, 0.1);
    three.updateTrackVelocities(3, 0.0, nullptr);
    const auto &m1 = three.frameEntries()[1].observations.at(3).measurements;
    // Entry 1 uses its neighbours: (0.02, -0.04) at 0.2 s and (0, 0.1) at 0 s differ by (0.02,
    // -0.14), and dividing by 0.2 s gives (0.1, -0.7). Only the first camera was altered, so the
    // second keeps the plain velocity.
    EXPECT_TRUE(m1[0].coordinateVelocity.isApprox(Eigen::Vector2d(0.1, -0.7)));
    EXPECT_TRUE(m1[1].coordinateVelocity.isApprox(Eigen::Vector2d(0.1, -0.2)));
}

TEST_F(TrackStoreVelocity, RollingShutterCorrection) {
    // Entry 0 read at the end of the readout, entry 1 at its start.
    EKFStateIndex s = store(2, {1.0, 0.0});
    const double readout = 0.05;
    s.updateTrackVelocities(3, readout, nullptr);
    // The pixels were taken 0.1 + 0.05 s apart.
    const Eigen::Vector2d v = Eigen::Vector2d(0.01, -0.02) / 0.15;
    const auto &newest = s.frameEntries()[0].observations.at(3).measurements[0];
    EXPECT_TRUE(newest.coordinateVelocity.isApprox(v));
    // Moved to mid-readout: back by half the readout for entry 0, forward for entry 1.
    EXPECT_TRUE(newest.coordinates.isApprox(newest.measuredCoordinates - 0.5 * readout * v));
    const auto &older = s.frameEntries()[1].observations.at(3).measurements[1];
    EXPECT_TRUE(older.coordinates.isApprox(older.measuredCoordinates + 0.5 * readout * v));
}

TEST_F(TrackStoreVelocity, TimesThatDoNotAdvance) {
    {
        // Equal frame times: nothing happens.
        EKFStateIndex s = store(2, {0.5, 0.5});
        s.frameEntries()[1].time = s.timeAt(0);
        s.updateTrackVelocities(3, 0.0, nullptr);
        const auto &m = s.frameEntries()[0].observations.at(3).measurements[0];
        EXPECT_TRUE(m.coordinateVelocity.isZero(0.0));
    }
    {
        // The readout turns the interval negative: the update stops silently.
        EKFStateIndex s = store(2, {0.0, 1.0});
        // The interval is 0.1 + (0 - 1) * 0.5 = -0.4 s. With a readout of 0.1, as in the next
        // block, it comes to zero, where a plain division would give infinities.
        s.updateTrackVelocities(3, 0.5, nullptr);
        const auto &m = s.frameEntries()[0].observations.at(3).measurements[0];
        EXPECT_TRUE(m.coordinateVelocity.isZero(0.0));
        EXPECT_EQ(m.coordinates, m.measuredCoordinates);
    }
    {
        // Exactly zero after the readout shift: no infinite velocities.
        EKFStateIndex s = store(2, {0.0, 1.0});
        s.updateTrackVelocities(3, 0.1, nullptr);
        const auto &m = s.frameEntries()[0].observations.at(3).measurements[0];
        EXPECT_TRUE(m.coordinateVelocity.allFinite());
        EXPECT_TRUE(m.coordinates.allFinite());
    }
}

TEST_F(TrackStoreVelocity, Pruning) {
    parameters.odometry.ekfPointCount = 2;
    EKFStateIndex s(parameters);
    for (int f = 1; f < 5; ++f) s.addFrame(f, 0.1 * f, 0.0);
    // Track 1 everywhere, track 2 lost in the newest frame, track 3 only in
    // entry 3; entry 2 holds track 1 only.
    for (int entry = 0; entry < 5; ++entry) observe(s, entry, 1);
    for (int entry : {1, 3, 4}) observe(s, entry, 2);
    observe(s, 3, 3);
    s.allocatePointSlot(1);
    s.allocatePointSlot(2);

    // Each scenario works on its own copy, because pruning changes the store for good.
    EKFStateIndex copy = s;
    copy.pruneTracks(true);
    // Track 2 is missing from the newest frame, so its slot becomes free while track 1 keeps slot
    // 0.
    EXPECT_EQ(copy.getPointSlotTracks(), (std::vector<int>{1, -1}));
    for (const auto &entry : copy.frameEntries()) {
        EXPECT_EQ(entry.observations.size(), 1u);
        EXPECT_TRUE(entry.observations.contains(1));
    }

    // An entry left empty cuts all older history.
    EKFStateIndex cut = s;
    cut.frameEntries()[2].observations.erase(1);
    cut.pruneTracks(true);
    EXPECT_EQ(cut.frameEntries()[1].observations.size(), 1u);
    // Track 1 is in the newest frame and was in entries 3 and 4 as well, but the empty entry 2
    // breaks the history, so everything behind it goes.
    EXPECT_TRUE(cut.frameEntries()[3].observations.empty());
    EXPECT_TRUE(cut.frameEntries()[4].observations.empty());

    EKFStateIndex all = s;
    // With false, no track counts as continued: the point slots and all older entries are emptied,
    // and only the observations of the newest frame stay.
    all.pruneTracks(false);
    EXPECT_EQ(all.getPointSlotTracks(), (std::vector<int>{-1, -1}));
    EXPECT_EQ(all.frameEntries()[0].observations.size(), 1u);
    for (std::size_t entry = 1; entry < 5; ++entry) {
        EXPECT_TRUE(all.frameEntries()[entry].observations.empty());
    }

    // Keeping lost tracks: only the point slots change.
    parameters.tracker.allowMissingCameraFrames = true;
    EKFStateIndex kept = s;
    kept.pruneTracks(true);
    EXPECT_EQ(kept.getPointSlotTracks(), (std::vector<int>{1, -1}));
    EXPECT_EQ(kept.frameEntries()[3].observations.size(), 3u);
}

TEST_F(TrackStoreVelocity, PruningKeepsExactlyTheNewestIds) {
    // Ids around the edges of 64-bit words and beyond the newest's range;
    // the second set spreads too far for a bitmap.
    const std::vector<std::vector<int>> newestSets{{-5, 0, 63, 64, 127, 130},
                                                   {-7, 2, 1 << 23, (1 << 23) + 1}};
    for (const std::vector<int> &newest : newestSets) {
        EKFStateIndex s(parameters);
        for (int f = 1; f < 4; ++f) s.addFrame(f, 0.1 * f, 0.0);
        std::set<int> older(newest.begin(), newest.end());
        // Adds both neighbours of every id, so a lookup that is off by one would keep an extra
        // track. The two far ids on the next line lie outside the range of the newest ones.
        for (int id : newest) older.insert({id - 1, id + 1});
        older.insert({-1000, 1 << 24});
        for (int id : newest) observe(s, 0, id);
        for (int entry = 1; entry < 4; ++entry) {
            for (int id : older) observe(s, entry, id);
        }
        s.pruneTracks(true);
        const std::set<int> expected(newest.begin(), newest.end());
        for (int entry = 1; entry < 4; ++entry) {
            std::set<int> kept;
            for (const auto &[id, observation] : s.frameEntries()[entry].observations) {
                kept.insert(id);
            }
            EXPECT_EQ(kept, expected) << "entry " << entry;
        }
    }
}

TEST_F(TrackStoreVelocity, RemoveCameraObservations) {
    EKFStateIndex s(parameters);
    s.addFrame(1, 0.1, 0.0);
    FrameObservation &stereo = observe(s, 0, 1, true);
    stereo.hasStereoDepth = true;
    FrameObservation &right = observe(s, 1, 2);
    // Track 2 is now seen by camera 1 alone, held in the first place of the pair, so the removal
    // has to look at the stored index and not at the place.
    right.cameraIndices = {1, -1};
    observe(s, 1, 3);
    s.removeCameraObservations(1);
    const auto &kept = s.frameEntries()[0].observations.at(1);
    // Track 1 survives with its first camera. Its stereo depth is withdrawn along with the second
    // camera, while track 2 has no camera left and disappears entirely.
    EXPECT_EQ(kept.cameraIndices, (std::array<int, 2>{0, -1}));
    EXPECT_FALSE(kept.hasStereoDepth);
    EXPECT_FALSE(s.frameEntries()[1].observations.contains(2));
    EXPECT_TRUE(s.frameEntries()[1].observations.contains(3));
}

} // namespace
