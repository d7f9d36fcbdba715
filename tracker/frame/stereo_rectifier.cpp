/*
 * Turns the calibration of two cameras into a rectified camera pair and a matrix from disparity to
 * 3D points. The constructor does the work in one pass: it builds the intrinsic matrices, derives
 * the pose between the cameras, has OpenCV rectify the pair, then rescales the result to the
 * output size. Camera models and matrix come from the same rescaled focal lengths and principal
 * points, so a change to one must reach the other. After construction the two getters just return
 * the stored results.
 */
#include "tracker/frame/stereo_rectifier.hpp"

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>

#include "config/parameters.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// Metres; anything shorter is a zero baseline.
constexpr double MIN_BASELINE = 1e-9;

// Pinhole matrix with zero skew. The scale touches the focal lengths but not the principal point,
// so a scale below 1 widens the view around the same centre pixel.
Eigen::Matrix3d intrinsicMatrix(const Camera::Parameters &camera, double focalScale) {
    Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
    K(0, 0) = camera.focalLengthX * focalScale;
    K(1, 1) = camera.focalLengthY * focalScale;
    K(0, 2) = camera.principalPointX;
    K(1, 2) = camera.principalPointY;
    return K;
}

class RectifierImplementation final : public StereoRectifier {
public:
    RectifierImplementation(int width, int height, const Camera::Parameters &camera0,
                            const Camera::Parameters &camera1,
                            const std::vector<Eigen::Matrix4d> &imuToCamera,
                            const odometry::Parameters &parameters) {
        const odometry::ParametersTracker &settings = parameters.tracker;
        // Without the second camera there is no pair to rectify: its intrinsic
        // matrix would be all zeros and every result meaningless.
        if (!settings.useStereo) {
            util::throwError("Stereo rectifier requires the second camera (useStereo is off).");
        }
        const double focalScale = settings.undistortFocalScale;
        const Eigen::Matrix3d K0 = intrinsicMatrix(camera0, focalScale);
        const Eigen::Matrix3d K1 = intrinsicMatrix(camera1, focalScale);

        // Camera 0 coordinates into camera 1 coordinates.
        const Eigen::Matrix4d relative = imuToCamera.at(1) * imuToCamera.at(0).inverse();
        // stereoRectify expects the rotation and translation that take points from the first
        // camera's frame to the second's, which is the direction of `relative`. Swapping the two
        // inverts the sign of the baseline.
        const Eigen::Matrix3d R = relative.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = relative.block<3, 1>(0, 3);
        // Identical camera positions come back as round-off, not as an exact 0.
        if (t.norm() < MIN_BASELINE) {
            util::throwError("Stereo rectifier requires non-zero translation between cameras.");
        }

        cv::Mat cvK0, cvK1, cvR, cvT;
        cv::eigen2cv(K0, cvK0);
        cv::eigen2cv(K1, cvK1);
        cv::eigen2cv(R, cvR);
        cv::eigen2cv(t, cvT);
        // Five zero coefficients tell OpenCV that the lenses have no distortion, so the result
        // depends on intrinsics and relative pose alone.
        const cv::Mat zeros = cv::Mat::zeros(1, 5, CV_64F);
        cv::Mat cvR0, cvR1, cvP0, cvP1, cvQ;
        // CALIB_ZERO_DISPARITY gives both views the same principal point, so a point at infinity
        // has disparity 0 before the shifts below. The empty size keeps the input resolution;
        // scaling to the output size is done by hand afterwards.
        cv::stereoRectify(cvK0, zeros, cvK1, zeros, cv::Size(width, height), cvR, cvT, cvR0,
                          cvR1, cvP0, cvP1, cvQ, cv::CALIB_ZERO_DISPARITY, -1.0, cv::Size(0, 0));

        Eigen::Matrix3d rectify[2];
        Eigen::Matrix<double, 3, 4> projection[2];
        Eigen::Matrix4d Q;
        cv::cv2eigen(cvR0, rectify[0]);
        cv::cv2eigen(cvR1, rectify[1]);
        cv::cv2eigen(cvP0, projection[0]);
        cv::cv2eigen(cvP1, projection[1]);
        cv::cv2eigen(cvQ, Q);

        const int rectifiedWidth = settings.undistortWidth;
        const float ratio =
            rectifiedWidth > 0 ? static_cast<float>(rectifiedWidth) / static_cast<float>(width)
                               : 1.0f;
        int outWidth = width;
        int outHeight = height;
        if (rectifiedWidth > 0) {
            outWidth = rectifiedWidth;
            // Rounds to the nearest row. For example, 752x480 with an undistortWidth of 400 gives
            // a ratio of about 0.532 and a height of 255.3, stored as 255.
            outHeight =
                static_cast<int>(static_cast<double>(static_cast<float>(height) * ratio) + 0.5);
        }

        double fx[2], fy[2], cx[2], cy[2];
        std::shared_ptr<const Camera> cameras[2];
        for (int i = 0; i < 2; ++i) {
            // The horizontal shift has opposite signs in the two cameras, which moves their views
            // apart and offsets the disparity. The shift is in units of focal length: 0.1 with fx
            // = 400 moves cx by +40 pixels in camera 0 and -40 in camera 1.
            const double sign = i == 0 ? 1.0 : -1.0;
            fx[i] = ratio * projection[i](0, 0);
            fy[i] = ratio * projection[i](1, 1);
            cx[i] = sign * settings.rectifiedPrincipalPointShiftX * fx[i] +
                    ratio * projection[i](0, 2);
            cy[i] = settings.rectifiedPrincipalPointShiftY * fy[i] + ratio * projection[i](1, 2);

            Camera::Parameters rectified;
            rectified.focalLengthX = fx[i];
            rectified.focalLengthY = fy[i];
            rectified.principalPointX = cx[i];
            rectified.principalPointY = cy[i];
            rectified.fieldOfView = 180.0f;
            // Both cameras get the same model number, 3 for cylindrical output and 0 otherwise.
            rectified.model = settings.undistortCylindrical ? 3 : 0;
            // OpenCV's rotation takes camera rays into the rectified frame; the
            // camera models want the way back (rectified ray to camera ray).
            const Eigen::Matrix3d rectifiedToCamera = rectify[i].transpose();
            cameras[i] = Camera::create(rectified, outWidth, outHeight, &rectifiedToCamera);
        }
        pair = {cameras[0], cameras[1]};

        // The inverse baseline from OpenCV's matrix. It is per metre and not per pixel, so unlike
        // the focal lengths and centres it must not be multiplied by `ratio`.
        const double q = Q(3, 2);
        Eigen::Matrix4d M;
        // Maps (x, y, d, 1) to (x - cx0, y - cy0, fx0, q (d - (cx0 - cx1))), where the last term
        // removes the disparity caused by the principal point shifts. With fx0 = 500, q = 10,
        // equal centres and d = 20, the last value is 200 and the depth is 500 / 200 = 2.5 m.
        M << 1.0, 0.0, 0.0, -cx[0],
             0.0, 1.0, 0.0, -cy[0],
             0.0, 0.0, 0.0, fx[0],
             0.0, 0.0, q, (cx[0] - cx[1]) * -q;
        Eigen::Matrix4d toCamera = Eigen::Matrix4d::Identity();
        // The transpose of a rotation is its inverse, so this turns points from the rectified
        // frame back into camera 0's own frame. It must be applied after M, which works in the
        // rectified frame.
        toCamera.topLeftCorner<3, 3>() = rectify[0].transpose();
        disparityToPoint = toCamera * M;
    }

    CameraPair rectifiedCameras() const override { return pair; }
    Eigen::Matrix4d disparityToPointMatrix() const override { return disparityToPoint; }

private:
    Eigen::Matrix4d disparityToPoint;
    CameraPair pair;
};

} // namespace

StereoRectifier::~StereoRectifier() = default;

std::unique_ptr<StereoRectifier> StereoRectifier::create(
    int width, int height, const Camera::Parameters &camera0, const Camera::Parameters &camera1,
    const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters) {
    return std::make_unique<RectifierImplementation>(width, height, camera0, camera1, imuToCamera,
                                                     parameters);
}

} // namespace tracker
