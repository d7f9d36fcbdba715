/*
 * Turns camera model names, including several aliases, into camera objects. Aliases are first
 * rewritten to the name of a supported model, some with a reduced number of distortion parameters
 * to optimise. A comma-separated list is checked name by name through the same parser and matched
 * to the number of cameras.
 */
#include "calib/camera/camera_names.hpp"

#include <sstream>

#include "util/error.hpp"

namespace calib {

CameraVariant parseCameraType(std::string name) {
    // Kept because name is rewritten below, while the error should quote what the user typed.
    const std::string given = name;
    int distortion = -1;
    if (name == "kb2" || name == "kannala-brandt2") {
        name = "kb4";
        distortion = 2;
    } else if (name == "kb3" || name == "kannala-brandt3") {
        name = "kb4";
        distortion = 3;
    } else if (name == "kannala-brandt4" || name == "opencv-fisheye" || name == "fisheye") {
        name = "kb4";
    } else if (name == "kannala-brandt18") {
        name = "kb18";
    } else if (name == "brown-conrady" || name == "opencv") {
        name = "pinhole-radtan8";
    } else if (name == "pinhole-radtan6") {
        name = "pinhole-radtan8";
        distortion = 6;
    } else if (name == "pinhole-radtan4") {
        name = "pinhole-radtan8";
        distortion = 4;
    }
    CameraVariant camera;
    // Handled here because CameraVariant::fromName refuses this name.
    if (name == PinholeRadtan8Camera::NAME) {
        camera.model.emplace<PinholeRadtan8Camera>();
    } else if (!camera.fromName(name)) {
        util::throwReportedError("invalid camera type %s", given.c_str());
    }
    // The four intrinsics come before the distortion terms, so kb3 optimises 4 + 3 = 7 parameters.
    // Names without a reduced count keep the default.
    if (distortion >= 0) camera.optimized_param_count = 4 + distortion;
    return camera;
}

std::vector<std::string> parseCameraTypes(const std::string &cam_model, std::size_t num_cams) {
    std::vector<std::string> types;
    std::istringstream stream(cam_model);
    std::string piece;
    // Every read is a name, also an empty one after a trailing comma.
    while (stream.good()) {
        std::getline(stream, piece, ',');
        // Called only to reject an invalid name; the list keeps the spelling as given, aliases
        // included.
        parseCameraType(piece);
        types.push_back(piece);
    }
    // A count of 0 skips the check. Otherwise a single type is repeated for all cameras, and any
    // other mismatch is an error.
    if (num_cams != 0) {
        if (types.size() == 1) types.assign(num_cams, types.front());
        if (types.size() != num_cams) {
            util::throwReportedError("Number of cameras %zu does not match number of camera types %zu.",
                                     num_cams, types.size());
        }
    }
    return types;
}

} // namespace calib
