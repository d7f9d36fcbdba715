#ifndef TERVALO_API_SESSION_SETTINGS_HPP
#define TERVALO_API_SESSION_SETTINGS_HPP

// Switches of the live session that the settings record does not have. Each
// keeps the behaviour of its default; the code paths they select stay in
// place so that a setting can take a constant's place. Plain constants.

namespace api {

// Image inputs are wrapped into tracker images directly (the "image route")
// instead of being copied into the frames of a frame set.
constexpr bool IMAGE_ROUTE = false;
// Feature inputs also hand their images to auto exposure and to the
// image-aware pre-tracked images, and the depth-and-feature picture shows
// the two camera images as a second row.
constexpr bool FEATURE_INPUT_IMAGES = false;
// Frame rectification of the frame inputs; it also keeps the rectified
// output cameras and makes outputs use them.
constexpr bool RECTIFY_FRAMES = false;
// Every camera model is made as Kannala-Brandt (model kind 1).
constexpr bool FORCE_KANNALA_BRANDT = false;
// Barometer temperature in kelvins replacing the inputs' own; 0 or below: none.
constexpr double BAROMETER_TEMPERATURE_KELVINS = 0.0;

} // namespace api

#endif
