/*
 * Tests SqliteHistory against real SQLite databases: in-memory ones, and files in a temporary
 * directory that TearDown removes after each test. The coroutines run to completion through
 * runtime.block_on, or through co_spawn with futures when several run at once. The exec helper
 * writes rows behind the store's back, to check how odd data is read. The last tests check that
 * concurrent adds all land, and that dropping the store still answers every queued add.
 */
#include "history/sqlite_history.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace kova::history {
namespace {

namespace fs = std::filesystem;

class SqliteHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh uuid in the name keeps runs from sharing a directory.
    dir_ = fs::temp_directory_path() / ("kova_history_" + new_memory_id().to_string());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reports the error text when opening fails and then returns nullptr.
  std::shared_ptr<SqliteHistory> open(const std::string& path) {
    auto store = runtime.block_on(SqliteHistory::open(path));
    EXPECT_TRUE(store) << store.error().display();
    return store ? *store : nullptr;
  }

  // Runs raw SQL against a database file, outside the store.
  void exec(const fs::path& path, const char* sql) {
    sqlite3* db = nullptr;
    // An ASSERT in a void helper returns only from the helper; the test itself carries on.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  fs::path dir_;
  // Two threads, so jobs resume on a pool and not on one thread.
  runtime::Runtime runtime{2};
};

TEST_F(SqliteHistoryTest, AddThenReadBackWithNullsKept) {
  auto store = open(":memory:");
  Uuid memory = new_memory_id();
  auto added = runtime.block_on(store->add_event(memory, std::nullopt, "likes tea", MemoryAction::Add));
  ASSERT_TRUE(added) << added.error().display();
  // created_at is SQLite's stamp: whole seconds, UTC, ending in Z.
  EXPECT_TRUE(std::regex_match(added->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << added->created_at;
  EXPECT_EQ(added->memory_id, memory);
  EXPECT_FALSE(added->old_value.has_value());

  auto events = runtime.block_on(store->get_history(memory));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  const MemoryEvent& e = (*events)[0];
  EXPECT_EQ(e.id, added->id);
  EXPECT_EQ(e.memory_id, memory);
  EXPECT_FALSE(e.old_value.has_value());  // NULL, not ""
  EXPECT_EQ(e.new_value, "likes tea");
  EXPECT_EQ(e.action, MemoryAction::Add);
  EXPECT_EQ(e.created_at, added->created_at);

  // A memory with no rows gives an empty list, not an error.
  auto none = runtime.block_on(store->get_history(new_memory_id()));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Many rows of one memory written within one second come back in the order
// they were written; repeated to catch an unstable order.
TEST_F(SqliteHistoryTest, SameSecondRowsKeepTheirWrittenOrder) {
  auto store = open((dir_ / "h.db").string());
  // Fifty rounds, each on a fresh memory. Three rows written back to back usually share a second,
  // so their order rests on the rowid tiebreak.
  for (int round = 0; round < 50; ++round) {
    Uuid memory = new_memory_id();
    ASSERT_TRUE(runtime.block_on(store->add_event(memory, std::nullopt, "a", MemoryAction::Add)));
    ASSERT_TRUE(runtime.block_on(store->add_event(memory, "a", "b", MemoryAction::Update)));
    ASSERT_TRUE(runtime.block_on(store->add_event(memory, "b", std::nullopt, MemoryAction::Delete)));
    auto events = runtime.block_on(store->get_history(memory));
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 3u);
    EXPECT_EQ((*events)[0].action, MemoryAction::Add) << round;
    EXPECT_EQ((*events)[1].action, MemoryAction::Update) << round;
    EXPECT_EQ((*events)[2].action, MemoryAction::Delete) << round;
    EXPECT_EQ((*events)[1].old_value, "a");
    EXPECT_FALSE((*events)[2].new_value.has_value());
  }
}

// This open failure is not a job error, so its text has no Error(...) around it, and SQLite
// creates no directory.
TEST_F(SqliteHistoryTest, MissingDirectoryFailsAndCreatesNothing) {
  fs::path path = dir_ / "missing" / "h.db";
  auto store = runtime.block_on(SqliteHistory::open(path.string()));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(store.error().display(), "SQLite error: unable to open database file");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// A file keeps its rows across stores. Each ":memory:" open is a separate private database, so the
// fresh one is empty.
TEST_F(SqliteHistoryTest, ExistingFileKeepsItsRowsAndMemoryDoesNot) {
  fs::path path = dir_ / "h.db";
  Uuid memory = new_memory_id();
  {
    auto store = open(path.string());
    ASSERT_TRUE(runtime.block_on(store->add_event(memory, std::nullopt, "x", MemoryAction::Add)));
  }
  auto reopened = open(path.string());
  auto events = runtime.block_on(reopened->get_history(memory));
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);

  {
    auto memory_store = open(":memory:");
    ASSERT_TRUE(runtime.block_on(memory_store->add_event(memory, std::nullopt, "x", MemoryAction::Add)));
  }
  auto fresh = open(":memory:");
  EXPECT_TRUE(runtime.block_on(fresh->get_history(memory))->empty());
}

TEST_F(SqliteHistoryTest, FileThatIsNotADatabaseFailsAtTheSchema) {
  fs::path path = dir_ / "junk.db";
  // 4096 bytes of 'x'. The failure only shows at the first statement, the schema, so it comes back
  // wrapped as a job error.
  std::ofstream(path) << std::string(4096, 'x');
  auto store = runtime.block_on(SqliteHistory::open(path.string()));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().display(), "SQLite error: Error(\"file is not a database\")");
}

TEST_F(SqliteHistoryTest, OddRowsReadLeniently) {
  fs::path path = dir_ / "h.db";
  Uuid memory = new_memory_id();
  { open(path.string()); }
  std::string m = memory.to_string();
  // One row with an id that is not a uuid and the unknown action 'NONE', and one with the
  // lower-case action 'add'. They are stamped a second apart, so they come back in that order.
  exec(path, ("INSERT INTO memory_history (id, memory_id, old_value, new_value, action, created_at) VALUES "
              "('not-a-uuid', '" + m + "', NULL, 'x', 'NONE', '2020-01-01T00:00:00Z'),"
              "('" + new_memory_id().to_string() + "', '" + m + "', NULL, 'y', 'add', '2020-01-01T00:00:01Z')")
                 .c_str());
  auto store = open(path.string());
  auto events = runtime.block_on(store->get_history(memory));
  ASSERT_TRUE(events) << events.error().display();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_TRUE((*events)[0].id.is_nil());
  EXPECT_EQ((*events)[0].action, MemoryAction::None);
  EXPECT_EQ((*events)[1].action, MemoryAction::None);  // lower case is not ADD

  // A BLOB in old_value, with created_at left to the default. Reading it fails the whole call
  // instead of skipping the row.
  exec(path, ("INSERT INTO memory_history (id, memory_id, old_value, action) VALUES ('z', '" + m + "', X'01', 'ADD')").c_str());
  auto bad = runtime.block_on(store->get_history(memory));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display().rfind("SQLite error: Error(\"column 2 (old_value) holds BLOB", 0), 0u)
      << bad.error().display();
}

TEST_F(SqliteHistoryTest, ResetEmptiesTheTable) {
  auto store = open(":memory:");
  Uuid memory = new_memory_id();
  ASSERT_TRUE(runtime.block_on(store->add_event(memory, std::nullopt, "x", MemoryAction::Add)));
  ASSERT_TRUE(runtime.block_on(store->reset()));
  EXPECT_TRUE(runtime.block_on(store->get_history(memory))->empty());
  // The table survived the reset, so the same memory takes new rows.
  ASSERT_TRUE(runtime.block_on(store->add_event(memory, std::nullopt, "y", MemoryAction::Add)));
  EXPECT_EQ(runtime.block_on(store->get_history(memory))->size(), 1u);
}

// Spreads `count` adds over the memories in turn, and counts failures instead of stopping at one.
asio::awaitable<int> add_many(std::shared_ptr<SqliteHistory> store, std::vector<Uuid> memories, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    auto event = co_await store->add_event(memories[static_cast<std::size_t>(i) % memories.size()], std::nullopt,
                                           "v" + std::to_string(i), MemoryAction::Add);
    if (!event) ++failures;
  }
  co_return failures;
}

TEST_F(SqliteHistoryTest, ThousandConcurrentAddsAllLand) {
  auto store = open((dir_ / "h.db").string());
  std::vector<Uuid> memories;
  for (int i = 0; i < 10; ++i) memories.push_back(new_memory_id());
  std::vector<std::future<int>> tasks;
  for (int t = 0; t < 20; ++t) {
    // Twenty tasks of fifty adds over ten memories: all 1000 rows must land while jobs queue on
    // one worker.
    tasks.push_back(asio::co_spawn(runtime.executor(), add_many(store, memories, 50), asio::use_future));
  }
  int failures = 0;
  for (auto& t : tasks) failures += t.get();
  EXPECT_EQ(failures, 0);
  std::size_t total = 0;
  for (const auto& m : memories) total += runtime.block_on(store->get_history(m))->size();
  EXPECT_EQ(total, 1000u);
}

TEST_F(SqliteHistoryTest, DroppingTheStoreWithQueuedJobsAnswersEveryOne) {
  // One thread runs handlers in order: every add below has queued its job
  // before the posted drop runs.
  runtime::Runtime single(1);
  auto store = single.block_on(SqliteHistory::open(":memory:")).value();
  std::vector<std::future<Result<MemoryEvent>>> pending;
  for (int i = 0; i < 500; ++i) {
    pending.push_back(asio::co_spawn(single.executor(),
                                     store->add_event(new_memory_id(), std::nullopt, "x", MemoryAction::Add),
                                     asio::use_future));
  }
  // Posted after all 500 spawns. Adds whose jobs the worker has not yet run fail with
  // ConnectionClosed, and the rest succeed.
  asio::post(single.executor(), [&store] { store.reset(); });
  int closed = 0;
  for (auto& p : pending) {
    auto result = p.get();
    if (!result) {
      EXPECT_EQ(result.error().display(), "SQLite error: ConnectionClosed");
      ++closed;
    }
  }
  // The number of adds still queued varies from run to run, so it is recorded as a property and
  // not asserted.
  RecordProperty("still_queued", closed);
}

}  // namespace
}  // namespace kova::history
