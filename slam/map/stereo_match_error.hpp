#ifndef TERVALO_SLAM_MAP_STEREO_MATCH_ERROR_HPP
#define TERVALO_SLAM_MAP_STEREO_MATCH_ERROR_HPP

// slam::StereoMatchError: how a camera's views that the tracker matches from
// camera 0's (a stereo pair's second camera) err against camera 0's own, as
// the solves of the map measure it from their residuals. Per axis of the
// residual, a view's error is e = e0 + d: camera 0's tracking error e0 and
// the match error d. Its conditional model gives the view's residual given
// camera 0's as scale (e - slope e0), the scale relative to camera 0's
// weight. A recording's match error is its own (low texture matches
// coarser than plain walls), so it is measured, not set.
//
// Owned by its slam::Camera; the map's thread uses it.

#include <vector>

#include <Eigen/Core>

namespace slam {

struct StereoMatchError {
    // Per axis: the mean squares of e0 and of d and their mean product over
    // the solves so far (solves 0: nothing measured yet).
    Eigen::Vector2f trackSquare = Eigen::Vector2f::Zero();
    Eigen::Vector2f matchSquare = Eigen::Vector2f::Zero();
    Eigen::Vector2f product = Eigen::Vector2f::Zero();
    int solves = 0;

    // Adds one solve's pairs (e0 x, e0 y, e x, e y) after the solve; too few
    // pairs leave the figures as they were.
    void add(const std::vector<Eigen::Vector4f> &pairs);

    // The conditional model per axis: slope, scale and the sigma of
    // e - slope e0 (the residuals' units; a pair past a few of them is a
    // mismatch). Before any measurement, a default from the recordings
    // measured against the truth, with sigma 0 (unknown).
    struct Model {
        Eigen::Vector2f slope;
        Eigen::Vector2f scale;
        Eigen::Vector2f sigma;
    };
    Model model() const;
};

} // namespace slam

#endif
