/*
 * Builds the VectorIndex implementation that the vector config names. create_vector_index handles
 * the in-memory and Upstash providers. open_vector_index adds the durable flat index for a section
 * with a path, and passes any other section to create_vector_index.
 */
#include "vector/vector_index.hpp"

#include "trace/trace.hpp"
#include "vector/flat_index.hpp"
#include "vector/upstash_index.hpp"

namespace kova::vector {

Result<std::shared_ptr<VectorIndex>> create_vector_index(const VectorConfig& config, asio::any_io_executor executor) {
  // An empty provider counts as "flat"; this in-memory index ranks by cosine.
  if (config.provider == "flat" || config.provider.empty()) {
    KOVA_INFO("kova_vector", "using in-memory FlatIndex");
    return std::make_shared<FlatIndex>(DistanceMetric::Cosine);
  }
  if (config.provider == "upstash") {
    // The URL is checked before the token, so a section missing both reports only upstash_url.
    if (!config.upstash_url) return fail(ErrorKind::Config, "upstash_url is required");
    if (!config.upstash_token) return fail(ErrorKind::Config, "upstash_token is required");
    KOVA_INFO("kova_vector", "using UpstashVectorIndex", {"url", *config.upstash_url});
    // collection_name becomes the Upstash namespace.
    return std::make_shared<UpstashVectorIndex>(*config.upstash_url, *config.upstash_token, config.collection_name,
                                                std::move(executor));
  }
  return fail(ErrorKind::Config, "unknown vector store provider: " + config.provider);
}

asio::awaitable<Result<std::shared_ptr<VectorIndex>>> open_vector_index(const VectorConfig& config,
                                                                        std::shared_ptr<sqlite::Worker> file,
                                                                        asio::any_io_executor executor) {
  if (!config.path) co_return create_vector_index(config, std::move(executor));
  // A path with any provider other than flat or empty is rejected before the file is touched.
  if (config.provider != "flat" && !config.provider.empty()) {
    co_return fail(ErrorKind::Config, "vector.path applies to the \"flat\" provider only");
  }
  auto index = co_await FlatIndex::open(std::move(file));
  // A failure to open the file is passed up unchanged.
  if (!index) co_return std::unexpected(index.error());
  KOVA_INFO("kova_vector", "using durable FlatIndex", {"path", *config.path}, {"entries", (*index)->size()});
  co_return *index;
}

}  // namespace kova::vector
