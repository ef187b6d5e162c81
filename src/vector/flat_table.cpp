#include "vector/flat_table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>

#include "core/words.hpp"
#include "vector/filter.hpp"
#include "vector/fusion.hpp"
#include "vector/internal/growth.hpp"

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

// Columns start small, since a block holds one user's entries and most
// users have few.
constexpr std::size_t kFirstCapacity = 4;

// The most bytes of vector rows one chunk holds (but never under 16 rows).
// Short runs of contiguous rows scan slower: over 1M rows of 384
// dimensions, 48 KB chunks took a third longer than 96 KB ones, and longer
// chunks were no faster.
constexpr std::size_t kChunkBytes = std::size_t{1} << 17;

// Rows start on cache lines, so each 16-float load touches one line.
struct AlignedFree {
  void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using Chunk = std::unique_ptr<float[], AlignedFree>;

Chunk allocate_chunk(std::size_t floats) {
  Chunk chunk(static_cast<float*>(::operator new[](floats * sizeof(float), std::align_val_t{64})));
  // Fault its pages in together rather than row by row between other
  // allocations: a scan then took 3-5% less time (1M x 384, 500k x 768,
  // 100k x 1,536), apparently from pages handed out together.
  std::memset(chunk.get(), 0, floats * sizeof(float));
  return chunk;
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

// The entries of one user and one agent (code 0: none) whose vectors have
// one length, so that a search for that user reads its rows one after
// another, and one for an agent passes over other agents' blocks instead of
// reading rows it does not want. Runs are a column, not blocks: a user may
// have a run per conversation, and a block per run would cost a few hundred
// bytes per entry and a scan of many tiny blocks.
struct FlatTable::Block {
  Block(std::size_t d, std::uint32_t u, std::uint32_t a) : dim(d), user(u), agent(a) {
    // Chunks hold `max_rows` rows (the largest power of two whose rows fit
    // in kChunkBytes, but at least 16), except that the first one grows by
    // copying until it is full. A user with few entries costs few rows, one
    // with many wastes at most part of one chunk and never copies its
    // vectors again, and a row's address is a shift and a mask away.
    std::size_t fit = kChunkBytes / std::max<std::size_t>(dim * sizeof(float), 1);
    while (max_rows * 2 <= fit) max_rows *= 2;
    shift = static_cast<std::size_t>(std::countr_zero(max_rows));
  }

  const std::size_t dim;
  const std::uint32_t user, agent;
  std::size_t index = 0;      // where the table's block list holds it
  std::size_t max_rows = 16;  // rows of a full chunk, a power of two
  std::size_t shift = 4;      // log2(max_rows)
  std::size_t capacity = 0;   // rows allocated
  std::vector<Chunk> chunks;
  std::vector<std::uint32_t> entry;  // the table's entry number of each slot
  std::vector<float> norms;
  std::vector<Json> payloads;
  std::vector<std::uint32_t> run, text;

  std::size_t size() const { return entry.size(); }

  float* row_data(std::size_t slot) const {
    return chunks[slot >> shift].get() + (slot & (max_rows - 1)) * dim;
  }
  std::span<const float> row(std::uint32_t slot) const { return {row_data(slot), dim}; }

  // Makes room for one more entry. Throws before changing anything visible.
  void reserve_one() {
    if (size() == capacity) {
      const std::size_t width = std::max<std::size_t>(dim, 1);
      if (capacity < max_rows) {
        std::size_t rows = std::min(max_rows, capacity + capacity / 2 + 1);
        Chunk chunk = allocate_chunk(rows * width);
        if (chunks.empty()) {
          chunks.push_back(std::move(chunk));
        } else {
          std::memcpy(chunk.get(), chunks[0].get(), capacity * width * sizeof(float));
          chunks[0] = std::move(chunk);
        }
        capacity = rows;
      } else {
        Chunk chunk = allocate_chunk(max_rows * width);
        internal::make_room(chunks, 1, kFirstCapacity);
        chunks.push_back(std::move(chunk));
        capacity += max_rows;
      }
    }
    internal::make_room(entry, 1, kFirstCapacity);
    internal::make_room(norms, 1, kFirstCapacity);
    internal::make_room(payloads, 1, kFirstCapacity);
    internal::make_room(run, 1, kFirstCapacity);
    internal::make_room(text, 1, kFirstCapacity);
  }

  // After reserve_one(); cannot fail. Returns the new slot.
  std::uint32_t append(std::uint32_t number, std::span<const float> vector, float norm, Json payload,
                       Codes codes) noexcept {
    auto slot = static_cast<std::uint32_t>(size());
    if (dim != 0) std::memcpy(row_data(slot), vector.data(), dim * sizeof(float));
    entry.push_back(number);
    norms.push_back(norm);
    payloads.push_back(std::move(payload));
    run.push_back(codes.run);
    text.push_back(codes.text);
    return slot;
  }

  // Moves the last entry into `slot`; returns the removed entry's codes.
  Codes remove_slot(std::uint32_t slot) noexcept {
    Codes removed{user, agent, run[slot], text[slot]};
    auto last = static_cast<std::uint32_t>(size() - 1);
    if (slot != last) {
      if (dim != 0) std::memcpy(row_data(slot), row_data(last), dim * sizeof(float));
      entry[slot] = entry[last];
      norms[slot] = norms[last];
      payloads[slot] = std::move(payloads[last]);
      run[slot] = run[last];
      text[slot] = text[last];
    }
    entry.pop_back();
    norms.pop_back();
    payloads.pop_back();
    run.pop_back();
    text.pop_back();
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

  // Whether a candidate with `key`, offered after every one so far, may
  // enter: an equal key offered later never ranks higher.
  bool admits(float key) const { return limit_ > kSmallLimit || best_.size() < limit_ || key > best_.back().key; }

  // A key below this never enters; -infinity until the best is full.
  float floor() const {
    return limit_ <= kSmallLimit && best_.size() == limit_ ? best_.back().key : -std::numeric_limits<float>::infinity();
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

// gamma(n) = n u / (1 - n u), u = 2^-24: a sum of n products may be off by
// this much times the sum of their magnitudes. None where n u reaches 1%,
// so that the bounds built on it stay tight.
std::optional<double> rounding_gamma(std::size_t n) {
  const double nu = std::ldexp(static_cast<double>(n), -24);
  if (nu >= 0.01) return std::nullopt;
  return nu / (1 - nu);
}

// How far a row's exact key may lie from its screening estimate. Summed in
// any two orders, len products differ by at most 2 gamma(len) times the sum
// of their magnitudes (Higham, Accuracy and Stability of Numerical
// Algorithms, 3.1). For a squared distance that sum is the distance itself,
// which the estimate undershoots by at most gamma. For a dot product it is
// at most |query| |row| (Cauchy-Schwarz), which the stored norms, each an
// in-order sum of squares, undershoot by at most a gamma of each vector's
// length and a few roundings: `per_norms` is per unit of their product.
// Each bound is doubled once more for its own rounding; `absolute` covers
// products that underflow.
struct ScreenBound {
  float per_sum, per_norms, absolute;
};

// For rows compared over `len` values, the longest `widest`, with a query of
// `query_len`.
std::optional<ScreenBound> screening_bound(std::size_t len, std::size_t query_len, std::size_t widest) {
  const auto g = rounding_gamma(len), query = rounding_gamma(query_len), row = rounding_gamma(widest);
  if (!g || !query || !row) return std::nullopt;
  constexpr double u = 0x1p-24;
  const double norms = (1 + *query) * (1 + *row) * (1 + 2 * u) * (1 + 2 * u) / (1 - u);
  return ScreenBound{static_cast<float>(4 * *g / (1 - *g)), static_cast<float>(4 * *g * norms),
                     std::ldexp(static_cast<float>(len), -140)};
}

// Norms below this may have lost squares to underflow.
constexpr float kLeastBoundedNorm = 0x1p-40f;

// The lowest and highest key a row's exact score can have, from its
// estimate and the norms. Unbounded when the estimate cannot be trusted: a
// sum so large that an order of summing could overflow, a norm that is not
// finite or may have underflowed, or an abnormal cosine denominator.
// Rounding never reverses an order, so bounds on a sum bound what is
// computed from it.
struct KeyBounds {
  float low, high;
};

KeyBounds key_bounds(DistanceMetric metric, float estimate, float query_norm, float row_norm, const ScreenBound& b) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (metric == DistanceMetric::Euclidean) {
    if (!(estimate < 1e37f)) return {-kInf, kInf};
    const float error = b.per_sum * estimate + b.absolute;
    return {euclidean_score(estimate + error), euclidean_score(std::max(estimate - error, 0.0f))};
  }
  // The same product the exact score divides by.
  const float denominator = query_norm * row_norm;
  if (metric == DistanceMetric::Cosine && denominator == 0.0f) return {0.0f, 0.0f};  // scores 0 exactly
  if (!(query_norm >= kLeastBoundedNorm && row_norm >= kLeastBoundedNorm && denominator < 1e37f)) {
    return {-kInf, kInf};
  }
  const float error = b.per_norms * denominator + b.absolute;
  if (metric == DistanceMetric::DotProduct) return {estimate - error, estimate + error};
  return {(estimate - error) / denominator, (estimate + error) / denominator};
}

// The scope part of a filter as interned codes; 0 means "any".
struct ScopeQuery {
  struct {
    std::uint32_t user = 0, agent = 0, run = 0;
  } codes;
  bool impossible = false;  // a wanted value no entry holds
  const Json* metadata = nullptr;  // a filter that can reject something
};

// Whether the entries of `block` have the wanted user and agent. Templates
// only so that they can see the private Block type.
template <class Block>
bool in_scope(const ScopeQuery& scope, const Block& block) {
  return (!scope.codes.user || block.user == scope.codes.user) &&
         (!scope.codes.agent || block.agent == scope.codes.agent);
}

// Whether the entry at `slot` of a block in scope has the wanted run and
// passes the metadata filter.
template <class Block>
bool row_passes(const ScopeQuery& scope, const Block& block, std::uint32_t slot) {
  return (!scope.codes.run || block.run[slot] == scope.codes.run) &&
         (!scope.metadata || eval_filter_object(member(block.payloads[slot], "metadata"), *scope.metadata));
}

// Calls visit(block, begin, end) for every run of consecutive slots that
// pass, block by block in slot order. Blocks out of scope are passed over
// whole; a user filter reads only that user's blocks.
template <class Owned, class Block, class Visit>
void for_each_passing_run(const ScopeQuery& scope, const std::vector<Owned>& blocks,
                          const std::vector<std::vector<Block*>>& by_user, Visit&& visit) {
  auto walk = [&](const Block& block) {
    if (!in_scope(scope, block)) return;
    const auto n = static_cast<std::uint32_t>(block.size());
    std::uint32_t begin = 0;
    if (scope.codes.run || scope.metadata) {
      for (std::uint32_t slot = 0; slot < n; ++slot) {
        if (row_passes(scope, block, slot)) continue;
        if (begin < slot) visit(block, begin, slot);
        begin = slot + 1;
      }
    }
    if (begin < n) visit(block, begin, n);
  };
  if (scope.codes.user != 0) {
    if (scope.codes.user < by_user.size()) {
      for (const Block* block : by_user[scope.codes.user]) walk(*block);
    }
    return;
  }
  for (const auto& block : blocks) {
    if (block) walk(*block);
  }
}

// Calls visit(block, slot) for every entry that passes, in the same order.
template <class Owned, class Block, class Visit>
void for_each_passing(const ScopeQuery& scope, const std::vector<Owned>& blocks,
                      const std::vector<std::vector<Block*>>& by_user, Visit&& visit) {
  for_each_passing_run(scope, blocks, by_user, [&](const Block& block, std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t slot = begin; slot < end; ++slot) visit(block, slot);
  });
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
    : metric_(metric),
      isa_(isa),
      dot_(internal::dot_kernel(isa)),
      screen_(metric == DistanceMetric::Euclidean ? internal::screen_distance_kernel(isa)
                                                  : internal::screen_dot_kernel(isa)) {}

FlatTable::~FlatTable() = default;

std::optional<std::uint32_t> FlatTable::entry_of(const Uuid& id) const { return ids_table_.find(id, ids_); }

const Uuid& FlatTable::id_at(const Block& block, std::uint32_t slot) const { return ids_[block.entry[slot]]; }

FlatTable::Block& FlatTable::block_for(std::size_t dim, const Codes& codes) {
  if (by_user_.size() <= codes.user) by_user_.resize(codes.user + 1);
  std::vector<Block*>& own = by_user_[codes.user];
  for (Block* block : own) {
    if (block->dim == dim && block->agent == codes.agent) return *block;
  }
  internal::make_room(own, 1, kFirstCapacity);
  internal::make_room(blocks_, 1, kFirstCapacity);
  blocks_.push_back(std::make_unique<Block>(dim, codes.user, codes.agent));
  blocks_.back()->index = blocks_.size() - 1;
  own.push_back(blocks_.back().get());
  return *blocks_.back();
}

void FlatTable::drop_if_empty(Block* block) noexcept {
  if (block == nullptr || block->size() != 0) return;
  std::vector<Block*>& own = by_user_[block->user];
  std::erase(own, block);
  if (own.empty()) std::vector<Block*>().swap(own);  // the user may not come back
  // A dropped block leaves a gap, closed once gaps are half the list:
  // erasing each at once shifted every later block, and a table of many
  // users drops many. The list keeps creation order, which equal scores
  // follow whatever the filter.
  blocks_[block->index].reset();
  if (++dropped_ * 2 > blocks_.size()) {
    std::erase(blocks_, nullptr);
    for (std::size_t i = 0; i < blocks_.size(); ++i) blocks_[i]->index = i;
    dropped_ = 0;
  }
}

void FlatTable::reserve_entry() {
  internal::make_room(ids_, 1, kFirstCapacity);
  internal::make_room(at_, 1, kFirstCapacity);
  ids_table_.reserve(ids_.size() + 1, ids_);
}

void FlatTable::forget_entry(std::uint32_t number) noexcept {
  auto last = static_cast<std::uint32_t>(ids_.size() - 1);
  ids_table_.erase(ids_[number], ids_);
  if (number != last) {
    ids_[number] = ids_[last];
    at_[number] = at_[last];
    at_[number].block->entry[at_[number].slot] = number;
    ids_table_.relink(ids_[number], number, ids_);
  }
  ids_.pop_back();
  at_.pop_back();
}

void FlatTable::insert(const Uuid& id, std::span<const float> vector, Json payload) {
  const std::optional<std::uint32_t> number = entry_of(id);
  // Where the entry is now; a null block when it is new.
  const Location existing = number ? at_[*number] : Location{nullptr, 0};

  std::vector<std::string> words = text_words(payload);
  std::vector<std::string> old_words = existing.block ? text_words(existing.block->payloads[existing.slot])
                                                : std::vector<std::string>{};

  // Everything that may throw happens before the first visible change.
  Block* target = nullptr;
  bool in_place = false;
  Codes codes;
  try {
    codes.user = scopes_.acquire(member(payload, "user_id"));
    codes.agent = scopes_.acquire(member(payload, "agent_id"));
    codes.run = scopes_.acquire(member(payload, "run_id"));
    target = &block_for(vector.size(), codes);
    in_place = existing.block == target;
    if (!in_place) target->reserve_one();
    if (!number) reserve_entry();
    if (!words.empty()) {
      codes.text = text_.add(words);
      if (text_at_.size() < text_.doc_capacity()) text_at_.resize(text_.doc_capacity());
    }
  } catch (...) {
    if (codes.text != kNoText) text_.remove(codes.text, words);
    scopes_.release(codes.user);
    scopes_.release(codes.agent);
    scopes_.release(codes.run);
    drop_if_empty(target);
    throw;
  }

  float n = norm(vector);
  Codes old;
  if (in_place) {
    std::uint32_t slot = existing.slot;
    if (target->dim != 0) std::memmove(target->row_data(slot), vector.data(), target->dim * sizeof(float));
    target->norms[slot] = n;
    target->payloads[slot] = std::move(payload);
    old = {target->user, target->agent, target->run[slot], target->text[slot]};
    target->run[slot] = codes.run;
    target->text[slot] = codes.text;
    relocated(*target, slot);
  } else {
    std::uint32_t entry = number.value_or(static_cast<std::uint32_t>(ids_.size()));
    if (!number) {
      ids_.push_back(id);
      at_.emplace_back();
      ids_table_.insert(id, entry, ids_);
    }
    // Appended before the old row goes: `vector` may be that row.
    relocated(*target, target->append(entry, vector, n, std::move(payload), codes));
    if (existing.block) {
      old = existing.block->remove_slot(existing.slot);
      relocated(*existing.block, existing.slot);
    }
  }
  release(old, old_words);
  drop_if_empty(existing.block);
}

void FlatTable::relocated(Block& block, std::uint32_t slot) noexcept {
  if (slot >= block.size()) return;
  at_[block.entry[slot]] = {&block, slot};
  if (block.text[slot] != kNoText) text_at_[block.text[slot]] = {&block, slot};
}

void FlatTable::release(const Codes& codes, const std::vector<std::string>& words) noexcept {
  scopes_.release(codes.user);
  scopes_.release(codes.agent);
  scopes_.release(codes.run);
  if (codes.text != kNoText) text_.remove(codes.text, words);
}

bool FlatTable::update(const Uuid& id, std::optional<std::span<const float>> vector,
                       std::optional<Json> payload) {
  std::optional<std::uint32_t> number = entry_of(id);
  if (!number) return false;
  const Location at = at_[*number];
  Block& block = *at.block;
  if (vector && vector->size() != block.dim) {
    // A vector of another length moves the entry to that length's block.
    Json kept = payload ? std::move(*payload) : block.payloads[at.slot];
    insert(id, *vector, std::move(kept));
    return true;
  }
  if (payload) {
    // insert() replaces in place, or moves the entry when its scope changed;
    // the row may be its own source either way.
    insert(id, vector ? *vector : block.row(at.slot), std::move(*payload));
    return true;
  }
  if (vector) {
    if (block.dim != 0) std::memcpy(block.row_data(at.slot), vector->data(), block.dim * sizeof(float));
    block.norms[at.slot] = norm(*vector);
  }
  return true;
}

void FlatTable::remove(const Uuid& id) {
  std::optional<std::uint32_t> number = entry_of(id);
  if (!number) return;
  const Location at = at_[*number];
  std::vector<std::string> old_words = text_words(at.block->payloads[at.slot]);
  forget_entry(*number);
  Codes old = at.block->remove_slot(at.slot);
  relocated(*at.block, at.slot);
  release(old, old_words);
  drop_if_empty(at.block);
}

std::optional<std::pair<std::vector<float>, Json>> FlatTable::get(const Uuid& id) const {
  std::optional<std::uint32_t> number = entry_of(id);
  if (!number) return std::nullopt;
  const Location at = at_[*number];
  auto row = at.block->row(at.slot);
  return std::make_pair(std::vector<float>(row.begin(), row.end()), at.block->payloads[at.slot]);
}

// An entry a ranking placed, with its score; payloads are copied only for
// the hits finally returned.
struct FlatTable::Ranked {
  const Block* block;
  std::uint32_t slot;
  float score;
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
  for (const auto& r : by_vector) a.push_back(id_at(*r.block, r.slot));
  for (const auto& r : by_words) b.push_back(id_at(*r.block, r.slot));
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
  for (const Ranked& r : ranked) out.push_back({id_at(*r.block, r.slot), r.score, r.block->payloads[r.slot]});
  return out;
}

std::vector<FlatTable::Ranked> FlatTable::vector_ranking(std::span<const float> query, std::size_t limit,
                                                         const MemoryFilter* filter) const {
  std::vector<Ranked> ranked;
  ScopeQuery scope = resolve(filter, scopes_);
  if (limit == 0 || scope.impossible) return ranked;

  const float query_norm = norm(query);
  TopK<Candidate> top(limit);
  // Screening reads each row once, in the order fastest for memory, and
  // scores exactly only the rows whose bounds let them enter the best.
  const bool screening = screen_ != nullptr && limit <= kSmallLimit;
  std::uint64_t seq = 0;
  // A batch holds rows of one length, from runs of consecutive slots of a
  // block; it may span blocks.
  const float* batch_rows[kBatch];
  float batch_norms[kBatch];
  const Block* batch_blocks[kBatch];
  std::uint32_t batch_slots[kBatch];
  std::uint32_t kept[kBatch];  // batch positions of the rows left after screening
  float dots[kBatch];  // screening estimates, then exact dot products
  float highs[kBatch];  // while screening, each row's highest possible key; its lowest goes in `scores`
  float scores[kBatch];
  std::size_t count = 0, len = 0;
  std::size_t widest = 0;  // the batch's longest row, whose norm the bound allows for

  // Drops the rows that cannot enter the best, keeping the others in order
  // at the front of the batch; returns how many are kept.
  auto screen_batch = [&](const ScreenBound& bound) {
    screen_(query.data(), len, batch_rows, count, dots);
    for (std::size_t j = 0; j < count; ++j) {
      KeyBounds b = key_bounds(metric_, dots[j], query_norm, batch_norms[j], bound);
      scores[j] = b.low;
      highs[j] = b.high;
    }
    float floor = top.floor();
    if (count >= limit && floor == -std::numeric_limits<float>::infinity()) {
      // Until the best is full, the batch's own rows set the bar: a row
      // whose highest key is below the limit-th lowest one is beaten.
      std::nth_element(scores, scores + limit - 1, scores + count, std::greater<float>());
      floor = scores[limit - 1];
    }
    std::size_t n = 0;
    for (std::size_t j = 0; j < count; ++j) {
      if (highs[j] < floor) continue;
      kept[n] = static_cast<std::uint32_t>(j);
      batch_rows[n] = batch_rows[j];
      batch_norms[n] = batch_norms[j];
      batch_blocks[n] = batch_blocks[j];
      batch_slots[n] = batch_slots[j];
      ++n;
    }
    return n;
  };

  auto score_batch = [&] {
    std::optional<ScreenBound> bound;
    if (screening && len != 0) bound = screening_bound(len, query.size(), widest);
    const std::size_t batch_count = count;
    if (bound) count = screen_batch(*bound);
    // All scores first, in loops without branches that the compiler
    // vectorizes; then only what may enter the best is offered.
    if (metric_ != DistanceMetric::Euclidean) dot_(query.data(), len, batch_rows, count, dots);
    if (metric_ == DistanceMetric::Cosine) {
      for (std::size_t j = 0; j < count; ++j) {
        // A zero denominator scores 0: the quotient's bits masked off.
        float denominator = query_norm * batch_norms[j];
        auto keep = static_cast<std::uint32_t>(-static_cast<std::int32_t>(denominator != 0.0f));
        scores[j] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(dots[j] / denominator) & keep);
      }
    } else if (metric_ == DistanceMetric::DotProduct) {
      for (std::size_t j = 0; j < count; ++j) scores[j] = len == 0 ? 0.0f : dots[j];
    } else {
      for (std::size_t j = 0; j < count; ++j) scores[j] = similarity(metric_, query, batch_blocks[j]->row(batch_slots[j]));
    }
    for (std::size_t j = 0; j < count; ++j) {
      float score = scores[j];
      float key = std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
      if (top.admits(key)) top.offer(Candidate{key, seq + (bound ? kept[j] : j), batch_blocks[j], batch_slots[j], score});
    }
    seq += batch_count;
    count = 0;
    widest = 0;
  };

  // The filter decides before any similarity is computed.
  for_each_passing_run(scope, blocks_, by_user_, [&](const Block& block, std::uint32_t begin, std::uint32_t end) {
    const std::size_t row_len = std::min(query.size(), block.dim);
    if (count && row_len != len) score_batch();
    len = row_len;
    while (begin < end) {
      widest = std::max(widest, block.dim);
      auto n = static_cast<std::uint32_t>(std::min<std::size_t>(end - begin, kBatch - count));
      for (std::uint32_t k = 0; k < n; ++k) {
        batch_rows[count + k] = block.row_data(begin + k);
        batch_blocks[count + k] = &block;
        batch_slots[count + k] = begin + k;
      }
      std::memcpy(batch_norms + count, block.norms.data() + begin, n * sizeof(float));
      count += n;
      begin += n;
      if (count == kBatch) score_batch();
    }
  });
  if (count) score_batch();

  std::vector<Candidate> best = top.take();
  ranked.reserve(best.size());
  for (const Candidate& c : best) ranked.push_back({c.block, c.slot, c.score});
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
  for_each_passing(scope, blocks_, by_user_,
                   [&](const Block& block, std::uint32_t slot) { hits.push_back({id_at(block, slot), &block, slot}); });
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
    if (!in_scope(scope, *at.block) || !row_passes(scope, *at.block, at.slot)) continue;
    hits.push_back({score, at, &id_at(*at.block, at.slot)});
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
  dropped_ = 0;
  by_user_.clear();
  ids_.clear();
  at_.clear();
  ids_table_.clear();
  scopes_.clear();
  text_.clear();
  text_at_.clear();
}

std::size_t FlatTable::size() const { return ids_.size(); }

std::size_t FlatTable::overhead_bytes() const {
  std::size_t bytes = blocks_.capacity() * sizeof(blocks_[0]) + by_user_.capacity() * sizeof(by_user_[0]) +
                      ids_.capacity() * sizeof(Uuid) + at_.capacity() * sizeof(Location) + ids_table_.bytes();
  for (const auto& list : by_user_) bytes += list.capacity() * sizeof(Block*);
  for (const auto& b : blocks_) {
    if (!b) continue;
    bytes += sizeof(Block) + b->chunks.capacity() * sizeof(void*) + b->norms.capacity() * sizeof(float) +
             (b->entry.capacity() + b->run.capacity()) * sizeof(std::uint32_t) +
             (b->payloads.capacity() - b->payloads.size()) * sizeof(Json) +
             (b->capacity - b->size()) * b->dim * sizeof(float);
  }
  return bytes;
}

std::size_t FlatTable::text_index_bytes() const {
  std::size_t bytes = text_.bytes() + text_at_.capacity() * sizeof(Location);
  for (const auto& b : blocks_) bytes += b ? b->text.capacity() * sizeof(std::uint32_t) : 0;
  return bytes;
}

}  // namespace kova::vector
