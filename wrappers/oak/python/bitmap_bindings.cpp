// Python classes Bitmap (a shared native image, read as a numpy array copy)
// and Frame (one camera's image with its camera pose).

#include <cstddef>
#include <memory>

#include "tervalo/bitmap.hpp"
#include "tervalo/replay.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "wrappers/oak/python/bindings.hpp"

namespace tervalo::python {
namespace {

// Describes the bitmap's pixels for numpy: rows of packed pixels, with the
// bitmap's own row step when it has one (a view over caller memory may pad
// its rows).
py::buffer_info bitmapToArray(const Bitmap &bitmap) {
    const ColorFormat format = bitmap.getColorFormat();
    py::ssize_t dimensions = 0, channels = 1, elementSize = 1;
    if (format == ColorFormat::RGB) {
        dimensions = 3;
        channels = 3;
    } else if (format == ColorFormat::RGBA) {
        dimensions = 3;
        channels = 4;
    } else if (format == ColorFormat::GRAY) {
        dimensions = 2;
    } else if (format == ColorFormat::GRAY16) {
        dimensions = 2;
        elementSize = 2;
    } else {
        util::throwReportedError("Unsupported color format: %d", static_cast<int>(format));
    }
    const py::ssize_t height = bitmap.getHeight();
    const py::ssize_t width = bitmap.getWidth();
    const unsigned char *data = bitmap.getConstData();
    py::ssize_t rowStride = width * channels * elementSize;
    if (const auto *internal = dynamic_cast<const util::Bitmap *>(&bitmap)) {
        rowStride = static_cast<py::ssize_t>(internal->getStride());
    }
    const std::string elementFormat = elementSize == 2 ? "H" : "B";
    auto *pointer = const_cast<unsigned char *>(data);
    if (dimensions == 2) {
        return py::buffer_info(pointer, elementSize, elementFormat, 2, {height, width},
                               {rowStride, elementSize});
    }
    return py::buffer_info(pointer, elementSize, elementFormat, 3, {height, width, channels},
                           {rowStride, channels * elementSize, elementSize});
}

} // namespace

void bindBitmapAndFrame(py::module_ &module) {
    py::class_<Bitmap, std::shared_ptr<Bitmap>>(module, "Bitmap",
                                                "Represents a grayscale or RGB bitmap")
        .def(
            "toArray",
            [](const Bitmap &bitmap) {
                const py::buffer_info info = bitmapToArray(bitmap);
                // Without a base object numpy copies the pixels: the array owns them.
                return py::array(py::dtype(info), info.shape, info.strides, info.ptr);
            },
            "Returns array representation of the bitmap")
        .def("getWidth", &Bitmap::getWidth, "``int`` bitmap width")
        .def("getHeight", &Bitmap::getHeight, "``int`` bitmap height")
        .def("getColorFormat", &Bitmap::getColorFormat, ":class:`.ColorFormat`");

    py::class_<Frame, std::shared_ptr<Frame>>(module, "Frame", "A camera frame with a pose")
        .def_readonly("index", &Frame::index, "Camera index")
        .def_readonly("cameraPose", &Frame::cameraPose,
                      ":class:`.CameraPose` corresponding this camera")
        .def_readonly("image", &Frame::image,
                      ":class:`.Bitmap` that will contain bitmap image if it's available");
}

} // namespace tervalo::python
