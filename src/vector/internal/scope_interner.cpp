#include "vector/internal/scope_interner.hpp"

#include "vector/internal/growth.hpp"

namespace kova::vector::internal {

std::uint32_t ScopeInterner::acquire(const Json& value) {
  if (!value.is_string()) return 0;
  const auto& text = value.get_ref<const std::string&>();
  auto it = codes_.find(text);
  if (it != codes_.end()) {
    ++refs_[it->second];
    return it->second;
  }
  // Grow the columns before touching the map, so a failure changes nothing.
  make_room(refs_);
  make_room(texts_);
  std::uint32_t code = free_.empty() ? static_cast<std::uint32_t>(refs_.size()) : free_.back();
  auto [entry, inserted] = codes_.emplace(text, code);
  if (!free_.empty()) {
    free_.pop_back();
    refs_[code] = 1;
    texts_[code] = &entry->first;
  } else {
    refs_.push_back(1);
    texts_.push_back(&entry->first);
  }
  return code;
}

void ScopeInterner::release(std::uint32_t code) noexcept {
  if (code == 0 || --refs_[code] != 0) return;
  codes_.erase(codes_.find(*texts_[code]));  // by iterator: the key lives in the node
  texts_[code] = nullptr;
  try {
    free_.push_back(code);
  } catch (...) {
    // Losing a code to reuse only costs a slot of the columns.
  }
}

std::optional<std::uint32_t> ScopeInterner::lookup(const std::string& text) const {
  auto it = codes_.find(text);
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

void ScopeInterner::clear() noexcept {
  codes_.clear();
  refs_.assign(1, 0);
  texts_.assign(1, nullptr);
  free_.clear();
}

}  // namespace kova::vector::internal
