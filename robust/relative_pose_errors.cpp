#include "robust/relative_pose_errors.hpp"

namespace robust {

void relativePoseErrors(const FeatureCorrespondence *data, std::size_t count,
                        const RelativePose &pose, double *output, ErrorCode code) {
    if (code == ErrorCode::BEST && relativePoseErrorsAvx2Available()) {
        relativePoseErrorsAvx2(data, count, pose, output);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) output[i] = relativePoseError(data[i], pose);
}

} // namespace robust
