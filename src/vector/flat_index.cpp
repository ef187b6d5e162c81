#include "vector/flat_index.hpp"

#include <mutex>
#include <new>

namespace kova::vector {
namespace {

// Allocation failure is the one way a table operation fails; the table is
// left as it was, so the error is reported and the index stays usable.
template <class F>
auto guarded(F&& f) -> Result<decltype(f())> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::VectorStore, "out of memory");
  }
}

}  // namespace

FlatIndex::FlatIndex(DistanceMetric metric, internal::Isa isa) : table_(metric, isa) {}

asio::awaitable<Result<void>> FlatIndex::insert(Uuid id, std::span<const float> vector, Json payload) {
  std::unique_lock lock(mutex_);
  co_return guarded([&] { table_.insert(id, vector, std::move(payload)); });
}

asio::awaitable<Result<std::vector<VectorSearchResult>>> FlatIndex::search(
    std::span<const float> query, std::size_t limit, const MemoryFilter* filter) {
  std::shared_lock lock(mutex_);
  co_return guarded([&] { return table_.search(query, limit, filter); });
}

asio::awaitable<Result<void>> FlatIndex::remove(Uuid id) {
  std::unique_lock lock(mutex_);
  co_return guarded([&] { table_.remove(id); });
}

asio::awaitable<Result<void>> FlatIndex::update(Uuid id, std::optional<std::span<const float>> vector,
                                                std::optional<Json> payload) {
  std::unique_lock lock(mutex_);
  auto found = guarded([&] { return table_.update(id, vector, std::move(payload)); });
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return fail(ErrorKind::NotFound, "vector entry " + id.to_string());
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<std::pair<std::vector<float>, Json>>>> FlatIndex::get(Uuid id) {
  std::shared_lock lock(mutex_);
  co_return guarded([&] { return table_.get(id); });
}

asio::awaitable<Result<std::vector<std::pair<Uuid, Json>>>> FlatIndex::list(
    const MemoryFilter* filter, std::optional<std::size_t> limit) {
  std::shared_lock lock(mutex_);
  co_return guarded([&] { return table_.list(filter, limit); });
}

asio::awaitable<Result<void>> FlatIndex::reset() {
  std::unique_lock lock(mutex_);
  table_.reset();
  co_return Result<void>{};
}

}  // namespace kova::vector
