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

asio::awaitable<Result<std::shared_ptr<VectorIndex>>> open_vector_index(const VectorConfig& config,
                                                                        std::shared_ptr<sqlite::Worker> file) {
  if (!config.path) co_return create_vector_index(config);
  if (config.provider != "flat" && !config.provider.empty()) {
    co_return fail(ErrorKind::Config, "vector.path applies to the \"flat\" provider only");
  }
  auto index = co_await FlatIndex::open(std::move(file));
  if (!index) co_return std::unexpected(index.error());
  KOVA_INFO("kova_vector", "using durable FlatIndex", {"path", *config.path}, {"entries", (*index)->size()});
  co_return *index;
}

}  // namespace kova::vector
