#ifndef TERVALO_API_MAPPING_CAMERA_CACHE_HPP
#define TERVALO_API_MAPPING_CAMERA_CACHE_HPP

// slam::CameraCache: per-camera tables (aligners, undistorters) shared by
// every frame set of one mapper, keyed by the camera object's address. An
// entry is built once, at its first request, and never rebuilt. Shared
// through std::shared_ptr by the mapper and its frame sets; callable from any
// thread (consumers query frame sets of one mapper on several threads), one
// mutex around look-up and building.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "tervalo/camera.hpp"

namespace slam {

template <typename Table> class CameraCache {
public:
    using Key = std::shared_ptr<const tervalo::Camera>;

    // The cached table of `camera`, built by `build` when missing.
    std::shared_ptr<const Table> get(const Key &camera,
                                     const std::function<std::shared_ptr<const Table>()> &build) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = entries.find(camera);
        if (found != entries.end()) return found->second;
        std::shared_ptr<const Table> table = build();
        entries.emplace(camera, table);
        return table;
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries.size();
    }

private:
    std::mutex mutex;
    std::map<Key, std::shared_ptr<const Table>> entries;
};

class Aligner;
class Undistorter;
using AlignerCache = CameraCache<Aligner>;
using UndistorterCache = CameraCache<Undistorter>;

} // namespace slam

#endif
