/*
 * Runs the target detector over every available image of a dataset on a pool of threads and
 * collects the results by frame and camera. The calling thread fetches the images and pushes one
 * job per image into a bounded queue; each worker takes a job, detects with its own target object
 * and stores both results. One mutex guards the queue, the result maps and the counters while
 * workers run. The pool must be stopped with draining before the failure count is read, or queued
 * images would be lost.
 */
#include "calib/calibration/corner_detection.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "util/error.hpp"

namespace calib {
namespace {

constexpr std::size_t WORKER_COUNT = 10;
// Progress is reported for the first image of frames 1, 101, 201, ...
constexpr std::size_t PROGRESS_INTERVAL = 100;

// Mixes in one byte at a time; the multiplication is meant to wrap around at 64 bits.
std::uint64_t fnv1a64(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

struct CornerDetectionJob {
    // The share of frames done when this job reports progress, else -1.
    float progress = -1.0f;
    std::uint64_t camera_index = 0;
    std::int64_t source_time = 0;
    FrameCameraKey key;
    std::shared_ptr<GreyImage16> image;
};

// The workers and the bounded queue between the decoding thread and them.
// The destructor stops and joins the workers, also when the producer leaves
// early by an exception.
class CornerDetectionPool {
public:
    CornerDetectionPool(const CalibrationPattern &pattern, CornerMap &detected, CornerMap &rejected)
        : detected_(detected), rejected_(rejected) {
        // Targets are made here, before any worker runs.
        for (std::size_t i = 0; i < WORKER_COUNT; ++i) targets_.push_back(pattern.createPattern());
        try {
            for (std::size_t i = 0; i < WORKER_COUNT; ++i) {
                // Workers keep a reference to their target, which is why targets_ is complete
                // before the first thread starts and is not changed afterwards.
                workers_.emplace_back([this, i] { cornerDetectionWorker(*targets_[i]); });
            }
        } catch (...) {
            // Threads already started must end before the pool goes away.
            stop(false);
            // The destructor does not run for an object whose constructor throws, and destroying a
            // thread that is still joinable would end the program.
            throw;
        }
    }

    ~CornerDetectionPool() { stop(false); }

    // Waits while the queue holds a job per worker.
    void push(CornerDetectionJob job) {
        std::unique_lock<std::mutex> lock(mutex_);
        // With 10 workers at most 10 images wait here while up to 10 more are in work, which
        // bounds the memory held by decoded images.
        condition_.wait(lock, [this] { return queue_.size() < workers_.size(); });
        queue_.push_back(std::move(job));
        lock.unlock();
        // Waking one thread is enough with a single producer, as only workers can be waiting at
        // this point.
        condition_.notify_one();
    }

    // Waits until every queued job is taken, then ends the workers (they
    // finish the jobs in hand first). Without draining, queued jobs are dropped.
    void stop(bool drain) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (drain) condition_.wait(lock, [this] { return queue_.empty(); });
            queue_.clear();
            // Set under the lock, so that a worker about to sleep cannot miss the change.
            stopping_ = true;
        }
        condition_.notify_all();
        for (std::thread &worker : workers_) {
            // The destructor calls stop again after a normal end; threads already joined are
            // skipped then.
            if (worker.joinable()) worker.join();
        }
    }

    // Reads without the lock, so call it only after stop has joined the workers.
    std::size_t failed() const { return failed_; }

private:
    // Holds the lock except while detecting, so detections run in parallel but results are stored
    // one at a time.
    void cornerDetectionWorker(AbstractCalibrationPattern &target) {
        CornerDetection detected, rejected;
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            condition_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_ && queue_.empty()) return;
            CornerDetectionJob job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            // The producer and idle workers wait on the same condition. Waking just one could pick
            // a worker and leave the producer asleep although there is room.
            condition_.notify_all();

            std::string error;
            try {
                target.detect(job.image, detected, rejected, job.source_time,
                              static_cast<int>(job.camera_index));
            } catch (const std::exception &e) {
                // An image that breaks the detector is a failed detection, not a failed run.
                detected.clear();
                rejected.clear();
                error = e.what();
            }
            // Frees this job's hold on the image before waiting for the lock.
            job.image.reset();

            lock.lock();
            // An entry is stored even when nothing was found, so a failed image still has its key
            // in both maps. The lists are copied because the next detection reuses them.
            detected_.emplace(job.key, detected);
            rejected_.emplace(job.key, rejected);
            if (detected.corners.empty()) ++failed_;
            if (!error.empty()) {
                ++exceptions_;
                if (util::isLogarithmicReport(exceptions_)) {
                    util::warn("Corner detection failed on frame %lld, camera %llu: %s",
                               static_cast<long long>(job.key.frame_time),
                               static_cast<unsigned long long>(job.key.camera_index), error.c_str());
                }
            }
            if (job.progress > 0) {
                std::printf("\rCorner detection progress %.0f%%", job.progress * 100.0);
                std::fflush(stdout);
            }
        }
    }

    CornerMap &detected_;
    CornerMap &rejected_;
    std::vector<std::unique_ptr<AbstractCalibrationPattern>> targets_;
    std::vector<std::thread> workers_;
    std::deque<CornerDetectionJob> queue_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool stopping_ = false;
    std::size_t failed_ = 0;
    std::uint64_t exceptions_ = 0;
};

} // namespace

std::size_t FrameCameraKeyHash::operator()(const FrameCameraKey &key) const {
    constexpr std::uint64_t GOLDEN = 0x9e3779b97f4a7c15ull;
    // The fields are hashed separately, so padding inside the key cannot affect the result.
    const std::uint64_t seed = fnv1a64(&key.frame_time, sizeof(key.frame_time)) + GOLDEN;
    return static_cast<std::size_t>(
        seed ^ (fnv1a64(&key.camera_index, sizeof(key.camera_index)) + GOLDEN + (seed << 12) +
                (seed >> 4)));
}

void detectAllCorners(VioDataset &dataset, const CalibrationPattern &pattern, CornerMap &detected,
                      CornerMap &rejected) {
    detected.clear();
    rejected.clear();
    const std::vector<std::int64_t> &keys = dataset.frame_timestamps();
    const std::vector<std::int64_t> &sourceTimes = dataset.frame_source_timestamps();
    const std::size_t frameCount = keys.size();
    std::size_t failed = 0;
    {
        // The pool keeps references to both maps. If fetching an image throws, leaving this block
        // joins the workers before the maps can go away.
        CornerDetectionPool pool(pattern, detected, rejected);
        for (std::size_t i = 0; i < frameCount; ++i) {
            std::vector<ImageData> images = dataset.image_data(keys[i]);
            for (std::size_t j = 0; j < images.size(); ++j) {
                // A missing image gets no map entry and is not counted as failed, though the total
                // printed at the end includes it.
                if (!images[j].img) continue;
                CornerDetectionJob job;
                // Frame 0 is left out because its share would be 0, which the worker does not
                // print. With 400 frames, frame 101 gives 0.2525, shown as 25%.
                if (j == 0 && i % PROGRESS_INTERVAL == 1) {
                    job.progress = static_cast<float>(i) / static_cast<float>(frameCount);
                }
                job.camera_index = j;
                job.source_time = sourceTimes.at(i);
                job.key = {keys[i], j};
                job.image = std::move(images[j].img);
                pool.push(std::move(job));
            }
        }
        pool.stop(true);
        failed = pool.failed();
    }
    std::printf("\n");
    if (failed > 0) {
        std::printf("Failed detections %zu/%zu.\n", failed, frameCount * dataset.camera_count());
    }
    std::fflush(stdout);
}

} // namespace calib
