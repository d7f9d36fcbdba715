// Python classes of the session's outputs: VioOutput, GnssVioOutput and the
// sparse FeaturePoint with its list type. Outputs are pooled native objects
// shared with Python (holding one keeps it out of the pool); Python reads
// them only.

#include <memory>

#include "tervalo/gnss_vio_output.hpp"
#include "tervalo/vio_output.hpp"
#include "wrappers/oak/python/bindings.hpp"

namespace tervalo::python {

// Registered before VioOutput, whose globalPose returns a GnssVioOutput. pybind11 writes signature
// texts at registration, and a type not yet known by then would appear under its C++ name.
void bindGnssOutputAndFeatures(py::module_ &module) {
    // The holder is a shared_ptr because native code and Python own an output together. The
    // property getters return by value, so Python receives copies: a velocity read earlier keeps
    // its numbers even after the output has gone back to the pool and been filled again.
    py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>(module, "GnssVioOutput",
                                                              "GNSS-VIO output")
        .def_property_readonly(
            "coordinates", [](const GnssVioOutput &output) { return output.coordinates; },
            "current :class:`.WgsCoordinates`")
        .def_property_readonly(
            "orientation", [](const GnssVioOutput &output) { return output.orientation; },
            "current :class:`.Quaternion`")
        .def_property_readonly(
            "velocity", [](const GnssVioOutput &output) { return output.velocity; },
            "current :class:`.Vector3d` instantaneous velocity in ENU coordinates")
        .def_property_readonly(
            "angularVelocity", [](const GnssVioOutput &output) { return output.angularVelocity; },
            "current :class:`.Vector3d` instantaneous angular velocity in ENU coordinates")
        // Nested lists here, unlike the arrays of VioOutput.
        .def_property_readonly(
            "enuPositionCovariance",
            [](const GnssVioOutput &output) { return output.enuPositionCovariance; },
            "enu position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance",
            [](const GnssVioOutput &output) { return output.velocityCovariance; },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "status", [](const GnssVioOutput &output) { return output.status; },
            "current :class:`.GnssVioOutputStatus`")
        .def("getEnuCameraPose", &GnssVioOutput::getEnuCameraPose,
             "Get the global pose of a particular camera. The \"world\" coordinate system of the "
             "camera pose is an East-North-Up system, whose origin is at the given WGS84 "
             "coordinates.");

    // module_local(false): the point type is registered after its list type,
    // and the list must stay shared with other modules all the same.
    py::bind_vector<std::vector<FeaturePoint>>(module, "FeaturePointVector",
                                               py::module_local(false));

    // Python can construct a point but has no setter for its fields, so one made there keeps its
    // default values. pixelCoordinates and position are handed out as copies and do not depend on
    // the point, or on the list that holds it, staying alive.
    py::class_<FeaturePoint>(module, "FeaturePoint",
                             "Sparse 3D feature point observed from a certain camera frame.")
        .def(py::init<>())
        .def_readonly("id", &FeaturePoint::id,
                      "An ``int`` ID to identify same points in different frames.")
        .def_property_readonly(
            "pixelCoordinates", [](const FeaturePoint &point) { return point.pixelCoordinates; },
            ":class:`.PixelCoordinates` of the observation in the camera frame.")
        .def_property_readonly(
            "position", [](const FeaturePoint &point) { return point.position; },
            ":class:`.Vector3d` global position of the feature point.");
}

// GnssVioOutput and the value types have to be known to pybind11 by the time a property here is
// read, since the conversion looks up the registered class then and raises a TypeError if there is
// none.
void bindVioOutput(py::module_ &module) {
    // The holder's type is the non-const VioOutput, while the native side hands out pointers to
    // const. Callers cast the const away before giving an output to Python, and what keeps outputs
    // unchanged is that no property here has a setter. Keep it so: native code may be sharing the
    // same object.
    py::class_<VioOutput, std::shared_ptr<VioOutput>>(module, "VioOutput", "Main output structure")
        .def_readonly("status", &VioOutput::status, "current :class:`.TrackingStatus`")
        .def_property_readonly(
            "pose", [](const VioOutput &output) { return output.pose; }, "latest :class:`.Pose`")
        .def_property_readonly(
            "positionCovariance",
            [](const VioOutput &output) { return matrixToArray(output.positionCovariance); },
            "position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance",
            [](const VioOutput &output) { return matrixToArray(output.velocityCovariance); },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocity", [](const VioOutput &output) { return output.velocity; },
            "current velocity (:class:`.Vector3d`)")
        .def_property_readonly(
            "angularVelocity", [](const VioOutput &output) { return output.angularVelocity; },
            "angular velocity vector in SI units (:class:`.Vector3d`)")
        .def_property_readonly(
            "poseTrail",
            // Views of the stored poses; each keeps the output alive.
            [](py::object self) {
                // The getter takes the Python object instead of a VioOutput reference, because the
                // casts below need it as the parent that each pose keeps alive.
                const VioOutput &output = self.cast<const VioOutput &>();
                // A new list is built on every read, so changing it in Python leaves the output's
                // trail as it was. An empty trail gives an empty list, not None.
                py::list trail;
                // The loop variable must stay a reference. With a copy, each view would point at a
                // local that is gone after its turn of the loop.
                for (const Pose &pose : output.poseTrail) {
                    // reference_internal makes a Python object that points at the stored pose and
                    // ties `self` to it. With three poses, keeping only trail[2] keeps the whole
                    // output alive, and so out of the pool, until that one pose is dropped. The
                    // stored trail must not be resized or refilled while such views exist.
                    trail.append(py::cast(pose, py::return_value_policy::reference_internal, self));
                }
                return trail;
            },
            "trail of smoothed historical poses (list of :class:`.Pose` objects)")
        .def_readonly("tag", &VioOutput::tag,
                      "input tag from ``addTrigger``. Set to 0 for other outputs.")
        .def_property_readonly(
            "globalPose",
            [](const VioOutput &output) {
                // The result shares ownership with the output's own pointer, so Python may keep
                // the global pose after dropping the VioOutput. A null pointer, as in an output
                // without a global pose, becomes None.
                return std::const_pointer_cast<GnssVioOutput>(output.globalPose);
            },
            ":class:`.GnssVioOutput` Global pose, only returned if GNSS information is provided "
            "via :class:`.Session`.addGnss(...)")
        .def("getCameraPose", &VioOutput::getCameraPose,
             ":class:`.CameraPose` corresponding to a camera whose index is given as the "
             "parameter. Index 0 corresponds to the *primary* camera and index 1 the *secondary* "
             "camera. ")
        .def("asJson", &VioOutput::asJson, "a JSON representation of this object");
}

} // namespace tervalo::python
