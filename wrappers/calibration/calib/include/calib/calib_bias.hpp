#ifndef TERVALO_CALIB_CALIB_BIAS_HPP
#define TERVALO_CALIB_CALIB_BIAS_HPP

// The IMU bias blocks of the calibration record: per inertial sensor an
// additive bias b and a scale-and-misalignment matrix M that turn a raw
// sample x into the calibrated y = (I + M) x - b.
// - calib::CalibAccelBias: 9 values, b then the lower triangle of M in column
//   order ((0,0), (1,0), (2,0), (1,1), (2,1), (2,2)).
// - calib::CalibGyroBias: 12 values, b then all of M column by column.
// The camera-IMU calibration estimates the values by plain addition of
// increments. Plain values held inside calib::Calibration; any thread.

#include <Eigen/Core>

namespace calib {

// What both blocks share: the value vector, its additive bias part and the
// calibration of a sample; Derived supplies scale() (M without the identity).
template <typename Derived, int N>
class ImuBiasBlock {
public:
    using Values = Eigen::Matrix<double, N, 1>;
    static constexpr int SIZE = N;

    // The raw values, in the order above.
    const Values &getParam() const { return values_; }
    Values &getParam() { return values_; }
    void setParam(const Values &values) { values_ = values; }

    // Adds an increment to every value, without bounds.
    void addIncrement(const Values &increment) { values_ += increment; }

    Eigen::Vector3d bias() const { return values_.template head<3>(); }

    // (I + M) x - b.
    Eigen::Vector3d getCalibrated(const Eigen::Vector3d &raw) const {
        return raw + static_cast<const Derived &>(*this).scale() * raw - bias();
    }

    void getBiasAndScale(Eigen::Vector3d &biasOut, Eigen::Matrix3d &scaleOut) const {
        biasOut = bias();
        scaleOut = static_cast<const Derived &>(*this).scale();
    }

protected:
    Values values_ = Values::Zero();
};

class CalibAccelBias : public ImuBiasBlock<CalibAccelBias, 9> {
public:
    // M without the identity; zero above the diagonal.
    Eigen::Matrix3d scale() const;
    // d getCalibrated(raw) / d values.
    Eigen::Matrix<double, 3, 9> calibratedJacobian(const Eigen::Vector3d &raw) const;
};

class CalibGyroBias : public ImuBiasBlock<CalibGyroBias, 12> {
public:
    // M without the identity.
    Eigen::Matrix3d scale() const;
    // d getCalibrated(raw) / d values.
    Eigen::Matrix<double, 3, 12> calibratedJacobian(const Eigen::Vector3d &raw) const;
};

} // namespace calib

#endif
