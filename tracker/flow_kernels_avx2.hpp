#ifndef TERVALO_TRACKER_FLOW_KERNELS_AVX2_HPP
#define TERVALO_TRACKER_FLOW_KERNELS_AVX2_HPP

// Pyramidal Lucas-Kanade flow with AVX2: OpenCV's sparse flow
// (calcOpticalFlowPyrLK of its x86 build) with the same integer window
// interpolation and the same floating-point sums in the same order, so every
// found point and status is OpenCV's to the bit. Plain functions, no state;
// any thread may call them.

#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

namespace tracker {

// Whether this processor runs the kernel (AVX2); decided once per process.
bool avx2FlowAvailable();

struct Avx2FlowRequest {
    // Pyramids in OpenCV's layout with derivatives: level, derivative, level, ...
    const std::vector<cv::Mat> *source = nullptr;
    const std::vector<cv::Mat> *target = nullptr;
    // Points as (x, y) float pairs; target holds the guesses when useInitialGuess.
    const float *sourcePoints = nullptr;
    float *targetPoints = nullptr;
    std::uint8_t *statuses = nullptr;
    int count = 0;
    int window = 0;
    int maxLevel = 0;
    int iterations = 0;
    double epsilon = 0.0;
    bool useInitialGuess = false;
    float minEigenvalue = 0.0f;
};

// Runs the flow and returns true, or returns false without writing anything
// when the request is outside what the kernel covers (no AVX2, windows other
// than 8 to 11, pyramids not in the layout or with too little padding); the
// caller then runs OpenCV's own.
bool avx2PyramidalFlow(const Avx2FlowRequest &request);

} // namespace tracker

#endif
