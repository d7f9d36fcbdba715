/*
 * Wraps a reconstruction in a callback that receives each mapper output, optionally passes on its
 * last key frame's data, then drops the output or moves it into an update.
 */
#include "slam/reconstruction_consumer.hpp"

#include "reconstruction/reconstruction.hpp"
#include "tervalo/mapping.hpp"

namespace slam {

MapperFeed::Consumer makeReconstructionConsumer(reconstruction::Reconstruction &reconstruction,
                                            bool handOverImages, const std::string &meshPath) {
    const bool saveMesh = !meshPath.empty();
    return [&reconstruction, handOverImages, saveMesh](std::shared_ptr<tervalo::mapping::MapperOutput> output) {
        const auto &keyFrames = output->map->keyFrames;
        // Comes before the busy check, so image data is handed over even when the output itself is
        // then dropped.
        if (handOverImages && !keyFrames.empty()) reconstruction.addImageData(*keyFrames.rbegin()->second);
        if (reconstruction.isBusy()) {
            if (!output->finalMap || !saveMesh) return;
            reconstruction.waitUntilIdle();
        }
        reconstruction.update(std::move(output));
    };
}

} // namespace slam
