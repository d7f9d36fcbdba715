#ifndef TERVALO_API_MAPPING_HPP
#define TERVALO_API_MAPPING_HPP

// Public outputs of the mapper. A mapper output is built by the mapper and
// shared read-only (std::shared_ptr<const MapperOutput>) with the mapper
// callback, which runs on the session's delivery threads.

namespace tervalo {
namespace mapping {

// One delivery of the mapper; its contents are added with the mapper.
struct MapperOutput {
};

} // namespace mapping
} // namespace tervalo

#endif
