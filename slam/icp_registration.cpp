/*
 * Adapts one ICP object to the key-frame registration interface and to the loop-closure hooks.
 * Both routes call the ICP and copy its result into the caller's own type, and each shares
 * ownership of it, so it lives as long as the adapter or a hook does.
 */
#include "slam/icp_registration.hpp"

#include <utility>

#include "slam/key_frame_icp.hpp"
#include "slam/map/map.hpp"
#include "slam/multiway_registration.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

class IcpRegistration : public PointCloudRegistration {
public:
    IcpRegistration(std::shared_ptr<ICP> icp, std::unique_ptr<MultiwayRegistration> multiway)
        : icp(std::move(icp)), multiway(std::move(multiway)) {
        // The parameter of the same name has been moved from, so the check must name the member.
        TERVALO_CHECK(this->icp);
    }

    Refinement refine(Map &map, const KeyFrame &previous, const KeyFrame &keyFrame) override {
        const ICP::Result r = icp->refineVioTransform(map, previous, keyFrame);
        Refinement refinement;
        refinement.success = r.success;
        refinement.relativePose = r.relativePose;
        return refinement;
    }

    void registerMap(Map &map) override {
        // Without a multi-way step this does nothing.
        if (multiway) multiway->run(map);
    }

private:
    std::shared_ptr<ICP> icp;
    std::unique_ptr<MultiwayRegistration> multiway;
};

KeyFrameAlignment alignment(const ICP::Result &r, const KeyFrame *keyFrame) {
    KeyFrameAlignment a;
    a.success = r.success;
    a.relativePose = r.relativePose;
    a.keyFrame = keyFrame;
    return a;
}

} // namespace

std::unique_ptr<PointCloudRegistration> makeIcpRegistration(std::shared_ptr<ICP> icp,
                                                            std::unique_ptr<MultiwayRegistration> multiway) {
    return std::make_unique<IcpRegistration>(std::move(icp), std::move(multiway));
}

void setIcpHooks(LoopClosureSteps::Hooks &hooks, const std::shared_ptr<ICP> &icp) {
    if (!icp) return;
    hooks.refineLoopClosureTransform = [icp](Map &map, const KeyFrame &candidate, const KeyFrame &keyFrame,
                                             const util::SE3 &estimate) {
        // The candidate is reported even when success is false.
        return alignment(icp->refineLoopClosureTransform(map, candidate, keyFrame, estimate), &candidate);
    };
    hooks.proximityDetection = [icp](Map &map, const KeyFrame &keyFrame) {
        const KeyFrame *found = nullptr;
        // A statement of its own: inside the alignment() call, found could be read before the
        // detection has set it, as argument order is unspecified.
        const ICP::Result r = icp->proximityDetection(map, found, keyFrame);
        return alignment(r, found);
    };
}

} // namespace slam
