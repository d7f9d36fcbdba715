// Python classes of the small public value types: vectors, pixel
// coordinates, quaternions, poses and WGS84 coordinates. Each Python object
// owns its value; composite fields are read and written as copies.

#include "tervalo/types.hpp"
#include "wrappers/oak/python/bindings.hpp"

namespace tervalo::python {

// Vector3d and Quaternion are registered ahead of Pose, so the signatures pybind11 generates for
// the accessors of Pose can name the Python classes. pybind11 refuses to register the same C++
// type twice, so this runs once per module.
void bindValueTypes(py::module_ &module) {
    // The fields are plain numbers: reading one gives a new Python float, and assigning something
    // that does not convert to a number raises TypeError.
    py::class_<Vector3d>(module, "Vector3d",
                         "Vector in R^3. Can represent, e.g., velocity, position or angular "
                         "velocity. Each property is a ``float``.")
        .def(py::init<>())
        .def(py::init<double, double, double>())
        .def_readwrite("x", &Vector3d::x)
        .def_readwrite("y", &Vector3d::y)
        .def_readwrite("z", &Vector3d::z);

    // Python floats are double precision and are narrowed on the way in, so a field set to 0.1
    // reads back as about 0.10000000149.
    py::class_<Vector3f>(module, "Vector3f", "Vector in R^3. Single precision.")
        .def(py::init<>())
        .def(py::init<float, float, float>())
        .def_readwrite("x", &Vector3f::x)
        .def_readwrite("y", &Vector3f::y)
        .def_readwrite("z", &Vector3f::z);

    py::class_<PixelCoordinates>(module, "PixelCoordinates",
                                 "Coordinates of an image pixel (x, y), subpixel accuracy "
                                 "(``float``).")
        .def(py::init<>())
        .def(py::init<float, float>())
        .def_readwrite("x", &PixelCoordinates::x)
        .def_readwrite("y", &PixelCoordinates::y);

    // No constructor is bound, so calling Quaternion() in Python raises TypeError. Scripts get one
    // by reading Pose.orientation, may change its fields, and assign it back.
    py::class_<Quaternion>(module, "Quaternion",
                           "Quaternion representation of a rotation. Hamilton convention. Each "
                           "property is a ``float``.")
        .def_readwrite("w", &Quaternion::w)
        .def_readwrite("x", &Quaternion::x)
        .def_readwrite("y", &Quaternion::y)
        .def_readwrite("z", &Quaternion::z);

    // Also without a constructor: Python creates a Pose through fromMatrix. The getters of
    // position and orientation return by value, so pose.position.x = 1.0 changes a temporary and
    // leaves the pose as it was; to move the pose, read the vector, change it and assign the whole
    // vector back.
    py::class_<Pose>(module, "Pose",
                     "Represents the pose (position & orientation) of a device at a given time. "
                     "This typically corresponds the pose of the IMU (configurable). See "
                     ":class:`.CameraPose` for exact poses of the cameras. ")
        .def_readwrite("time", &Pose::time,
                       "``float`` timestamp in seconds, synchronized with device monotonic time "
                       "(not host)")
        .def_property(
            "position", [](const Pose &pose) { return pose.position; },
            [](Pose &pose, const Vector3d &position) { pose.position = position; },
            ":class:`.Vector3d` position of the IMU / camera")
        .def_property(
            "orientation", [](const Pose &pose) { return pose.orientation; },
            [](Pose &pose, const Quaternion &orientation) { pose.orientation = orientation; },
            ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
        .def(
            "asMatrix", [](const Pose &pose) { return matrixToArray(pose.asMatrix()); },
            "4x4 matrix that converts homogeneous local coordinates to homogeneous world "
            "coordinates")
        .def_static("fromMatrix", &Pose::fromMatrix,
                    "Create a pose from a timestamp and 4x4 local-to-world matrix");

    // Only the empty constructor is bound, so the three fields are set one by one after
    // construction.
    py::class_<WgsCoordinates>(module, "WgsCoordinates")
        .def(py::init<>())
        .def_readwrite("latitude", &WgsCoordinates::latitude)
        .def_readwrite("longitude", &WgsCoordinates::longitude)
        .def_readwrite("altitude", &WgsCoordinates::altitude);
}

} // namespace tervalo::python
