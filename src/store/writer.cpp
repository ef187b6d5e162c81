/*
 * Carries out each memory change in two stores, the vector index and the SQLite history, in one of
 * two ways chosen once in the constructor. When the index is a FlatIndex on the same worker as the
 * history, each change is handed to that index together with its prepared history write, so both
 * commit together. Otherwise the history row is written first, then the index is changed, and
 * keep_row_if or keep_rows_if removes the row again when the index change fails. add_all adds a
 * batched path for an index held only in memory, where all rows are appended before any entry is
 * inserted.
 */
#include "store/writer.hpp"

#include "trace/trace.hpp"

namespace kova::store {

// The history rows are built as named variables: GCC 12 destroys the
// captures of a callable created inside a co_await expression twice.

using history::SqliteHistory;

namespace {

// The index change of rows already written: when the change fails, the rows
// are taken back, so that a failed call leaves neither. (Rows first: an
// index change cannot always be undone, a row can.)
asio::awaitable<Result<void>> keep_rows_if(Result<void> changed, SqliteHistory& history, std::vector<Uuid> event_ids) {
  // A successful change keeps its rows. A failure removes them, and the index's error is returned
  // either way, even when removing the rows fails too.
  if (changed) co_return changed;
  // Needs at least one id: callers pass either the one event or the tail of rows that starts at
  // the failing entry.
  std::string first = event_ids.front().to_string();
  if (auto undone = co_await history.remove_events(std::move(event_ids)); !undone) {
    KOVA_ERROR("kova_store::engine", "failed to take back a history row", {"event_id", first},
               {"error", undone.error().display()});
  }
  co_return changed;
}

asio::awaitable<Result<void>> keep_row_if(Result<void> changed, SqliteHistory& history, const MemoryEvent& event) {
  std::vector<Uuid> ids{event.id};
  co_return co_await keep_rows_if(std::move(changed), history, std::move(ids));
}

}  // namespace

MemoryWriter::MemoryWriter(std::shared_ptr<vector::VectorIndex> index, std::shared_ptr<history::SqliteHistory> history)
    : index_(std::move(index)), history_(std::move(history)) {
  auto flat = std::dynamic_pointer_cast<vector::FlatIndex>(index_);
  // A FlatIndex without a file keeps nothing across restarts, which lets add_all batch the history
  // rows ahead of the inserts.
  in_process_ = flat && !flat->file();
  // The pointers are compared, not paths: the index joins the history's transactions only when it
  // holds the very same worker object.
  if (flat && flat->file() && flat->file().get() == history_->worker().get()) journal_ = std::move(flat);
}

asio::awaitable<Result<void>> MemoryWriter::add(Uuid id, std::span<const float> vector, Json payload,
                                                std::string text) {
  if (journal_) {
    sqlite::Write row = SqliteHistory::event_write(id, std::nullopt, std::move(text), MemoryAction::Add);
    co_return co_await journal_->insert(id, vector, std::move(payload), std::move(row));
  }
  auto event = co_await history_->add_event(id, std::nullopt, std::move(text), MemoryAction::Add);
  if (!event) co_return std::unexpected(event.error());
  auto inserted = co_await index_->insert(id, vector, std::move(payload));
  co_return co_await keep_row_if(std::move(inserted), *history_, *event);
}

asio::awaitable<Result<void>> MemoryWriter::add_all(std::vector<NewMemory> memories) {
  // Any other index goes one entry at a time through add(), stopping at the first failure and
  // leaving the entries before it stored.
  if (!in_process_) {
    for (NewMemory& m : memories) {
      auto added = co_await add(m.id, m.vector, std::move(m.payload), std::move(m.text));
      if (!added) co_return added;
    }
    co_return Result<void>{};
  }
  std::vector<SqliteHistory::NewEvent> rows;
  rows.reserve(memories.size());
  for (const NewMemory& m : memories) rows.push_back({m.id, std::nullopt, m.text, MemoryAction::Add});
  // The batch may stop partway: appended.events holds the rows actually written, in the order of
  // memories, and appended.error the reason it stopped.
  SqliteHistory::Appended appended = co_await history_->add_events(std::move(rows));
  // Only entries with a written row are inserted. Example: with five memories, three rows written
  // and the second insert failing, rows two and three are removed and the insert's error is
  // returned.
  for (std::size_t i = 0; i < appended.events.size(); ++i) {
    auto inserted = co_await index_->insert(memories[i].id, memories[i].vector, std::move(memories[i].payload));
    if (!inserted) {
      std::vector<Uuid> unused;
      for (std::size_t j = i; j < appended.events.size(); ++j) unused.push_back(appended.events[j].id);
      co_return co_await keep_rows_if(std::move(inserted), *history_, std::move(unused));
    }
  }
  // Every written row got its entry, but the batch did not cover all memories, so the history's
  // error is returned.
  if (appended.error) co_return std::unexpected(std::move(*appended.error));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> MemoryWriter::update(Uuid id, std::span<const float> vector, Json payload,
                                                   std::optional<std::string> old_text, std::string new_text) {
  std::optional<std::span<const float>> new_vector = vector;
  if (journal_) {
    sqlite::Write row = SqliteHistory::event_write(id, std::move(old_text), std::move(new_text), MemoryAction::Update);
    co_return co_await journal_->update(id, new_vector, std::move(payload), std::move(row));
  }
  auto event = co_await history_->add_event(id, std::move(old_text), std::move(new_text), MemoryAction::Update);
  if (!event) co_return std::unexpected(event.error());
  auto updated = co_await index_->update(id, new_vector, std::move(payload));
  co_return co_await keep_row_if(std::move(updated), *history_, *event);
}

asio::awaitable<Result<void>> MemoryWriter::remove(Uuid id, std::optional<std::string> old_text) {
  if (journal_) {
    sqlite::Write row = SqliteHistory::event_write(id, std::move(old_text), std::nullopt, MemoryAction::Delete);
    co_return co_await journal_->remove(id, std::move(row));
  }
  auto event = co_await history_->add_event(id, std::move(old_text), std::nullopt, MemoryAction::Delete);
  if (!event) co_return std::unexpected(event.error());
  auto removed = co_await index_->remove(id);
  co_return co_await keep_row_if(std::move(removed), *history_, *event);
}

asio::awaitable<Result<void>> MemoryWriter::reset() {
  if (journal_) {
    sqlite::Write rows = SqliteHistory::reset_write();
    co_return co_await journal_->reset(std::move(rows));
  }
  // The index is emptied first; if that fails, the history is left as it was and the index's error
  // is returned.
  auto index = co_await index_->reset();
  if (!index) co_return index;
  co_return co_await history_->reset();
}

}  // namespace kova::store
