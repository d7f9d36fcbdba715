/*
 * Turns the key frames of SLAM's map into a mesh on a background thread. Callers leave key frames
 * in pendingKeyFrames and pixel copies in storedFrames; the worker polls for pending work, swaps
 * it into a vector of its own, builds with the mutex released and publishes the result as
 * latestMesh. A key frame's image has to be handed over before the update that contains the key
 * frame if that build is to use the copy. Destruction stops and joins the worker first, and only
 * then saves the mesh.
 */
#include "reconstruction/reconstruction.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "config/generated_parameter_blocks.hpp"
#include "reconstruction/mesh_pool.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "util/error.hpp"
#include "util/thread.hpp"

namespace reconstruction {
namespace {

using tervalo::mapping::Frame;
using tervalo::mapping::KeyFrame;

constexpr std::chrono::milliseconds POLL_INTERVAL(20);

// The frame with its own copy of the pixels.
std::shared_ptr<Frame> deepCopy(const Frame &frame) {
    // The copied Frame may still refer to the source bitmap, so its image is replaced below. The
    // caller must have checked that frame.image is set.
    auto copy = std::make_shared<Frame>(frame);
    tervalo::Bitmap &image = *frame.image;
    // cv::Mat::copyTo reallocates a destination whose size or type differs, so the bitmap is
    // created with the source's width, height and format for the pixels to land in it.
    std::shared_ptr<tervalo::Bitmap> pixels =
        tervalo::Bitmap::create(image.getWidth(), image.getHeight(), image.getColorFormat());
    image.asOpenCV(false).copyTo(pixels->asOpenCV(false));
    copy->image = std::move(pixels);
    return copy;
}

class AsyncReconstruction : public Reconstruction {
public:
    explicit AsyncReconstruction(const odometry::ParametersSlam &parameters)
        : parameters(parameters), builder(SyncReconstruction::create(parameters)),
          meshPool(createMeshPool()) {
        // Last: every member exists before the worker runs.
        worker = std::thread([this] { run(); });
    }

    ~AsyncReconstruction() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopRequested = true;
        }
        // Joined after the lock is released, because the worker needs the mutex to see
        // stopRequested. Once it has ended, latestMesh can be read below without locking.
        worker.join();
        const std::string &path = parameters.reconstructionMeshPath;
        if (path.empty()) return;
        if (!latestMesh || latestMesh->faceVertices.empty()) {
            // An empty OBJ beside a blank texture would look like a result.
            std::fprintf(stderr,
                         "Tervalo error: the dense reconstruction has no faces (no key frame gave "
                         "usable point-cloud samples); no mesh written to %s\n",
                         path.c_str());
            return;
        }
        // An exception that left the destructor would terminate the process, so a failed save
        // becomes a warning.
        try {
            latestMesh->saveObj(path);
        } catch (const std::exception &e) {
            util::warn("could not save the mesh to %s: %s", path.c_str(), e.what());
        }
    }

    void update(std::shared_ptr<tervalo::mapping::MapperOutput> output) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopRequested) return;
        // Cleared before the output is looked at: a null output or an empty map also cancels a set
        // that no build has taken yet.
        pendingKeyFrames.clear();
        std::int64_t largest = 0;
        if (output && output->map) {
            for (const auto &entry : output->map->keyFrames) {
                const std::shared_ptr<KeyFrame> &keyFrame = entry.second;
                if (!keyFrame) continue;
                // A stored copy is used once: it moves into the key frame's frame set and leaves
                // the map. Without a frame set it stays unmatched and is dropped by the range
                // erase below.
                const auto stored = storedFrames.find(keyFrame->id);
                if (stored != storedFrames.end() && keyFrame->frameSet) {
                    // The map's pose is newer than the one the copy was made with.
                    if (const auto &current = keyFrame->frameSet->rgbFrame) {
                        stored->second->cameraPose = current->cameraPose;
                    }
                    keyFrame->frameSet->rgbFrame = stored->second;
                    storedFrames.erase(stored);
                }
                pendingKeyFrames.push_back(*keyFrame);
                largest = std::max(largest, keyFrame->id);
            }
        }
        // Drops copies that no key frame claimed, up to the largest id seen. With copies 5, 7 and
        // 9 and key frames 4 and 7, copy 7 was moved out above, 5 goes here, and 9 waits for a
        // later update.
        storedFrames.erase(storedFrames.begin(), storedFrames.upper_bound(largest));
    }

    void addImageData(const KeyFrame &keyFrame) override {
        TERVALO_CHECK(keyFrame.frameSet);
        const std::shared_ptr<Frame> rgb = keyFrame.frameSet->rgbFrame;
        TERVALO_CHECK(rgb);
        if (!rgb->image) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // An early exit that spares the pixel copy. The lock is released while copying, so
            // stop and duplicates are tested again at the insertion.
            if (stopRequested || storedFrames.contains(keyFrame.id)) return;
        }
        // Copied outside the lock; the first copy per id wins.
        std::shared_ptr<Frame> copy = deepCopy(*rgb);
        std::lock_guard<std::mutex> lock(mutex);
        if (!stopRequested) storedFrames.try_emplace(keyFrame.id, std::move(copy));
    }

    std::shared_ptr<Mesh> getLatestMesh() override {
        std::lock_guard<std::mutex> lock(mutex);
        return latestMesh;
    }

    bool isBusy() override {
        std::lock_guard<std::mutex> lock(mutex);
        // The worker empties pendingKeyFrames and sets building under one lock, so no caller can
        // see both as idle between the two steps.
        return building || !pendingKeyFrames.empty();
    }

    // New updates prolong the wait, since each one that brings key frames makes isBusy true again.
    void waitUntilIdle() override {
        while (isBusy()) std::this_thread::sleep_for(POLL_INTERVAL);
    }

private:
    void run() {
        util::setThreadName("dense reconstruction");
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // With a mesh path the last accepted map is built before stopping:
                // it is usually SLAM's final map, which is saved.
                const bool finish =
                    !pendingKeyFrames.empty() && !parameters.reconstructionMeshPath.empty();
                // After a stop with a mesh path and a pending map, this round still builds. The
                // next finds nothing pending and returns, because update accepts nothing more once
                // stopRequested is set.
                if (stopRequested && !finish) return;
                if (!pendingKeyFrames.empty()) {
                    // workKeyFrames was cleared after the previous build, so the swap leaves the
                    // pending set empty without copying key frames under the lock.
                    workKeyFrames.swap(pendingKeyFrames);
                    building = true;
                }
            }
            // Read without the mutex, which is enough here because this thread is the only one
            // that writes it.
            if (building) {
                buildWorkKeyFrames();
            } else {
                std::this_thread::sleep_for(POLL_INTERVAL);
            }
        }
    }

    void buildWorkKeyFrames() {
        std::shared_ptr<Mesh> built;
        try {
            workMesh = meshPool->acquire();
            workMesh->clear();
            builder->process(workKeyFrames, *workMesh);
            // Set only once process has returned, so a build that throws leaves built null and the
            // previous latestMesh in place.
            built = workMesh;
        } catch (const std::exception &e) {
            util::warn("dense reconstruction failed: %s", e.what());
        } catch (...) {
            util::warn("dense reconstruction failed");
        }
        // Empties the vector for the next swap and releases the key frames before the lock is
        // taken.
        workKeyFrames.clear();
        std::lock_guard<std::mutex> lock(mutex);
        // Publishing the mesh and clearing building share one lock, so a caller that sees the
        // worker idle also gets the mesh of that build.
        if (built) latestMesh = std::move(built);
        building = false;
    }

    const odometry::ParametersSlam &parameters;
    bool stopRequested = false;
    // Written by the worker under the mutex, read by isBusy.
    bool building = false;
    std::vector<KeyFrame> pendingKeyFrames;
    // Ordered by key frame id, which update needs to erase a whole range of ids at once.
    std::map<std::int64_t, std::shared_ptr<Frame>> storedFrames;
    // The worker's alone.
    std::unique_ptr<SyncReconstruction> builder;
    std::unique_ptr<util::Allocator<Mesh>> meshPool;
    std::vector<KeyFrame> workKeyFrames;
    // Still set after a build, so it shares ownership of that mesh until the next acquire replaces
    // it.
    std::shared_ptr<Mesh> workMesh;
    std::shared_ptr<Mesh> latestMesh;
    std::mutex mutex;
    std::thread worker;
};

} // namespace

std::unique_ptr<Reconstruction> Reconstruction::build(const odometry::ParametersSlam &parameters) {
    if (!parameters.reconstructionEnabled) return nullptr;
    return std::make_unique<AsyncReconstruction>(parameters);
}

} // namespace reconstruction
