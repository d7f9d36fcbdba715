/*
 * Keeps public versions of the map's key frames and hands them out as output snapshots.
 * addKeyFrame adds them, updateFromMap drops or refreshes those that changed in the map, and
 * triggerCallback delivers clones to the internal consumer and the output processor, then clears
 * the change sets, so an output reports the changes since the previous one. A completion then
 * drops the images of the key frames new in that output. It may run on another thread, so it works
 * under the shared mutex.
 */
#include "api/mapping/mapper_impl.hpp"

#include <Eigen/Dense>
#include <functional>
#include <optional>
#include <utility>

#include "api/mapper_output_task.hpp"
#include "api/mapping/frame_set_wrapper.hpp"
#include "api/mapping/mapper_factory.hpp"
#include "api/mapping/mesh_wrapper.hpp"
#include "api/output_processor.hpp"
#include "slam/frame_set_images.hpp"
#include "slam/map/map.hpp"
#include "tracker/frame/frame_set.hpp"

namespace slam {
namespace {

// Exact comparison: a NaN counts as a change.
bool samePose(const util::SE3 &a, const util::SE3 &b) {
    // The quaternions q and -q describe the same rotation but count as different here, which only
    // leads to an extra refresh.
    const Eigen::Vector3d &ta = a.translation();
    const Eigen::Vector3d &tb = b.translation();
    const Eigen::Quaterniond &qa = a.rotation();
    const Eigen::Quaterniond &qb = b.rotation();
    return ta.x() == tb.x() && ta.y() == tb.y() && ta.z() == tb.z() && qa.x() == qb.x() &&
           qa.y() == qb.y() && qa.z() == qb.z() && qa.w() == qb.w();
}

void releaseImages(tervalo::mapping::FrameSet &frameSet) {
    for (auto *frame : {&frameSet.primaryFrame, &frameSet.secondaryFrame, &frameSet.rgbFrame,
                        &frameSet.depthFrame}) {
        // Drops only this frame's reference; clones already handed out keep their bitmap alive.
        if (*frame) (*frame)->image.reset();
    }
}

} // namespace

MapperImpl::MapperImpl(api::OutputProcessor *outputProcessor, const Consumer &internalConsumer,
                       const tracker::FrameSet &firstFrameSet)
    : outputProcessor(outputProcessor), internalConsumer(internalConsumer),
      alignerCache(std::make_shared<AlignerCache>()),
      undistorterCache(std::make_shared<UndistorterCache>()), shared(std::make_shared<Shared>()) {
    std::vector<const tracker::Frame *> frames;
    firstFrameSet.getVioFrames(frames);
    cameraToPrimary.emplace_back();
    for (std::size_t i = 1; i < frames.size(); ++i) {
        TrackingFrames scratch;
        const std::optional<util::SE3> known =
            frames[i] ? cameraToFirstTrackingFrame(firstFrameSet, *frames[i], scratch) : std::nullopt;
        // A transform that is not known still takes a slot, so that entry i keeps matching
        // tracking frame i.
        cameraToPrimary.push_back(known.value_or(util::SE3()));
    }
}

MapperImpl::~MapperImpl() = default;

void MapperImpl::addKeyFrame(const Map &map, const KeyFrame &keyFrame,
                             const std::shared_ptr<tracker::FrameSet> &frameSet) {
    // Only the two velocities are taken from the record; without a record the motion keeps its
    // defaults.
    KeyFrameMotion motion;
    if (map.hasKeyFrameMotion(keyFrame.id)) {
        const KeyFrameMotion &recorded = map.keyFrameMotion(keyFrame.id);
        motion.angularVelocity = recorded.angularVelocity;
        motion.linearVelocity = recorded.linearVelocity;
    }
    std::shared_ptr<tervalo::mapping::KeyFrame> built = buildKeyFrame(keyFrame, *frameSet, motion, map);
    keyFrames[keyFrame.id] = built;
    updateKeyFrame(map, keyFrame, *built);
    // keyFramePoses must hold the same ids as keyFrames, because updateFromMap walks both in step.
    keyFramePoses.emplace(keyFrame.id, keyFrame.pose);
    newKeyFrames.insert(keyFrame.id);
    updatedKeyFrames.insert(keyFrame.id);
}

void MapperImpl::updateFromMap(const Map &map) {
    // One pass over three containers in ascending id order: a walks the public key frames, p their
    // last seen poses, m the map. With public ids 1, 2, 4 and map ids 1, 4, 5, frame 2 is dropped
    // because m already stands at 4, frame 4 then matches, and 5 is not looked at since the walk
    // ends with a.
    auto mapRange = map.keyFrames();
    auto m = mapRange.begin();
    auto p = keyFramePoses.begin();
    for (auto a = keyFrames.begin(); a != keyFrames.end();) {
        while (m != mapRange.end() && m->first < a->first) ++m;
        if (m == mapRange.end() || m->first != a->first) {
            // A dropped id is reported as updated too; a consumer can tell it by its absence from
            // the output's map.
            updatedKeyFrames.insert(a->first);
            p = keyFramePoses.erase(p);
            a = keyFrames.erase(a);
            continue;
        }
        if (!samePose(p->second, m->second.pose)) {
            updatedKeyFrames.insert(a->first);
            p->second = m->second.pose;
            updateKeyFrame(map, m->second, *a->second);
        }
        ++a;
        ++p;
        ++m;
    }
    for (auto it = mapPoints.begin(); it != mapPoints.end();) {
        if (map.hasMapPoint(static_cast<int>(it->first))) {
            ++it;
            continue;
        }
        updatedMapPoints.insert(it->first);
        it = mapPoints.erase(it);
    }
}

void MapperImpl::setMesh(std::shared_ptr<reconstruction::Mesh> newMesh) {
    // Null keeps the previous mesh, and the same mesh object keeps its wrapper, so successive
    // outputs share one.
    if (!newMesh) return;
    if (mesh && mesh->wrapped() == newMesh.get()) return;
    mesh = std::make_shared<MeshWrapper>(std::move(newMesh));
}

void MapperImpl::triggerCallback(bool final) {
    auto output = std::make_shared<tervalo::mapping::MapperOutput>();
    output->finalMap = final;
    auto publicMap = std::make_shared<tervalo::mapping::Map>();
    {
        // A completion may be releasing images of these frames right now.
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (const auto &[id, keyFrame] : keyFrames) {
            auto copy = std::make_shared<tervalo::mapping::KeyFrame>();
            copy->id = keyFrame->id;
            copy->pointCloud = keyFrame->pointCloud;
            copy->angularVelocity = keyFrame->angularVelocity;
            // Clones have image pointers of their own, so a later release does not empty this
            // output; key frames released earlier are cloned without images.
            copy->frameSet = static_cast<const FrameSetWrapper &>(*keyFrame->frameSet).clone();
            publicMap->keyFrames.emplace(id, std::move(copy));
        }
    }
    publicMap->mapPoints = mapPoints;
    output->mesh = mesh;
    output->map = std::move(publicMap);
    // Key frame ids go out in descending order, so 3, 7, 9 become 9, 7, 3, while map point ids
    // stay ascending.
    output->updatedKeyFrames.assign(updatedKeyFrames.rbegin(), updatedKeyFrames.rend());
    output->updatedMapPoints.assign(updatedMapPoints.begin(), updatedMapPoints.end());

    std::vector<std::shared_ptr<tervalo::mapping::FrameSet>> releaseList;
    for (std::int64_t id : newKeyFrames) releaseList.push_back(keyFrames.at(id)->frameSet);

    std::function<void()> completion = [state = shared, final, releaseList = std::move(releaseList)] {
        std::lock_guard<std::mutex> lock(state->mutex);
        for (const auto &frameSet : releaseList) releaseImages(*frameSet);
        if (final) {
            state->finalPending = false;
            state->finalDone.notify_all();
        }
    };

    if (internalConsumer) internalConsumer(output);
    // Set before the hand-over because the completion may run inside addMapperOutput; set
    // afterwards, the flag would overwrite the reset and waitForFinalOutput would hang. The lock
    // must end with this block, as the completion takes the same mutex.
    if (final) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->finalPending = true;
    }
    if (outputProcessor && outputProcessor->hasMapperCallback()) {
        auto task = std::make_shared<api::MapperOutputTask>(output, std::move(completion));
        // The completion runs when the processor lets go of the task: after
        // delivery, or at once when it drops or refuses it.
        outputProcessor->addMapperOutput(std::move(task));
    } else {
        completion();
    }
    newKeyFrames.clear();
    updatedKeyFrames.clear();
    updatedMapPoints.clear();
}

void MapperImpl::waitForFinalOutput() {
    std::unique_lock<std::mutex> lock(shared->mutex);
    // Returns at once when no final output is outstanding; the predicate also covers a completion
    // that ran before the wait began.
    shared->finalDone.wait(lock, [this] { return !shared->finalPending; });
}

} // namespace slam

namespace api {

std::unique_ptr<slam::MapperFeed> createMapper(OutputProcessor *outputProcessor,
                                               const slam::MapperFeed::Consumer &internalConsumer,
                                           const tracker::FrameSet &firstFrameSet) {
    return std::make_unique<slam::MapperImpl>(outputProcessor, internalConsumer, firstFrameSet);
}

slam::MapperFactory mapperFactory() {
    return [](OutputProcessor *outputProcessor, slam::MapperFeed::Consumer internalConsumer,
              const tracker::FrameSet &firstFrameSet) -> std::unique_ptr<slam::MapperFeed> {
        const bool callback = outputProcessor && outputProcessor->hasMapperCallback();
        if (!internalConsumer && !callback) return nullptr;
        return createMapper(outputProcessor, internalConsumer, firstFrameSet);
    };
}

} // namespace api
