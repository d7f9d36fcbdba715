#ifndef TERVALO_TRACKER_LUCAS_KANADE_HPP
#define TERVALO_TRACKER_LUCAS_KANADE_HPP

// Sparse pyramidal Lucas-Kanade flow over grey 8-bit level images: the
// optical flow's kernel. Each point's window is matched from the coarsest
// level down; the window's gradients come from the source level itself
// (Scharr on the bilinearly sampled window), so the pyramids hold images only.
// The inner loops exist twice, compiled for the build's processor and for
// AVX2, from one source and with the same arithmetic in the same order: both
// give bit for bit the same points. Free functions without state; any thread
// may call them with its own scratch.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/feature.hpp"
#include "tracker/lucas_kanade_kernel.hpp"

namespace tracker {

enum class FlowKernel { PORTABLE, AVX2 };

// AVX2 where the processor has it, otherwise the portable code; decided once.
FlowKernel fastestFlowKernel();

// Reflected pixels that must surround every level image inside its buffer
// for a window of this side: the kernel reads that far without checks.
int lucasKanadeBorder(int window);

struct LucasKanadeSettings {
    // Side of the square window (3 or more; even sides as odd ones, centred).
    int window = 11;
    // Iterations per level (0 to 100; 0 keeps the start at every level).
    int iterations = 20;
    // A level ends once a step is at most this long (pixels, 0 to 10).
    double epsilon = 0.03;
    // Smallest eigenvalue of the window's gradient matrix per window pixel,
    // in squared intensity levels per pixel over 1024: below it a point is lost.
    double minEigenvalue = 0.001;
};

// Per-thread working memory of the kernel, sized on first use.
struct LucasKanadeScratch {
    std::vector<float> gradientX;
    std::vector<float> gradientY;
    std::vector<float> values;
    std::vector<float> dx;
    std::vector<float> dy;
    int window = 0;
    std::vector<lucas_kanade_kernel::Level> levels;
    // Copies of levels given without border.
    std::vector<cv::Mat> padded;
};

// Follows `count` points from the source levels to the target levels (level
// 0 first, `levelCount` of each, 8-bit grey; level l has the size of level 0
// halved l times, rounded up). Levels without lucasKanadeBorder
// pixels of reflected border in their buffer are copied with one first. `target` holds the initial guesses when
// `useInitialGuess` and receives the found points; found[i] becomes 1 for a
// point tracked on level 0, else 0 (its window left the image or had too
// little texture).
void lucasKanade(const cv::Mat *sourceLevels, const cv::Mat *targetLevels, int levelCount,
                 const Feature::Point *source, Feature::Point *target, std::uint8_t *found,
                 std::size_t count, bool useInitialGuess, const LucasKanadeSettings &settings,
                 FlowKernel kernel, LucasKanadeScratch &scratch);

} // namespace tracker

#endif
