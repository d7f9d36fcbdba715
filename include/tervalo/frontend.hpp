#ifndef TERVALO_API_FRONTEND_HPP
#define TERVALO_API_FRONTEND_HPP

// tervalo::Frontend: a feature front end that the caller implements and hands
// to the session (Vio::Builder::setFrontend, as std::unique_ptr). The session
// owns it from then on and destroys it through the virtual destructor. It is
// called on the session's frame-input thread, one call at a time; images are
// 8-bit grey with packed rows (width bytes per row), after the session's own
// grey conversion and undistortion.

#include <cstdint>
#include <string>
#include <vector>

#include "tervalo/types.hpp"

namespace tervalo {

class Frontend {
public:
    virtual ~Frontend() = default;

    // Called once when the session is built, with its YAML configuration text.
    virtual void configure(const std::string &yamlConfiguration) { (void)yamlConfiguration; }

    // New feature positions in the image into `out` (the front end fills it).
    virtual void detectFeatures(int width, int height, const std::uint8_t *pixels,
                                std::vector<PixelCoordinates> &out) = 0;

    // Finds `previousPoints` of the previous image in the current one: one
    // output position and one "tracked" bit per previous point (missing bits
    // count as lost). With `useInitialGuess`, `out` holds one starting
    // position per point on entry.
    virtual void trackFeatures(int width, int height, const std::uint8_t *previousPixels,
                               const std::uint8_t *currentPixels,
                               const std::vector<PixelCoordinates> &previousPoints,
                               std::vector<PixelCoordinates> &out, std::vector<bool> &tracked,
                               bool useInitialGuess) = 0;
};

} // namespace tervalo

#endif
