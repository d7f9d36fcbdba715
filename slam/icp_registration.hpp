#ifndef TERVALO_SLAM_ICP_REGISTRATION_HPP
#define TERVALO_SLAM_ICP_REGISTRATION_HPP

// The built-in point-cloud registration of the synchronous SLAM: ICP of a
// key frame against its predecessor and multi-way registration over the map,
// plus the ICP hooks of the loop-closure steps over the same ICP. Owned by
// the synchronous SLAM and called on the SLAM thread.

#include <memory>

#include "slam/loop_closure_steps.hpp"
#include "slam/sync_slam_components.hpp"

namespace slam {

class ICP;
class MultiwayRegistration;

std::unique_ptr<PointCloudRegistration> makeIcpRegistration(std::shared_ptr<ICP> icp,
                                                            std::unique_ptr<MultiwayRegistration> multiway);

// Sets the loop-closure refinement and proximity-detection hooks to `icp`.
void setIcpHooks(LoopClosureSteps::Hooks &hooks, const std::shared_ptr<ICP> &icp);

} // namespace slam

#endif
