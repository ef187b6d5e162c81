#include "vector/vector_index.hpp"

#include "trace/trace.hpp"
#include "vector/flat_index.hpp"

namespace kova::vector {

Result<std::shared_ptr<VectorIndex>> create_vector_index(const VectorConfig& config) {
  if (config.provider == "flat" || config.provider.empty()) {
    KOVA_INFO("kova_vector", "using in-memory FlatIndex");
    return std::make_shared<FlatIndex>(DistanceMetric::Cosine);
  }
  return fail(ErrorKind::Config, "unknown vector store provider: " + config.provider);
}

}  // namespace kova::vector
