#ifndef TERVALO_WRAPPERS_PYTHON_BINDINGS_HPP
#define TERVALO_WRAPPERS_PYTHON_BINDINGS_HPP

// Shared declarations of the tervalo_native module's translation units: the
// containers bound as Python classes (declared opaque in every unit, so that
// no unit converts them to lists), the matrix conversion and the functions
// that register each group of classes. Registration runs once, at import,
// with the Python lock held.

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include "tervalo/types.hpp"

PYBIND11_MAKE_OPAQUE(std::vector<tervalo::FeaturePoint>)
PYBIND11_MAKE_OPAQUE(std::vector<std::string>)
PYBIND11_MAKE_OPAQUE(std::map<std::string, std::string>)

namespace tervalo::python {

namespace py = pybind11;

// A new C-ordered float64 array (rows first) that owns a copy of the matrix.
template <std::size_t Rows, std::size_t Cols>
py::array_t<double> matrixToArray(const std::array<std::array<double, Cols>, Rows> &matrix) {
    py::array_t<double> array({static_cast<py::ssize_t>(Rows), static_cast<py::ssize_t>(Cols)});
    auto view = array.template mutable_unchecked<2>();
    for (std::size_t i = 0; i < Rows; ++i) {
        for (std::size_t j = 0; j < Cols; ++j) {
            view(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(j)) = matrix[i][j];
        }
    }
    return array;
}

// Registration steps, in the order of the module definition.
void bindValueTypes(py::module_ &module);
void bindGnssOutputAndFeatures(py::module_ &module);
void bindCameras(py::module_ &module);
void bindVioOutput(py::module_ &module);
void bindBitmapAndFrame(py::module_ &module);
void bindReplay(py::module_ &module);
void bindMapping(py::module_ &mapping);
void bindDepthAi(py::module_ &module, py::module_ &depthai);

} // namespace tervalo::python

#endif
