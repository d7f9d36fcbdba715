#ifndef TERVALO_TESTS_SUPPORT_TEST_LENSES_HPP
#define TERVALO_TESTS_SUPPORT_TEST_LENSES_HPP

// Lenses of the benchmark recordings, for tests that need a real distortion.
// Header-only.

#include "tracker/camera/camera.hpp"

namespace test {

// The wide Kannala-Brandt fisheye lens of the fast flight recordings, 640 x 480.
inline tracker::Camera::Parameters fastFlightFisheye() {
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = 288.0;
    p.principalPointX = 319.5;
    p.principalPointY = 239.5;
    p.model = 1;
    p.distortionCoefficients = {0.05, -0.02, 0.004, -0.0005};
    return p;
}

} // namespace test

#endif
