/*
 * Picks the descriptor back end for slamDescriptorType and defines the one built on the own ORB.
 * The factory passes the slam settings to the chosen back end, which builds the kind's properties
 * once and a matcher that works on them. Detectors are made later, on request, for one image size
 * each. Kinds without a back end end in an error rather than a null pointer.
 */
#include "tracker/descriptors/descriptors.hpp"

#include "config/parameters.hpp"
#include "tracker/descriptors/descriptor_properties.hpp"
#include "tracker/descriptors/descriptor_utils.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

using Kind = odometry::ParametersSlam::SlamDescriptorType;

// The own ORB back end; its matcher ignores descriptorUtilsVariant.
class DescriptorsImpl : public Descriptors {
public:
    explicit DescriptorsImpl(const odometry::ParametersSlam &settings)
        : orbProperties(DescriptorProperties::createOrb(settings)),
          orbUtils(DescriptorUtils::createBruteForce(*orbProperties)) {}

    std::unique_ptr<Detector> createDetector(int width, int height, int budget, float,
                                             const odometry::Parameters &parameters) override {
        return createOrbDetector(width, height, budget, parameters);
    }
    DescriptorUtils &utils() override { return *orbUtils; }
    const DescriptorProperties &properties() const override { return *orbProperties; }

private:
    // Must stay declared before orbUtils: members are built in declaration order and destroyed in
    // reverse, so the matcher can refer to the properties for its whole life.
    std::unique_ptr<DescriptorProperties> orbProperties;
    std::unique_ptr<DescriptorUtils> orbUtils;
};

} // namespace

std::unique_ptr<Descriptors> Descriptors::create(const odometry::Parameters &parameters) {
    const int kind = parameters.slam.slamDescriptorType;
    if (kind == int(Kind::ORB)) return std::make_unique<DescriptorsImpl>(parameters.slam);
    if (kind == int(Kind::OPENCV_ORB) || kind == int(Kind::OPENCV_SIFT)) {
        return createOpenCvDescriptors(parameters.slam);
    }
    if (kind == int(Kind::ONNX))
        util::throwError("ONNX descriptors are not supported in this build.");
    // The float kinds have no extractor in this build.
    util::throwInternalError(__LINE__);
}

} // namespace slam
