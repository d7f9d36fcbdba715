#include "reconstruction/iso_octree/oct_node.hpp"

#include <new>

#include "util/error.hpp"

namespace isoOctree {

int OctNode::initChildren() {
    children.reset();
    // Running out of memory is the caller's error to handle; it must not end the process.
    std::unique_ptr<OctNode[]> fresh(new (std::nothrow) OctNode[8]);
    if (!fresh) util::throwError("Failed to initialize children in OctNode::initChildren");
    for (int c = 0; c < 8; ++c) fresh[c].parent = this;
    children = std::move(fresh);
    return 1;
}

} // namespace isoOctree
