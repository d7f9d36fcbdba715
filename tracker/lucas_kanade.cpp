/*
 * Turns a flow request into a kernel::Job and runs it. Each level is first given enough border,
 * then the scratch is sized for the window, and the job gets raw pointers into the caller's arrays
 * and the scratch. The kernel does no bounds checks of its own on pixel reads, so the border width
 * here and its read pattern must change together.
 */
#include "tracker/lucas_kanade.hpp"

#include <algorithm>

#include <opencv2/core.hpp>

#include "tracker/lucas_kanade_kernel.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

namespace kernel = lucas_kanade_kernel;

// The kernel walks points as one flat float array from the first x, so no padding may come between
// them.
static_assert(sizeof(Feature::Point) == 2 * sizeof(float));

// More would not converge anyway.
constexpr int MAX_ITERATIONS = 100;
constexpr double MAX_EPSILON = 10.0;

bool processorHasAvx2() {
#if TERVALO_FLOW_AVX2_KERNEL
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// A level without enough border is copied into `padded` with a reflected one.
kernel::Level levelOf(const cv::Mat &image, int border, cv::Mat &padded) {
    TERVALO_CHECK(image.type() == CV_8UC1);
    cv::Size whole;
    cv::Point offset;
    image.locateROI(whole, offset);
    const bool bordered = offset.x >= border && offset.y >= border &&
                          whole.width - offset.x - image.cols >= border &&
                          whole.height - offset.y - image.rows >= border;
    cv::Mat level = image;
    if (!bordered) {
        // BORDER_ISOLATED makes OpenCV reflect the view's own pixels; otherwise it would take
        // neighbours from the parent buffer.
        cv::copyMakeBorder(image, padded, border, border, border, border,
                           cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
        level = padded(cv::Rect(border, border, image.cols, image.rows));
    }
    // The result owns no pixels: the caller's image or `padded` must live until the kernel
    // returns.
    return {level.data, static_cast<std::ptrdiff_t>(level.step[0]), level.cols, level.rows};
}

} // namespace

FlowKernel fastestFlowKernel() {
    static const FlowKernel fastest =
        processorHasAvx2() ? FlowKernel::AVX2 : FlowKernel::PORTABLE;
    return fastest;
}

// A window of 11 gives 20 / 8 * 8 + 8 = 24. Its corner may sit on the last column, from where the
// eight-byte loads reach 16 pixels further.
int lucasKanadeBorder(int window) { return (window + 2 + 7) / 8 * 8 + 8; }

void lucasKanade(const cv::Mat *sourceLevels, const cv::Mat *targetLevels, int levelCount,
                 const Feature::Point *source, Feature::Point *target, std::uint8_t *found,
                 std::size_t count, bool useInitialGuess, const LucasKanadeSettings &settings,
                 FlowKernel choice, LucasKanadeScratch &scratch) {
    TERVALO_CHECK(levelCount >= 1 && settings.window >= 3);
    if (count == 0) return;
    const int side = settings.window;
    const int border = lucasKanadeBorder(side);
    scratch.levels.clear();
    // Sources use the even slots and targets the odd ones, while `levels` lists all sources before
    // the targets.
    scratch.padded.resize(2 * static_cast<std::size_t>(levelCount));
    for (int l = 0; l < levelCount; ++l) {
        scratch.levels.push_back(levelOf(sourceLevels[l], border, scratch.padded[2 * l]));
    }
    for (int l = 0; l < levelCount; ++l) {
        scratch.levels.push_back(levelOf(targetLevels[l], border, scratch.padded[2 * l + 1]));
    }
    // Rebuilt only when the side changes. Side 11 takes 12 grid rows of 24 floats and 11 window
    // rows of 16.
    if (scratch.window != side) {
        // The lanes past the computed ones stay zero: the samples read them.
        const std::size_t grid = static_cast<std::size_t>(kernel::gridStride(side)) * (side + 1);
        const std::size_t window = static_cast<std::size_t>(kernel::windowStride(side)) * side;
        scratch.gradientX.assign(grid, 0.0f);
        scratch.gradientY.assign(grid, 0.0f);
        scratch.values.assign(window, 0.0f);
        scratch.dx.assign(window, 0.0f);
        scratch.dy.assign(window, 0.0f);
        scratch.window = side;
    }

    kernel::Job job;
    job.source = scratch.levels.data();
    job.target = scratch.levels.data() + levelCount;
    job.levelCount = levelCount;
    job.points = &source->x;
    job.found = &target->x;
    job.status = found;
    job.count = count;
    job.useInitialGuess = useInitialGuess;
    job.side = side;
    job.iterations = std::clamp(settings.iterations, 0, MAX_ITERATIONS);
    // Clamped before squaring, since -1 would otherwise turn into a threshold of 1.
    const float epsilon = static_cast<float>(std::clamp(settings.epsilon, 0.0, MAX_EPSILON));
    job.epsilonSquared = epsilon * epsilon;
    job.minEigenvalue = static_cast<float>(settings.minEigenvalue);
    job.gradientX = scratch.gradientX.data();
    job.gradientY = scratch.gradientY.data();
    job.values = scratch.values.data();
    job.dx = scratch.dx.data();
    job.dy = scratch.dy.data();
#if TERVALO_FLOW_AVX2_KERNEL
    // A request for AVX2 on a processor without it falls through to the portable kernel instead of
    // hitting an illegal instruction.
    if (choice == FlowKernel::AVX2 && fastestFlowKernel() == FlowKernel::AVX2) {
        kernel::trackAvx2(job);
        return;
    }
#endif
    kernel::trackPortable(job);
}

} // namespace tracker
