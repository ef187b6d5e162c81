// How the index's columns and lists grow.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kova::vector::internal {

// Makes room for `more` elements, growing by half rather than doubling:
// slack is most of what an entry costs beyond its vector and payload.
// `least` is the capacity a first allocation takes, for columns that
// usually hold several elements.
template <class T>
void make_room(std::vector<T>& v, std::size_t more = 1, std::size_t least = 0) {
  std::size_t needed = v.size() + more;
  if (needed > v.capacity()) v.reserve(std::max({needed, least, v.capacity() + v.capacity() / 2}));
}

}  // namespace kova::vector::internal
