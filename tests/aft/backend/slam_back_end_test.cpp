/*
 * Runs the back end handle against a scripted back end and checks what each update carries and how
 * each response changes the VIO map. The fixture owns the VIO map, the samples and the handle.
 * send() passes them through the handle to the fake, which logs a copy of the update and then
 * writes a response with log->respond or, if that is empty, the default answer. fetch() applies
 * that response to the same VIO map, so a test sends first, then fetches, then reads f.vio, the
 * handle and the log. Fixture and fake share the log because the handle takes ownership of the
 * fake.
 */
#include <algorithm>
#include <chrono>
#include <thread>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "aft/backend/slam_back_end.hpp"
#include "config/parameters.hpp"
#include "tests/aft/backend/back_end_maps.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/slice_transfer.hpp"
#include "tracker/frame/frame_set.hpp"

namespace {

using slam::Map;
using slam::VariableId;
using slam::VioConstraint;

using test::addKeyFrame;

VariableId kf(int id) { return test::keyFrameVariable(id); }
util::SE3 poseAt(double x) { return test::poseAtX(x); }

// Sorted ids, so comparisons do not depend on the map's iteration order. A kind other than key
// frame or map point falls through to the cameras.
std::set<int> ids(const Map &map, int kind) {
    std::set<int> out;
    if (kind == VariableId::KEY_FRAME) {
        for (const auto &entry : map.keyFrames()) out.insert(entry.first);
    } else if (kind == VariableId::MAP_POINT) {
        for (const auto &entry : map.mapPoints()) out.insert(entry.first);
    } else {
        for (const auto &entry : map.cameras()) out.insert(entry.first);
    }
    return out;
}

// Keeps the map's order and any duplicates, so equality with a one-element vector also proves that
// no second constraint is attached.
std::vector<int> constraintKinds(const Map &map, int keyFrameId) {
    std::vector<int> kinds;
    for (const VioConstraint &c : map.vioConstraints(keyFrameId)) kinds.push_back(c.kind);
    return kinds;
}

// A variable of another kind fails the test but its id is still collected, as EXPECT_EQ does not
// stop the loop. The result is ascending whatever the hash order, which moveEverything relies on.
std::set<int> keyFrameIds(const absl::flat_hash_set<VariableId> &variables) {
    std::set<int> out;
    for (const VariableId &v : variables) {
        EXPECT_EQ(v.kind, VariableId::KEY_FRAME);
        out.insert(v.id);
    }
    return out;
}

// What the back end saw of one update.
struct Seen {
    // The ids and the map are copies, so a test can inspect them after process() has returned. The
    // frame set is the same object as in the message, which lets a test compare pointers.
    std::set<int> keyFrames, mapPoints, cameras, shared;
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::unique_ptr<Map> map;
};

using Respond = std::function<void(const aft::VioToSlamMessage &, aft::SlamToVioResponse &)>;

// Outlives the fake through shared ownership. Tests replace respond between two sends to script
// the next answer; an empty one means moveEverything.
struct SlamBackEndBackEndLog {
    std::vector<Seen> updates;
    Respond respond;
};

// Default answer: every key frame of the update moved by +100 in x, states
// set to -1, the offered key frames shared (ascending).
void moveEverything(const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
    // Starting from a fresh record clears any map, prior, transform or reset flag the caller
    // passed in.
    response = aft::SlamToVioResponse();
    response.map = Map::create();
    for (const auto &[id, keyFrame] : message.map->keyFrames()) {
        // No map points and no predecessor (-1): only the pose and the inertial state matter in
        // this answer.
        addKeyFrame(*response.map, id, {}, -1);
        // A key frame sent at x = 2 comes back at x = 102, so a test can tell an applied response
        // from an ignored one.
        response.map->keyFrame(id, false).pose = poseAt(keyFrame.pose.translation().x() + 100.0);
        response.map->keyFrameImuState(id).velocityAndBiases.setConstant(-1.0);
    }
    for (const int id : keyFrameIds(message.sharedVariables)) response.sharedVariables.push_back(kf(id));
}

// Stands in for the real back end. It records the update before answering, so the log also counts
// updates whose response reports a failure.
class SlamBackEndFakeBackEnd : public aft::SyncSlam {
public:
    explicit SlamBackEndFakeBackEnd(std::shared_ptr<SlamBackEndBackEndLog> log) : log(std::move(log)) {}
    void process(aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) override {
        Seen seen;
        seen.keyFrames = ids(*message.map, VariableId::KEY_FRAME);
        seen.mapPoints = ids(*message.map, VariableId::MAP_POINT);
        seen.cameras = ids(*message.map, VariableId::CAMERA);
        seen.shared = keyFrameIds(message.sharedVariables);
        seen.frameSet = message.frameSet;
        seen.map = Map::create();
        // The slice is filled from the whole message map and then copied into a map of its own,
        // which keeps the constraints available for constraintKinds() later.
        slam::MapSlice all;
        all.assign(*message.map, nullptr);
        slam::copySliceToMap(all, *message.map, *seen.map);
        log->updates.push_back(std::move(seen));
        (log->respond ? log->respond : moveEverything)(message, response);
    }

private:
    std::shared_ptr<SlamBackEndBackEndLog> log;
};

// The handle is declared after the log and the VIO map, so it is destroyed before them.
struct SlamBackEndFixture {
    odometry::Parameters parameters;
    std::shared_ptr<SlamBackEndBackEndLog> log = std::make_shared<SlamBackEndBackEndLog>();
    std::unique_ptr<Map> vio = Map::create();
    std::unique_ptr<aft::SlamBackEnd> handle;
    std::shared_ptr<tracker::FrameSet> frameSet = std::make_shared<tracker::FrameSet>();
    aft::SlamBackEnd::AbsolutePoseSamples samples;

    // Inline channel and no warm-up unless a test asks for them.
    explicit SlamBackEndFixture(std::function<void(odometry::Parameters &)> configure = {}) {
        parameters.slam.asyncSlam = false;
        parameters.slam.slamStartKeyFrames = 0;
        // Runs after the defaults above, so a test can override them, and before the handle is
        // created, because the handle is built from these parameters.
        if (configure) configure(parameters);
        vio->addCamera(0);
        vio->addCamera(1);
        handle = aft::createSlamBackEnd(parameters, std::make_unique<SlamBackEndFakeBackEnd>(log));
    }
    // The samples are handed over as a mutable member: the tests expect a send to empty it.
    bool send() { return handle->sendUpdates(*vio, frameSet, samples); }
    bool fetch(bool blocking, bool &reset) { return handle->fetchResponses(*vio, blocking, reset); }
    bool fetch(bool blocking) {
        // Starts as true so that the check below also proves that the handle writes the flag, even
        // when there is nothing to apply.
        bool reset = true;
        const bool applied = fetch(blocking, reset);
        EXPECT_FALSE(reset);
        return applied;
    }
};

// With a start count of 2, the sends at key frames 1 and 2 are only counted, and the one at key
// frame 3 is the first to reach the fake.
TEST(AftBackEndHandle, WarmUpThenUpdatesFromTheLastSentKeyFrame) {
    SlamBackEndFixture f([](odometry::Parameters &p) {
        p.slam.slamStartKeyFrames = 2;
        // Waiting for a response: a fetch that asked the inline channel
        // before anything was sent would fail its check.
        p.slam.asyncSlamResults = false;
    });
    bool reset = true;
    EXPECT_FALSE(f.fetch(true, reset));
    EXPECT_FALSE(reset);
    // No key frame yet: nothing counted, nothing sent.
    EXPECT_FALSE(f.send());
    addKeyFrame(*f.vio, 1, {10, 11});
    EXPECT_FALSE(f.send());
    addKeyFrame(*f.vio, 2, {11, 20, 21}, 1);
    EXPECT_FALSE(f.send());
    EXPECT_TRUE(f.log->updates.empty());
    // Point 20 is also seen by key frame 2, whose other points 11 and 21 must stay behind. That
    // separates "points of the new key frame" from "points of every key frame sent".
    addKeyFrame(*f.vio, 3, {20, 30, 31}, 2);
    EXPECT_TRUE(f.send());
    ASSERT_EQ(f.log->updates.size(), 1u);
    {
        const Seen &u = f.log->updates[0];
        // Key frame 2 was the last "sent" during warm-up, so it goes again;
        // key frame 1 never reaches the back end.
        EXPECT_EQ(u.keyFrames, (std::set<int>{2, 3}));
        // Only the new key frame's map points.
        EXPECT_EQ(u.mapPoints, (std::set<int>{20, 30, 31}));
        EXPECT_EQ(u.cameras, (std::set<int>{0, 1}));
        EXPECT_EQ(u.shared, std::set<int>{3});
        // Pointer equality: the frame set is passed on, not duplicated.
        EXPECT_EQ(u.frameSet, f.frameSet);
        // The first update anchors the back end's oldest key frame.
        EXPECT_EQ(constraintKinds(*u.map, 2), std::vector<int>{VioConstraint::KIND_VIO_PRIOR});
    }
    EXPECT_TRUE(f.fetch(true));
    // Without a new key frame the update repeats the last one.
    EXPECT_TRUE(f.send());
    ASSERT_EQ(f.log->updates.size(), 2u);
    // Key frame 3 goes again as the last one sent. Its points have already travelled, and the
    // anchoring prior belongs to the first update alone, so both are absent.
    EXPECT_EQ(f.log->updates[1].keyFrames, std::set<int>{3});
    EXPECT_TRUE(f.log->updates[1].mapPoints.empty());
    EXPECT_TRUE(constraintKinds(*f.log->updates[1].map, 3).empty());
}

// The prior is expected only with inertial states and no learnt start; each of the other two cases
// breaks one of these conditions.
TEST(AftBackEndHandle, FirstUpdateGivesThePriorOnlyToAZeroStartedInertialState) {
    // The prior's mean is zero: right for the window's first states, wrong
    // for states it learnt before the back end joined.
    const struct {
        const char *name;
        bool inertial;
        bool learntStart;
        bool prior;
    } cases[] = {{"zero start", true, false, true},
                 {"visual only", false, false, false},
                 {"learnt start", true, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SlamBackEndFixture f;
        // Replaces the fixture's handle, which has sent nothing yet, with one that is told whether
        // the states were learnt. Both fakes write to the same log.
        f.handle = aft::createSlamBackEnd(f.parameters, std::make_unique<SlamBackEndFakeBackEnd>(f.log), c.learntStart);
        addKeyFrame(*f.vio, 1, {10}, -1, c.inertial);
        addKeyFrame(*f.vio, 2, {10}, 1, c.inertial);
        EXPECT_TRUE(f.send());
        ASSERT_EQ(f.log->updates.size(), 1u);
        // Key frame 1 is the oldest in the update and the only candidate for the prior; key frame
        // 2 must stay without one in all cases.
        const std::vector<int> expected = c.prior ? std::vector<int>{VioConstraint::KIND_VIO_PRIOR} : std::vector<int>{};
        EXPECT_EQ(constraintKinds(*f.log->updates[0].map, 1), expected);
        EXPECT_TRUE(constraintKinds(*f.log->updates[0].map, 2).empty());
    }
}

// Samples are keyed by key frame id and arrive as an absolute pose constraint on that key frame.
TEST(AftBackEndHandle, AbsolutePoseSamplesTravelWithTheirKeyFrames) {
    SlamBackEndFixture f;
    addKeyFrame(*f.vio, 1, {10});
    addKeyFrame(*f.vio, 2, {10}, 1);
    slam::AbsolutePoseSample sample;
    sample.time = 1.5;
    sample.position = Eigen::Vector3d(4.0, 5.0, 6.0);
    f.samples[2] = sample;
    // There is no key frame 7. Its sample must still leave the container, or unmatched samples
    // would pile up over later sends.
    f.samples[7] = sample;
    EXPECT_TRUE(f.send());
    EXPECT_TRUE(f.samples.empty());
    // at() throws if no update arrived, which fails the test instead of reading past the end.
    const Map &sent = *f.log->updates.at(0).map;
    const VioConstraint *carried = sent.findVioConstraint(2, VioConstraint::KIND_ABSOLUTE_POSE);
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->sample.position, sample.position);
    EXPECT_EQ(sent.findVioConstraint(1, VioConstraint::KIND_ABSOLUTE_POSE), nullptr);
}

TEST(AftBackEndHandle, PriorModeOffersOlderSharedKeyFramesWithEnoughCommonMapPoints) {
    // Key frame 4 sees map points 100..119; 1 shares 11 of them, 2 shares 10
    // (not more than the threshold), 3 shares 12.
    using test::idRange;
    struct Case {
        int trail;
        std::set<int> offered;
    };
    // The overlaps are the same in both cases, so only the trail length differs: 20 leaves room
    // for key frames 4, 3 and 1, while 11 cuts the offer to two and drops the oldest.
    for (const Case &c : {Case{20, {4, 3, 1}}, Case{11, {4, 3}}}) {
        SlamBackEndFixture f([&](odometry::Parameters &p) {
            p.slam.aftFullMarginalization = true;
            p.odometry.cameraTrailLength = c.trail;
        });
        addKeyFrame(*f.vio, 1, idRange(100, 11));
        // Each key frame is sent on its own, so key frames 1 to 3 have already gone over when the
        // fourth update, updates[3], makes its offer.
        f.send();
        addKeyFrame(*f.vio, 2, idRange(100, 10), 1);
        f.send();
        addKeyFrame(*f.vio, 3, idRange(100, 12), 2);
        f.send();
        addKeyFrame(*f.vio, 4, idRange(100, 20), 3);
        f.send();
        ASSERT_EQ(f.log->updates.size(), 4u);
        EXPECT_EQ(f.log->updates[3].shared, c.offered) << c.trail;
    }
}

TEST(AftBackEndHandle, ResponseOverwritesPosesAndStatesOfSharedKeyFrames) {
    SlamBackEndFixture f;
    addKeyFrame(*f.vio, 1, {10});
    addKeyFrame(*f.vio, 2, {10}, 1);
    f.log->respond = [](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
        moveEverything(message, response);
        // The default answer shares only what the update offered. Naming both key frames here
        // makes the response overwrite both.
        response.sharedVariables = {kf(1), kf(2)};
        response.hasTransform = true;
        response.transform = poseAt(1000.0);
    };
    EXPECT_EQ(f.vio->alignmentState(), 0);
    EXPECT_TRUE(f.send());
    EXPECT_TRUE(f.fetch(false));
    // The alignment state goes from 0 to 1 once a response with a transform has been applied.
    EXPECT_EQ(f.vio->alignmentState(), 1);
    // Moved by the transform (x + 1000) and then overwritten by the response.
    EXPECT_DOUBLE_EQ(f.vio->keyFrame(2, false).pose.translation().x(), 102.0);
    EXPECT_DOUBLE_EQ(f.vio->keyFrame(1, false).pose.translation().x(), 101.0);
    // The response holds no map points, so point 10 keeps the effect of the transform alone: 10 +
    // 1000.
    EXPECT_DOUBLE_EQ(f.vio->mapPoint(10).position.x(), 1010.0);
    EXPECT_EQ(f.vio->keyFrameImuState(2).velocityAndBiases(0), -1.0);
    EXPECT_EQ(f.handle->updatedKeyFrames(), (std::vector<VariableId>{kf(1), kf(2)}));
    EXPECT_EQ(keyFrameIds(f.handle->sharedVariables()), (std::set<int>{1, 2}));
    // Consumed once.
    EXPECT_FALSE(f.fetch(false));

    // A prior-only response installs the prior over its shared list.
    f.log->respond = [](const aft::VioToSlamMessage &, aft::SlamToVioResponse &response) {
        response = aft::SlamToVioResponse();
        response.hasPrior = true;
        response.prior.form = slam::DensePrior::RESIDUAL_FORM;
        // 15 columns fit the single shared key frame: 6 for its pose and 9 for velocity and
        // biases.
        response.prior.matrix = Eigen::MatrixXd::Identity(15, 15);
        response.prior.vector = Eigen::VectorXd::Zero(15);
        response.sharedVariables = {kf(2)};
    };
    EXPECT_TRUE(f.send());
    EXPECT_TRUE(f.fetch(false));
    ASSERT_TRUE(f.vio->hasMarginalizationPrior());
    EXPECT_EQ(f.vio->marginalizationPriorVariables(), std::vector<VariableId>{kf(2)});
    // This response has no map, so the list is emptied rather than left at key frames 1 and 2.
    EXPECT_TRUE(f.handle->updatedKeyFrames().empty());
}

TEST(AftBackEndHandle, UnusableResponsesApplyNothing) {
    SlamBackEndFixture f;
    addKeyFrame(*f.vio, 1, {10});
    addKeyFrame(*f.vio, 2, {10}, 1);
    f.send();
    // One good round first, so that the lists and the pose compared below hold values from an
    // applied response.
    ASSERT_TRUE(f.fetch(false));
    const std::vector<VariableId> updatedBefore = f.handle->updatedKeyFrames();
    const std::set<int> sharedBefore = keyFrameIds(f.handle->sharedVariables());
    const double before = f.vio->keyFrame(2, false).pose.translation().x();

    // The back end failed.
    f.log->respond = [](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
        moveEverything(message, response);
        // Set after a complete default answer: the map and shared list are usable, and the flag
        // alone must keep them out.
        response.reset = true;
    };
    f.send();
    bool reset = false;
    EXPECT_FALSE(f.fetch(false, reset));
    EXPECT_TRUE(reset);
    EXPECT_EQ(f.vio->keyFrame(2, false).pose.translation().x(), before);

    // A shared key frame that this side has culled meanwhile.
    f.log->respond = [](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
        moveEverything(message, response);
        // Key frame 2 exists here, yet it must not move either: one unknown shared key frame
        // discards the whole response. The fetch still returns true, and both lists keep their
        // earlier content.
        response.sharedVariables = {kf(2), kf(99)};
    };
    f.send();
    EXPECT_TRUE(f.fetch(false));
    EXPECT_EQ(f.vio->keyFrame(2, false).pose.translation().x(), before);
    EXPECT_EQ(f.handle->updatedKeyFrames(), updatedBefore);
    EXPECT_EQ(keyFrameIds(f.handle->sharedVariables()), sharedBefore);

    // Neither a prior nor a map.
    f.log->respond = [](const aft::VioToSlamMessage &, aft::SlamToVioResponse &response) {
        response = aft::SlamToVioResponse();
        response.sharedVariables = {kf(2)};
    };
    f.send();
    // The send goes through; the error surfaces when the response is fetched.
    EXPECT_THROW(f.fetch(false), std::runtime_error);

    // A response key frame that this side does not hold.
    f.log->respond = [](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
        moveEverything(message, response);
        // The shared list stays valid this time, so the exception comes from the extra key frame
        // 50 in the response map.
        addKeyFrame(*response.map, 50, {});
    };
    f.send();
    EXPECT_THROW(f.fetch(false), std::out_of_range);
}

// Runs with the inline and the threaded channel, since the flag must mean the same for both.
TEST(AftBackEndHandle, NonBlockingFlagDecidesWhetherFetchWaits) {
    for (const bool async : {false, true}) {
        // Polled: every fetch asks, whatever `blocking` says.
        SlamBackEndFixture polled([&](odometry::Parameters &p) { p.slam.asyncSlam = async; });
        addKeyFrame(*polled.vio, 1, {10});
        // With a worker thread the response may not be ready at the first fetch, hence the retry
        // below.
        polled.send();
        while (!polled.fetch(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        // Waited for: only blocking fetches ask, and they wait.
        SlamBackEndFixture waited([&](odometry::Parameters &p) {
            p.slam.asyncSlam = async;
            p.slam.asyncSlamResults = false;
        });
        addKeyFrame(*waited.vio, 1, {10});
        waited.send();
        // In the inline case the response already exists after send(), so a false result shows
        // that the fetch did not ask at all.
        EXPECT_FALSE(waited.fetch(false)) << async;
        EXPECT_TRUE(waited.fetch(true)) << async;
        EXPECT_DOUBLE_EQ(waited.vio->keyFrame(1, false).pose.translation().x(), 101.0);
    }
}

TEST(AftBackEndHandle, SharedMapModeAddsMissingKeyFramesAndReplacesTheirConstraints) {
    SlamBackEndFixture f([](odometry::Parameters &p) { p.slam.aftFixSharedKeyFrames = true; });
    addKeyFrame(*f.vio, 3, {20});
    addKeyFrame(*f.vio, 4, {20}, 3);
    // A constraint of a different kind from the one in the response, so that replacing and adding
    // give different results.
    f.vio->addVioConstraint(3).setMark(VioConstraint::KIND_IMU_PRIOR);
    f.log->respond = [](const aft::VioToSlamMessage &, aft::SlamToVioResponse &response) {
        response = aft::SlamToVioResponse();
        response.map = Map::create();
        // An old key frame of the back end, seeing a point this side has and
        // one it does not.
        addKeyFrame(*response.map, 1, {20, 999});
        addKeyFrame(*response.map, 3, {20}, 1);
        response.map->keyFrame(3, false).pose = poseAt(33.0);
        response.map->keyFrameImuState(3).velocityAndBiases.setConstant(-3.0);
        response.map->addVioConstraint(3).setMark(VioConstraint::KIND_POSE_PRIOR);
        // Key frame 4 is shared but not in the response map, while 1 and 3 are in the map but not
        // listed. The checks below can therefore tell the two sources apart.
        response.sharedVariables = {kf(4)};
    };
    f.send();
    EXPECT_TRUE(f.fetch(false));
    const slam::KeyFrame *added = f.vio->findKeyFrame(1, false);
    ASSERT_NE(added, nullptr);
    // Key frame 1 joins without a predecessor, and point 999 is dropped because this side does not
    // hold it.
    EXPECT_EQ(added->previous, nullptr);
    EXPECT_EQ(f.vio->keyFrameMapPointIds(1), std::vector<int>{20});
    EXPECT_FALSE(f.vio->hasMapPoint(999));
    EXPECT_DOUBLE_EQ(f.vio->keyFrame(3, false).pose.translation().x(), 33.0);
    EXPECT_EQ(f.vio->keyFrameImuState(3).velocityAndBiases(0), -3.0);
    EXPECT_EQ(constraintKinds(*f.vio, 3), std::vector<int>{VioConstraint::KIND_POSE_PRIOR});
    EXPECT_EQ(f.handle->updatedKeyFrames(), (std::vector<VariableId>{kf(1), kf(3)}));
    // The shared set joins the response's map (1 and 3) with its list (4), whereas the updated
    // list above comes from the map alone.
    EXPECT_EQ(keyFrameIds(f.handle->sharedVariables()), (std::set<int>{1, 3, 4}));
}

} // namespace

namespace {

TEST(AftBackEndHandle, AfterTheBackEndFailsUpdatesAreDroppedWithTheirSamples) {
    SlamBackEndFixture f([](odometry::Parameters &p) {
        // A worker thread answers, and blocking fetches keep the test in step with it.
        p.slam.asyncSlam = true;
        p.slam.asyncSlamResults = false;
    });
    f.log->respond = [](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
        moveEverything(message, response);
        response.reset = true;
    };
    addKeyFrame(*f.vio, 1, {10});
    EXPECT_TRUE(f.send());
    bool reset = false;
    EXPECT_FALSE(f.fetch(true, reset));
    EXPECT_TRUE(reset);
    // The worker has stopped: waiting returns at once, updates go nowhere.
    EXPECT_FALSE(f.fetch(true, reset));
    // The failure is reported once; the next fetch clears the flag again.
    EXPECT_FALSE(reset);
    addKeyFrame(*f.vio, 2, {10}, 1);
    f.samples[2] = slam::AbsolutePoseSample();
    // True here does not mean delivery: the update is discarded, and the samples are emptied all
    // the same so that they cannot accumulate.
    EXPECT_TRUE(f.send());
    EXPECT_TRUE(f.samples.empty());
    // Destroyed before the log is read, so the count is final. It stays at 1, the update that met
    // the failure.
    f.handle.reset();
    EXPECT_EQ(f.log->updates.size(), 1u);
}

} // namespace
