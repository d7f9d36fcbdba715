#include "slam/map/stereo_match_error.hpp"

#include <algorithm>
#include <cmath>

namespace slam {
namespace {

// Fewer pairs give figures too coarse to weigh a window with.
constexpr std::size_t MIN_PAIRS = 30;
// Pairs past this many robust sigmas (either axis' e0 or d) are mismatches,
// not the error the model describes.
constexpr float TRIM_SIGMAS = 3.0f;
// The solves overlap (each window shares most key frames with the last): a
// new solve's figures count with at most this weight.
constexpr float MIN_NEW_WEIGHT = 0.05f;
// Bounds of the scale, against a degenerate measurement.
constexpr float MIN_SCALE = 0.5f;
constexpr float MAX_SCALE = 5.0f;
// Before any measurement: the correlation 0.8 of equal errors, the lowest
// x figure against the truth (low texture 0.82, plain walls 0.91).
constexpr float DEFAULT_SLOPE = 0.8f;
constexpr float DEFAULT_SCALE = 1.0f / 0.6f;

// The median absolute value as a Gaussian sigma.
float robustSigma(std::vector<float> &values) {
    if (values.empty()) return 0.0f;
    auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return 1.4826f * *middle;
}

} // namespace

void StereoMatchError::add(const std::vector<Eigen::Vector4f> &pairs) {
    if (pairs.size() < MIN_PAIRS) return;
    Eigen::Vector2f trackSigma, matchSigma;
    std::vector<float> values(pairs.size());
    for (int axis = 0; axis < 2; ++axis) {
        for (std::size_t i = 0; i < pairs.size(); ++i) values[i] = std::abs(pairs[i][axis]);
        trackSigma[axis] = robustSigma(values);
        for (std::size_t i = 0; i < pairs.size(); ++i) values[i] = std::abs(pairs[i][axis + 2] - pairs[i][axis]);
        matchSigma[axis] = robustSigma(values);
    }
    if (!(trackSigma.minCoeff() > 0.0f) || !(matchSigma.minCoeff() > 0.0f)) return;
    Eigen::Vector2f track = Eigen::Vector2f::Zero(), match = Eigen::Vector2f::Zero(), cross = Eigen::Vector2f::Zero();
    std::size_t kept = 0;
    for (const Eigen::Vector4f &p : pairs) {
        const Eigen::Vector2f e0 = p.head<2>();
        const Eigen::Vector2f d = p.tail<2>() - e0;
        if ((e0.cwiseAbs().array() > TRIM_SIGMAS * trackSigma.array()).any() ||
            (d.cwiseAbs().array() > TRIM_SIGMAS * matchSigma.array()).any()) {
            continue;
        }
        track += e0.cwiseAbs2();
        match += d.cwiseAbs2();
        cross += e0.cwiseProduct(d);
        ++kept;
    }
    if (kept < MIN_PAIRS) return;
    const float n = float(kept);
    const float weight = std::max(1.0f / float(solves + 1), MIN_NEW_WEIGHT);
    trackSquare += weight * (track / n - trackSquare);
    matchSquare += weight * (match / n - matchSquare);
    product += weight * (cross / n - product);
    ++solves;
}

StereoMatchError::Model StereoMatchError::model() const {
    Model m;
    if (solves == 0) {
        m.slope.setConstant(DEFAULT_SLOPE);
        m.scale.setConstant(DEFAULT_SCALE);
        m.sigma.setZero();
        return m;
    }
    for (int axis = 0; axis < 2; ++axis) {
        const float track = std::max(trackSquare[axis], 1e-20f);
        // The regression of e on e0: slope 1 + E[e0 d] / E[e0^2].
        const float slope = std::clamp(1.0f + product[axis] / track, 0.0f, 1.0f);
        const float rest = 1.0f - slope;
        // var(e - slope e0) = E[(d + (1 - slope) e0)^2].
        const float conditional =
            std::max(matchSquare[axis] + 2.0f * rest * product[axis] + rest * rest * track, 1e-20f);
        m.slope[axis] = slope;
        m.scale[axis] = std::clamp(std::sqrt(track / conditional), MIN_SCALE, MAX_SCALE);
        m.sigma[axis] = std::sqrt(conditional);
    }
    return m;
}

} // namespace slam
