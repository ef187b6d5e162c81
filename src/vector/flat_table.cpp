#include "vector/flat_table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "core/words.hpp"
#include "vector/filter.hpp"
#include "vector/fusion.hpp"
#include "vector/internal/id_table.hpp"

namespace kova::vector {
namespace {

// Scores are computed this many vectors at a time into a stack buffer.
constexpr std::size_t kBatch = 1024;
// Up to this many hits, top-k keeps a small sorted array; beyond, it sorts.
constexpr std::size_t kSmallLimit = 128;

const Json kNull;

const Json& member(const Json& payload, const char* key) {
  if (!payload.is_object()) return kNull;
  auto it = payload.find(key);
  return it == payload.end() ? kNull : *it;
}

// Columns grow by half, not double: their slack is most of what an entry
// costs beyond its vector and payload.
template <class T>
void grow_for_one(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, v.capacity() + v.capacity() / 2));
}

// The most bytes of vector rows one chunk holds (but never under 16 rows).
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Rows start on cache lines, so each 16-float load touches one line.
struct AlignedFree {
  void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using Chunk = std::unique_ptr<float[], AlignedFree>;

Chunk allocate_chunk(std::size_t floats) {
  return Chunk(static_cast<float*>(::operator new[](floats * sizeof(float), std::align_val_t{64})));
}

constexpr std::uint32_t kNoText = UINT32_MAX;

// The words keyword search finds the entry by: those of its "text".
std::vector<std::string> text_words(const Json& payload) {
  const Json& text = member(payload, "text");
  return text.is_string() ? words::tokenize(text.get_ref<const std::string&>()) : std::vector<std::string>{};
}

}  // namespace

// An entry's interned scope values, and the number of its text in the
// keyword postings.
struct FlatTable::Codes {
  std::uint32_t user = 0, agent = 0, run = 0;
  std::uint32_t text = kNoText;
};

struct FlatTable::Block {
  explicit Block(std::size_t d) : dim(d) {
    // Chunks hold 16, 32, 64, ... rows up to `max_rows` (about a megabyte),
    // then `max_rows` each: a small index stays small, a large one never
    // copies its vectors to grow, and a row's address is two shifts away.
    std::size_t fit = kChunkBytes / std::max<std::size_t>(dim * sizeof(float), 1);
    while ((std::size_t{16} << small_chunks) * 2 <= fit) ++small_chunks;
    max_rows = std::size_t{16} << small_chunks;
    small_rows = max_rows - 16;
  }

  const std::size_t dim;
  std::size_t small_chunks = 0;  // chunks before the first full-size one
  std::size_t max_rows = 16;     // rows of a full-size chunk, a power of two
  std::size_t small_rows = 0;    // rows held by the small chunks
  std::size_t capacity = 0;      // rows allocated
  std::vector<Chunk> chunks;
  std::vector<Uuid> ids;
  std::vector<float> norms;
  std::vector<Json> payloads;
  std::vector<std::uint32_t> user, agent, run, text;
  // By user code: the slots holding that user's entries, ascending, so a
  // search for one user reads only its rows, in the order a full scan would.
  std::vector<std::vector<std::uint32_t>> user_slots;
  internal::IdTable table;

  std::size_t size() const { return ids.size(); }

  float* row_data(std::size_t slot) const {
    if (slot < small_rows) {
      std::size_t k = static_cast<std::size_t>(std::bit_width((slot >> 4) + 1) - 1);
      return chunks[k].get() + (slot - 16 * ((std::size_t{1} << k) - 1)) * dim;
    }
    slot -= small_rows;
    std::size_t shift = static_cast<std::size_t>(std::countr_zero(max_rows));
    return chunks[small_chunks + (slot >> shift)].get() + (slot & (max_rows - 1)) * dim;
  }
  std::span<const float> row(std::uint32_t slot) const { return {row_data(slot), dim}; }

  // Makes room for one more entry. Throws before changing anything visible.
  void reserve_one() {
    std::size_t n = size();
    if (n == capacity) {
      std::size_t k = chunks.size();
      std::size_t count = k < small_chunks ? std::size_t{16} << k : max_rows;
      Chunk chunk = allocate_chunk(count * std::max<std::size_t>(dim, 1));
      grow_for_one(chunks);
      chunks.push_back(std::move(chunk));
      capacity += count;
    }
    grow_for_one(ids);
    grow_for_one(norms);
    grow_for_one(payloads);
    grow_for_one(user);
    grow_for_one(agent);
    grow_for_one(run);
    grow_for_one(text);
    table.reserve(n + 1, ids);
  }

  // Makes room for one more slot of user `code`. Throws before changing
  // anything visible.
  void reserve_user(std::uint32_t code) {
    if (code == 0) return;
    if (user_slots.size() <= code) user_slots.resize(code + 1);
    grow_for_one(user_slots[code]);
  }

  // Moves `slot` from the list of user `from` to that of user `to`, which
  // reserve_user(to) made room in.
  void move_user(std::uint32_t slot, std::uint32_t from, std::uint32_t to) noexcept {
    if (from == to) return;
    if (from != 0) {
      auto& list = user_slots[from];
      list.erase(std::lower_bound(list.begin(), list.end(), slot));
    }
    if (to != 0) {
      auto& list = user_slots[to];
      list.insert(std::upper_bound(list.begin(), list.end(), slot), slot);
    }
  }

  // Gives back the list of a user who has no entry left here.
  void trim_user(std::uint32_t code) noexcept {
    if (code != 0 && user_slots[code].empty()) std::vector<std::uint32_t>().swap(user_slots[code]);
  }

  // After reserve_one(); cannot fail.
  void append(const Uuid& id, std::span<const float> vector, float norm, Json payload,
              Codes codes) noexcept {
    auto slot = static_cast<std::uint32_t>(size());
    if (dim != 0) std::memcpy(row_data(slot), vector.data(), dim * sizeof(float));
    ids.push_back(id);
    norms.push_back(norm);
    payloads.push_back(std::move(payload));
    user.push_back(codes.user);
    agent.push_back(codes.agent);
    run.push_back(codes.run);
    text.push_back(codes.text);
    if (codes.user != 0) user_slots[codes.user].push_back(slot);  // the largest slot: stays sorted
    table.insert(id, slot, ids);
  }

  // Moves the last entry into `slot`; returns the removed entry's codes.
  Codes remove_slot(std::uint32_t slot) noexcept {
    Codes removed{user[slot], agent[slot], run[slot], text[slot]};
    auto last = static_cast<std::uint32_t>(size() - 1);
    table.erase(ids[slot], ids);
    move_user(slot, user[slot], 0);
    if (slot != last) {
      // The last entry moves into `slot`; its user's list drops one number
      // before taking the other, so no list grows here.
      move_user(last, user[last], 0);
      move_user(slot, 0, user[last]);
      if (dim != 0) std::memcpy(row_data(slot), row_data(last), dim * sizeof(float));
      ids[slot] = ids[last];
      norms[slot] = norms[last];
      payloads[slot] = std::move(payloads[last]);
      user[slot] = user[last];
      agent[slot] = agent[last];
      run[slot] = run[last];
      text[slot] = text[last];
      table.relink(ids[slot], slot, ids);
    }
    ids.pop_back();
    norms.pop_back();
    payloads.pop_back();
    user.pop_back();
    agent.pop_back();
    run.pop_back();
    text.pop_back();
    trim_user(removed.user);
    return removed;
  }
};

struct FlatTable::Candidate {
  float key;          // the score, with NaN ranked below everything
  std::uint64_t seq;  // visit order: equal scores keep it
  const Block* block;
  std::uint32_t slot;
  float score;

  bool better_than(const Candidate& other) const {
    return key > other.key || (key == other.key && seq < other.seq);
  }
};

namespace {

// Keeps the best `limit` candidates in rank order.
template <class Candidate>
class TopK {
 public:
  explicit TopK(std::size_t limit) : limit_(limit) {
    if (limit_ <= kSmallLimit) best_.reserve(limit_ + 1);
  }

  void offer(const Candidate& c) {
    if (limit_ > kSmallLimit) {
      best_.push_back(c);
      return;
    }
    if (best_.size() == limit_ && !c.better_than(best_.back())) return;
    auto at = std::upper_bound(best_.begin(), best_.end(), c,
                               [](const Candidate& a, const Candidate& b) { return a.better_than(b); });
    best_.insert(at, c);
    if (best_.size() > limit_) best_.pop_back();
  }

  std::vector<Candidate> take() {
    if (limit_ > kSmallLimit) {
      auto by_rank = [](const Candidate& a, const Candidate& b) { return a.better_than(b); };
      if (best_.size() > limit_) {
        std::partial_sort(best_.begin(), best_.begin() + static_cast<std::ptrdiff_t>(limit_), best_.end(), by_rank);
        best_.resize(limit_);
      } else {
        std::sort(best_.begin(), best_.end(), by_rank);
      }
    }
    return std::move(best_);
  }

 private:
  std::size_t limit_;
  std::vector<Candidate> best_;
};

// The scope part of a filter as interned codes; 0 means "any".
struct ScopeQuery {
  struct {
    std::uint32_t user = 0, agent = 0, run = 0;
  } codes;
  bool impossible = false;  // a wanted value no entry holds
  const Json* metadata = nullptr;  // a filter that can reject something

  bool any() const { return codes.user || codes.agent || codes.run || metadata; }
};

// Whether the entry at `slot` passes the scope columns and the metadata
// filter; `user_known` skips the user column (the slot came from that
// user's list). A template only so that it can see the private Block type.
template <class Block>
bool passes(const ScopeQuery& scope, const Block& block, std::uint32_t slot, bool user_known = false) {
  if ((scope.codes.user && !user_known && block.user[slot] != scope.codes.user) ||
      (scope.codes.agent && block.agent[slot] != scope.codes.agent) ||
      (scope.codes.run && block.run[slot] != scope.codes.run)) {
    return false;
  }
  return !scope.metadata || eval_filter_object(member(block.payloads[slot], "metadata"), *scope.metadata);
}

// Calls visit(slot) for every entry of `block` that passes, in slot order.
// A user filter walks that user's slot list instead of every row.
template <class Block, class Visit>
void for_each_passing(const ScopeQuery& scope, const Block& block, Visit&& visit) {
  if (scope.codes.user != 0) {
    if (scope.codes.user >= block.user_slots.size()) return;
    const bool check = scope.codes.agent || scope.codes.run || scope.metadata;
    for (std::uint32_t slot : block.user_slots[scope.codes.user]) {
      if (!check || passes(scope, block, slot, true)) visit(slot);
    }
    return;
  }
  const bool check = scope.any();
  const auto n = static_cast<std::uint32_t>(block.size());
  for (std::uint32_t slot = 0; slot < n; ++slot) {
    if (!check || passes(scope, block, slot)) visit(slot);
  }
}

ScopeQuery resolve(const MemoryFilter* filter, const internal::ScopeInterner& scopes) {
  ScopeQuery q;
  if (filter == nullptr) return q;
  auto code_of = [&](const std::optional<std::string>& wanted, std::uint32_t& code) {
    if (!wanted) return;
    auto found = scopes.lookup(*wanted);
    if (found) {
      code = *found;
    } else {
      q.impossible = true;
    }
  };
  code_of(filter->user_id, q.codes.user);
  code_of(filter->agent_id, q.codes.agent);
  code_of(filter->run_id, q.codes.run);
  if (filter->filters && filter->filters->is_object() && !filter->filters->empty()) {
    q.metadata = &*filter->filters;
  }
  return q;
}

}  // namespace

FlatTable::FlatTable(DistanceMetric metric, internal::Isa isa)
    : metric_(metric), isa_(isa), dot_(internal::dot_kernel(isa)) {}

FlatTable::~FlatTable() = default;

std::optional<FlatTable::Location> FlatTable::locate(const Uuid& id) const {
  for (const auto& block : blocks_) {
    if (auto slot = block->table.find(id, block->ids)) return Location{block.get(), *slot};
  }
  return std::nullopt;
}

FlatTable::Block& FlatTable::block_for(std::size_t dim) {
  for (auto& block : blocks_) {
    if (block->dim == dim) return *block;
  }
  grow_for_one(blocks_);
  blocks_.push_back(std::make_unique<Block>(dim));
  return *blocks_.back();
}

void FlatTable::drop_empty_blocks() noexcept {
  std::erase_if(blocks_, [](const auto& block) { return block->size() == 0; });
}

void FlatTable::insert(const Uuid& id, std::span<const float> vector, Json payload) {
  std::optional<Location> existing = locate(id);
  const bool in_place = existing && existing->block->dim == vector.size();

  std::vector<std::string> words = text_words(payload);
  std::vector<std::string> old_words = existing ? text_words(existing->block->payloads[existing->slot])
                                                : std::vector<std::string>{};

  // Everything that may throw happens before the first visible change.
  Block* target = in_place ? existing->block : nullptr;
  Codes codes;
  try {
    if (!in_place) {
      target = &block_for(vector.size());
      target->reserve_one();
    }
    codes.user = scopes_.acquire(member(payload, "user_id"));
    codes.agent = scopes_.acquire(member(payload, "agent_id"));
    codes.run = scopes_.acquire(member(payload, "run_id"));
    target->reserve_user(codes.user);
    if (!words.empty()) {
      codes.text = text_.add(words);
      if (text_at_.size() < text_.doc_capacity()) text_at_.resize(text_.doc_capacity());
    }
  } catch (...) {
    if (codes.text != kNoText) text_.remove(codes.text, words);
    scopes_.release(codes.user);
    scopes_.release(codes.agent);
    scopes_.release(codes.run);
    drop_empty_blocks();
    throw;
  }

  float n = norm(vector);
  Codes old;
  if (in_place) {
    std::uint32_t slot = existing->slot;
    if (target->dim != 0) std::memmove(target->row_data(slot), vector.data(), target->dim * sizeof(float));
    target->norms[slot] = n;
    target->payloads[slot] = std::move(payload);
    old = {target->user[slot], target->agent[slot], target->run[slot], target->text[slot]};
    target->move_user(slot, old.user, codes.user);
    target->trim_user(old.user);
    target->user[slot] = codes.user;
    target->agent[slot] = codes.agent;
    target->run[slot] = codes.run;
    target->text[slot] = codes.text;
    if (codes.text != kNoText) text_at_[codes.text] = {target, slot};
  } else {
    if (existing) {
      old = existing->block->remove_slot(existing->slot);
      relocated(*existing->block, existing->slot);
    }
    target->append(id, vector, n, std::move(payload), codes);
    relocated(*target, static_cast<std::uint32_t>(target->size() - 1));
  }
  release(old, old_words);
  drop_empty_blocks();
}

void FlatTable::relocated(Block& block, std::uint32_t slot) noexcept {
  if (slot < block.size() && block.text[slot] != kNoText) text_at_[block.text[slot]] = {&block, slot};
}

void FlatTable::release(const Codes& codes, const std::vector<std::string>& words) noexcept {
  scopes_.release(codes.user);
  scopes_.release(codes.agent);
  scopes_.release(codes.run);
  if (codes.text != kNoText) text_.remove(codes.text, words);
}

bool FlatTable::update(const Uuid& id, std::optional<std::span<const float>> vector,
                       std::optional<Json> payload) {
  std::optional<Location> at = locate(id);
  if (!at) return false;
  Block& block = *at->block;
  if (vector && vector->size() != block.dim) {
    // A vector of another length moves the entry to that length's block.
    Json kept = payload ? std::move(*payload) : block.payloads[at->slot];
    insert(id, *vector, std::move(kept));
    return true;
  }
  if (payload) {
    // Same length: insert() replaces in place (the row may be its own source).
    insert(id, vector ? *vector : block.row(at->slot), std::move(*payload));
    return true;
  }
  if (vector) {
    if (block.dim != 0) std::memcpy(block.row_data(at->slot), vector->data(), block.dim * sizeof(float));
    block.norms[at->slot] = norm(*vector);
  }
  return true;
}

void FlatTable::remove(const Uuid& id) {
  std::optional<Location> at = locate(id);
  if (!at) return;
  std::vector<std::string> old_words = text_words(at->block->payloads[at->slot]);
  Codes old = at->block->remove_slot(at->slot);
  relocated(*at->block, at->slot);
  release(old, old_words);
  drop_empty_blocks();
}

std::optional<std::pair<std::vector<float>, Json>> FlatTable::get(const Uuid& id) const {
  std::optional<Location> at = locate(id);
  if (!at) return std::nullopt;
  auto row = at->block->row(at->slot);
  return std::make_pair(std::vector<float>(row.begin(), row.end()), at->block->payloads[at->slot]);
}

// An entry a ranking placed, with its score; payloads are copied only for
// the hits finally returned.
struct FlatTable::Ranked {
  const Block* block;
  std::uint32_t slot;
  float score;
  const Uuid& id() const { return block->ids[slot]; }
};

std::vector<VectorSearchResult> FlatTable::search(std::span<const float> query, std::size_t limit,
                                                  const MemoryFilter* filter) const {
  return results(vector_ranking(query, limit, filter));
}

std::vector<VectorSearchResult> FlatTable::text_search(std::string_view query, std::size_t limit,
                                                       const MemoryFilter* filter) const {
  return results(word_ranking(query, limit, filter));
}

std::vector<VectorSearchResult> FlatTable::hybrid_search(std::span<const float> query_vector, std::string_view query,
                                                         std::size_t limit, std::size_t depth, std::size_t k,
                                                         const MemoryFilter* filter) const {
  std::vector<Ranked> by_vector = vector_ranking(query_vector, depth, filter);
  std::vector<Ranked> by_words = word_ranking(query, depth, filter);
  std::vector<Uuid> a, b;
  a.reserve(by_vector.size());
  b.reserve(by_words.size());
  for (const auto& r : by_vector) a.push_back(r.id());
  for (const auto& r : by_words) b.push_back(r.id());
  std::vector<Ranked> fused;
  for (const FusedRank& f : fuse(a, b, k, limit)) {
    Ranked r = f.in_a != FusedRank::kAbsent ? by_vector[f.in_a] : by_words[f.in_b];
    r.score = f.score;
    fused.push_back(r);
  }
  return results(fused);
}

std::vector<VectorSearchResult> FlatTable::results(const std::vector<Ranked>& ranked) const {
  std::vector<VectorSearchResult> out;
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) out.push_back({r.id(), r.score, r.block->payloads[r.slot]});
  return out;
}

std::vector<FlatTable::Ranked> FlatTable::vector_ranking(std::span<const float> query, std::size_t limit,
                                                         const MemoryFilter* filter) const {
  std::vector<Ranked> ranked;
  ScopeQuery scope = resolve(filter, scopes_);
  if (limit == 0 || scope.impossible) return ranked;

  const float query_norm = norm(query);
  TopK<Candidate> top(limit);
  std::uint64_t seq = 0;
  const float* batch_rows[kBatch];
  std::uint32_t batch_slots[kBatch];
  float dots[kBatch];

  for (const auto& owned : blocks_) {
    const Block& block = *owned;
    const std::size_t len = std::min(query.size(), block.dim);

    auto score_batch = [&](std::size_t count) {
      if (metric_ != DistanceMetric::Euclidean) dot_(query.data(), len, batch_rows, count, dots);
      for (std::size_t j = 0; j < count; ++j) {
        std::uint32_t slot = batch_slots[j];
        float score;
        if (metric_ == DistanceMetric::Cosine) {
          float denominator = query_norm * block.norms[slot];
          score = denominator == 0.0f ? 0.0f : dots[j] / denominator;
        } else if (metric_ == DistanceMetric::DotProduct) {
          score = len == 0 ? 0.0f : dots[j];
        } else {
          score = similarity(metric_, query, block.row(slot));
        }
        float key = std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
        top.offer(Candidate{key, seq++, &block, slot, score});
      }
    };

    // The filter decides before any similarity is computed.
    std::size_t count = 0;
    for_each_passing(scope, block, [&](std::uint32_t slot) {
      batch_rows[count] = block.row_data(slot);
      batch_slots[count] = slot;
      if (++count == kBatch) {
        score_batch(count);
        count = 0;
      }
    });
    if (count) score_batch(count);
  }

  for (const Candidate& c : top.take()) ranked.push_back({c.block, c.slot, c.score});
  return ranked;
}

std::vector<std::pair<Uuid, Json>> FlatTable::list(const MemoryFilter* filter,
                                                   std::optional<std::size_t> limit) const {
  std::vector<std::pair<Uuid, Json>> out;
  ScopeQuery scope = resolve(filter, scopes_);
  if (scope.impossible) return out;

  struct Hit {
    Uuid id;
    const Block* block;
    std::uint32_t slot;
  };
  std::vector<Hit> hits;
  for (const auto& owned : blocks_) {
    const Block& block = *owned;
    for_each_passing(scope, block, [&](std::uint32_t slot) { hits.push_back({block.ids[slot], &block, slot}); });
  }
  auto by_id = [](const Hit& a, const Hit& b) { return a.id < b.id; };
  if (limit && *limit < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(*limit), hits.end(), by_id);
    hits.resize(*limit);
  } else {
    std::sort(hits.begin(), hits.end(), by_id);
  }
  out.reserve(hits.size());
  for (const Hit& h : hits) out.emplace_back(h.id, h.block->payloads[h.slot]);
  return out;
}

std::vector<FlatTable::Ranked> FlatTable::word_ranking(std::string_view query, std::size_t limit,
                                                       const MemoryFilter* filter) const {
  std::vector<Ranked> ranked;
  ScopeQuery scope = resolve(filter, scopes_);
  if (limit == 0 || scope.impossible) return ranked;

  struct Hit {
    double score;
    Location at;
    const Uuid* id;
  };
  std::vector<Hit> hits;
  for (const auto& [doc, score] : text_.score(words::tokenize(query))) {
    Location at = text_at_[doc];
    if (scope.any() && !passes(scope, *at.block, at.slot)) continue;
    hits.push_back({score, at, &at.block->ids[at.slot]});
  }
  // Equal scores keep creation order, as listing does.
  auto better = [](const Hit& a, const Hit& b) { return a.score > b.score || (a.score == b.score && *a.id < *b.id); };
  auto end = hits.begin() + static_cast<std::ptrdiff_t>(std::min(limit, hits.size()));
  std::partial_sort(hits.begin(), end, hits.end(), better);
  for (auto it = hits.begin(); it != end; ++it) ranked.push_back({it->at.block, it->at.slot, static_cast<float>(it->score)});
  return ranked;
}

void FlatTable::reset() noexcept {
  blocks_.clear();
  scopes_.clear();
  text_.clear();
  text_at_.clear();
}

std::size_t FlatTable::size() const {
  std::size_t n = 0;
  for (const auto& block : blocks_) n += block->size();
  return n;
}

std::size_t FlatTable::overhead_bytes() const {
  std::size_t bytes = 0;
  for (const auto& b : blocks_) {
    bytes += sizeof(Block) + b->chunks.capacity() * sizeof(void*) +
             b->ids.capacity() * sizeof(Uuid) + b->norms.capacity() * sizeof(float) +
             (b->user.capacity() + b->agent.capacity() + b->run.capacity()) * sizeof(std::uint32_t) +
             b->table.bytes() + (b->payloads.capacity() - b->payloads.size()) * sizeof(Json) +
             (b->capacity - b->size()) * b->dim * sizeof(float) +
             b->user_slots.capacity() * sizeof(b->user_slots[0]);
    for (const auto& list : b->user_slots) bytes += list.capacity() * sizeof(std::uint32_t);
  }
  return bytes;
}

}  // namespace kova::vector

namespace kova::vector {

std::size_t FlatTable::text_index_bytes() const {
  std::size_t bytes = text_.bytes() + text_at_.capacity() * sizeof(Location);
  for (const auto& b : blocks_) bytes += b->text.capacity() * sizeof(std::uint32_t);
  return bytes;
}

}  // namespace kova::vector
