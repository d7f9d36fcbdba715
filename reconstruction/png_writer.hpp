#ifndef TERVALO_RECONSTRUCTION_PNG_WRITER_HPP
#define TERVALO_RECONSTRUCTION_PNG_WRITER_HPP

// PNG export of mesh textures. Stateless; any thread.

#include <string>

#include <opencv2/core/mat.hpp>

namespace reconstruction {

// Writes an 8-bit grey, 16-bit grey, 8-bit BGR or 8-bit BGRA image as a grey,
// grey-16, RGB or RGBA PNG. The file is replaced whole or left as it was.
// Throws std::runtime_error "unsupported image type" for other images and
// "Failed to save image <path>." when encoding or writing fails.
void writePng(const cv::Mat &image, const std::string &path);

} // namespace reconstruction

#endif
