// Python classes Camera (a shared camera model) and CameraPose (one
// camera's pose, velocity and model). Projections that fail give None;
// matrices are new float64 arrays.

#include <memory>

#include "tervalo/camera.hpp"
#include "tervalo/camera_pose.hpp"
#include "wrappers/oak/python/bindings.hpp"

namespace tervalo::python {

// Camera is registered before CameraPose, so that the signatures generated for the latter can name
// the Python class. Native calls that report success through a bool and fill output arguments are
// wrapped in lambdas, which turn them into a returned value or None.
void bindCameras(py::module_ &module) {
    // The shared_ptr holder lets Python objects and native camera poses own the same model
    // together; it stays alive until the last of them lets go.
    py::class_<Camera, std::shared_ptr<Camera>>(
        module, "Camera",
        "Represents the intrinsic parameters of a particular camera. If the input image is "
        "distorted, the camera and projection matrices correspond to the undistorted / rectified "
        "image. ")
        .def(py::init([](const Matrix3d &intrinsicMatrix, int width, int height) {
                 // A pybind11 factory has to return something the class can hold, so the built
                 // camera is put into the holder type here.
                 return std::shared_ptr<Camera>(
                     Camera::buildPinhole(intrinsicMatrix, width, height));
             }),
             "Build a pinhole camera")
        .def("getIntrinsicMatrix",
             [](const Camera &camera) { return matrixToArray(camera.getIntrinsicMatrix()); })
        .def(
            "getProjectionMatrixOpenGL",
            // The clip distances pass through single precision.
            [](const Camera &camera, float nearClip, float farClip) {
                // The result is a separate array, so changing it in Python does not affect the
                // camera.
                return matrixToArray(camera.getProjectionMatrixOpenGL(nearClip, farClip));
            },
            "4x4 projection matrix for OpenGL (undistorted)")
        .def(
            "pixelToRay",
            [](const Camera &camera, const PixelCoordinates &pixel) -> py::object {
                Vector3d ray;
                // The ray is used only after a successful call, so a caller never sees a partly
                // filled or default value.
                if (!camera.pixelToRay(pixel, ray)) return py::none();
                // Casting a local variable copies it into a new Python object, so nothing refers
                // to this stack frame after the return.
                return py::cast(ray);
            },
            "Convert pixel coordinates to camera coordinates\n\nParameters:\n    arg0 "
            ":class:`.PixelCoordinates`: pixel coordinates.\nReturns:\n   :class:`.Vector3d` ray "
            "in camera coordinates on succesful conversion. None otherwise. ")
        .def(
            "rayToPixel",
            [](const Camera &camera, const Vector3d &ray) -> py::object {
                // Same pattern as pixelToRay in the other direction. Success says nothing about
                // the image bounds, so callers must compare the pixel with the width and height
                // themselves.
                PixelCoordinates pixel;
                if (!camera.rayToPixel(ray, pixel)) return py::none();
                return py::cast(pixel);
            },
            "Convert camera coordinates to pixel coordinates\n\nParameters:\n    arg0 "
            ":class:`.Vector3d`: ray in camera coordinates.\nReturns:\n   "
            ":class:`.PixelCoordinates` pixel coordinates on succesful conversion (note that the "
            "pixel can be outside image boundaries). None otherwise. ");

    // The pose and velocity getters return by value. Changing a member of what they return alters
    // only that copy; to change the record, Python has to assign a whole Pose or Vector3d back to
    // the property.
    py::class_<CameraPose>(module, "CameraPose",
                           "Represents the pose (position & orientation) and other parameters of "
                           "a particular camera.")
        .def_property(
            "pose", [](const CameraPose &cameraPose) { return cameraPose.pose; },
            [](CameraPose &cameraPose, const Pose &pose) { cameraPose.pose = pose; },
            "latest :class:`.Pose`")
        .def_property(
            "velocity", [](const CameraPose &cameraPose) { return cameraPose.velocity; },
            [](CameraPose &cameraPose, const Vector3d &velocity) {
                // Copies the vector, so later changes to the caller's object do not reach the
                // pose.
                cameraPose.velocity = velocity;
            },
            ":class:`.Vector3d` instantaneous velocity vector (xyz) of the camera center in m/s")
        .def_property_readonly(
            "camera",
            [](const CameraPose &cameraPose) {
                // pybind11 holders point to non-const objects, so the const is cast away to match
                // the registered class. The result shares ownership with the pose rather than
                // copying the model, and a pose without a camera reads as None.
                return std::const_pointer_cast<Camera>(cameraPose.camera);
            },
            ":class:`.Camera`: camera parameteres")
        .def(
            "getWorldToCameraMatrix",
            [](const CameraPose &cameraPose) {
                // Computed anew on each call, so an array fetched earlier does not follow a later
                // change of the pose.
                return matrixToArray(cameraPose.getWorldToCameraMatrix());
            },
            "4x4 homogeneous world-to-camera matrix")
        .def(
            "getCameraToWorldMatrix",
            [](const CameraPose &cameraPose) {
                return matrixToArray(cameraPose.getCameraToWorldMatrix());
            },
            "4x4 homogeneous camera-to-world matrix")
        .def("getPosition", &CameraPose::getPosition, ":class:`.Vector3d` position of the camera")
        .def(
            "pixelToWorld",
            // Without a camera model the native call fails, which gives None.
            [](const CameraPose &cameraPose, const PixelCoordinates &pixel) -> py::object {
                // Both outputs are needed to describe the ray, so they are returned together as
                // the tuple (origin, direction); make_tuple copies the two locals.
                Vector3d origin, direction;
                if (!cameraPose.pixelToWorld(pixel, origin, direction)) return py::none();
                return py::make_tuple(origin, direction);
            },
            "Convert pixel coordinates to rays in world coordinates\n\nParameters:\n    arg0 "
            ":class:`.PixelCoordinates`: pixel coordinates to convert.\nReturns:\n   A tuple "
            "with :class:`.Vector3d` origin of the ray in world coordinates, :class:`.Vector3d` "
            "direction of ray from the origin on succesful conversion. None otherwise.")
        .def(
            "worldToPixel",
            [](const CameraPose &cameraPose, const Vector3d &point) -> py::object {
                // Takes a world point, unlike rayToPixel, which expects camera coordinates; a
                // failed projection again gives None instead of an exception.
                PixelCoordinates pixel;
                if (!cameraPose.worldToPixel(point, pixel)) return py::none();
                return py::cast(pixel);
            },
            "Convert world coordinates to pixel coordinates\n\nParameters:\n    arg0 "
            ":class:`.Vector3d`: point in world coordinates coordinates.\nReturns:\n   "
            ":class:`.PixelCoordinates` pixel coordinates on succesful conversion (note that the "
            "pixel can be outside image boundaries). None otherwise. ");
}

} // namespace tervalo::python
