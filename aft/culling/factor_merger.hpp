#ifndef TERVALO_AFT_CULLING_FACTOR_MERGER_HPP
#define TERVALO_AFT_CULLING_FACTOR_MERGER_HPP

// aft::mapCullingHelpers::FactorMerger: removes a key frame K that lies
// between its previous key frame P and a next key frame N, replacing the
// constraints P -> K and K -> N by one constraint P -> N with the same
// information about P and N: two recovered IMU factors merge algebraically;
// as soon as one of them is a VIO factor, K's neighbourhood is marginalised
// into a new VIO factor.
//
// Owned (std::unique_ptr) by the key-frame remover; runs on the thread that
// owns the map. The parameters given to create() must outlive it.

#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
struct Map;
struct KeyFrame;
} // namespace slam

namespace aft {
namespace mapCullingHelpers {

class FactorMerger {
public:
    static std::unique_ptr<FactorMerger> create(const odometry::Parameters &parameters);
    virtual ~FactorMerger() = default;
    // `removed` has a previous key frame; nextId follows it; boundId is not
    // read. True when K was removed (merged, or plainly when a constraint is
    // missing). False after one warning line when the merge failed; the map
    // is then unchanged. A constraint pair of other kinds than recovered IMU
    // factor or VIO factor fails an internal check.
    virtual bool merge(slam::Map &map, const slam::KeyFrame &removed, int nextId, int boundId) = 0;
};

} // namespace mapCullingHelpers
} // namespace aft

#endif
