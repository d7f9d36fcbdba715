/*
 * Keeps a stack of 8-bit images of shrinking size for one input image at a time. The constructor
 * fixes the level sizes, build fills the levels from the largest down, and level and visualize
 * then read them; before the first build their pixels are uninitialised.
 */
#include "tracker/descriptors/slam_image_pyramid.hpp"

#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"

namespace slam {
namespace {

class ImagePyramidImpl : public ImagePyramid {
public:
    ImagePyramidImpl(int width, int height, const odometry::ParametersSlam &settings) {
        double scale = 1.0;
        for (unsigned i = 0; i < settings.orbPyramidLevels; ++i) {
            // Rounded to the nearest pixel from the unrounded running scale, so errors do not add
            // up: with 480 rows and factor 1.2 the levels have 480, 400, 333 and 278 rows.
            const int rows = static_cast<int>(height * scale + 0.5);
            const int cols = static_cast<int>(width * scale + 0.5);
            levels.emplace_back(rows, cols, CV_8UC1);
            scale /= settings.orbScaleFactor;
        }
    }

    void build(const cv::Mat &image) override {
        if (levels.empty()) throw std::out_of_range("image pyramid without levels");
        image.copyTo(levels[0]);
        // Ascending order matters, since each level is made from the one just written.
        for (std::size_t i = 1; i < levels.size(); ++i) {
            // The destination keeps the size fixed at creation.
            cv::resize(levels[i - 1], levels[i], levels[i].size(), 0.0, 0.0, cv::INTER_LINEAR);
        }
    }

    std::size_t levelCount() const override { return levels.size(); }

    const cv::Mat &level(std::size_t index) const override { return levels.at(index); }

    cv::Mat &visualize(cv::Mat &output) const override {
        if (levels.empty()) throw std::out_of_range("image pyramid without levels");
        levels[0].copyTo(output);
        for (std::size_t i = 1; i < levels.size(); ++i) {
            // The rectangle is a view into `output`, so the copy lands in place; it must fit
            // inside level 0.
            levels[i].copyTo(output(cv::Rect(0, 0, levels[i].cols, levels[i].rows)));
        }
        return output;
    }

private:
    std::vector<cv::Mat> levels;
};

} // namespace

std::unique_ptr<ImagePyramid> ImagePyramid::create(int width, int height,
                                                   const odometry::ParametersSlam &settings) {
    return std::make_unique<ImagePyramidImpl>(width, height, settings);
}

} // namespace slam
