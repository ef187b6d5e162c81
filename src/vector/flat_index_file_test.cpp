/*
 * Exercises a FlatIndex opened on a real SQLite file in a fresh temporary directory. It checks
 * that changes survive reopening, that reset empties the file, that `also` statements share the
 * change's transaction, that unusable files are refused without being modified, that a
 * history-only file is adopted, and that only one owner may hold a file at a time. Each operation
 * is driven to completion with block_on on a two-thread runtime.
 */
#include "vector/flat_index.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace kova::vector {
namespace {

namespace fs = std::filesystem;

class FlatIndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes a fresh memory id, so concurrent test runs never share files.
    dir_ = fs::temp_directory_path() / ("kova_index_" + new_memory_id().to_string());
    fs::create_directories(dir_);
    path_ = (dir_ / "memories.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<std::shared_ptr<FlatIndex>> open(const std::string& path) {
    // Each call starts a new owned worker on `path`, so two calls model two engines opening the
    // same file.
    return runtime.block_on(FlatIndex::open(sqlite::Worker::start_owned(path)));
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }
  // Writes through a separate connection, used to shape or tamper with the file outside the index.
  void exec(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  static std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path dir_;
  std::string path_;
  runtime::Runtime runtime{2};
};

TEST_F(FlatIndexFileTest, ChangesSurviveReopening) {
  Uuid a = new_memory_id(), b = new_memory_id(), c = new_memory_id();
  {
    auto index = open(path_);
    ASSERT_TRUE(index) << index.error().display();
    auto& i = **index;
    // Traces a history: a and b are inserted, c has an empty vector, b gets a new vector and
    // payload, a gets a new payload only, and c is removed. After reopening, a keeps {1,0,0}, b
    // holds {0,0,1} and c is gone.
    ASSERT_TRUE(run(i.insert(a, std::vector<float>{1, 0, 0}, Json{{"text", "a"}, {"user_id", "u1"}})));
    ASSERT_TRUE(run(i.insert(b, std::vector<float>{0, 1, 0}, Json{{"text", "b"}, {"user_id", "u2"}})));
    ASSERT_TRUE(run(i.insert(c, std::vector<float>{}, Json{{"text", "c"}, {"score", 0.1}})));
    ASSERT_TRUE(run(i.update(b, std::vector<float>{0, 0, 1}, Json{{"text", "b2"}, {"user_id", "u2"}})));
    ASSERT_TRUE(run(i.update(a, std::nullopt, Json{{"text", "a2"}, {"user_id", "u1"}})));
    ASSERT_TRUE(run(i.remove(c)));
    // c no longer has a file row, so the UPDATE changes zero rows and reports NotFound.
    auto missing = run(i.update(c, std::nullopt, Json::object()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  }
  auto index = open(path_);
  ASSERT_TRUE(index) << index.error().display();
  auto& i = **index;
  EXPECT_EQ(i.size(), 2u);
  auto got_a = run(i.get(a)).value();
  ASSERT_TRUE(got_a);
  EXPECT_EQ(got_a->first, (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(got_a->second, (Json{{"text", "a2"}, {"user_id", "u1"}}));
  auto got_b = run(i.get(b)).value();
  ASSERT_TRUE(got_b);
  EXPECT_EQ(got_b->first, (std::vector<float>{0, 0, 1}));
  EXPECT_FALSE(run(i.get(c)).value());
  // The scope column is rebuilt from the payload: a scoped search still selects.
  MemoryFilter only_u2{"u2", std::nullopt, std::nullopt, std::nullopt};
  auto hits = run(i.search(std::vector<float>{0, 0, 1}, 5, &only_u2)).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, b);

  ASSERT_TRUE(run(i.reset()));
}

TEST_F(FlatIndexFileTest, ResetEmptiesTheFile) {
  {
    auto index = open(path_).value();
    ASSERT_TRUE(run(index->insert(new_memory_id(), std::vector<float>{1}, Json::object())));
    ASSERT_TRUE(run(index->reset()));
  }
  EXPECT_EQ(open(path_).value()->size(), 0u);
}

TEST_F(FlatIndexFileTest, AlsoCommitsInTheSameTransaction) {
  Uuid a = new_memory_id();
  {
    auto index = open(path_).value();
    // The companion statement creates and fills its own table inside the insert's transaction.
    ASSERT_TRUE(run(index->insert(a, std::vector<float>{1}, Json::object(), [](sqlite3* db) -> Result<void> {
      sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS side (x); INSERT INTO side VALUES (1)", nullptr, nullptr, nullptr);
      return {};
    })));
    // A failing companion rolls the change back, in the file and in memory.
    Uuid b = new_memory_id();
    auto refused = run(index->insert(b, std::vector<float>{1}, Json::object(),
                                     [](sqlite3*) -> Result<void> { return fail(ErrorKind::Sqlite, "no room"); }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "SQLite error: no room");
    EXPECT_FALSE(run(index->get(b)).value());
  }
  EXPECT_EQ(open(path_).value()->size(), 1u);
}

TEST_F(FlatIndexFileTest, RefusedFilesAreLeftUntouched) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  // Each case builds a file that open must refuse, paired with the exact message expected after
  // the path prefix.
  const Case cases[] = {
      {"foreign", [&] { exec("CREATE TABLE users (name TEXT); INSERT INTO users VALUES ('x')"); },
       "not a Kova file (it holds a table \"users\")"},
      {"other application", [&] { exec("PRAGMA application_id = 7; CREATE TABLE t (x)"); },
       "not a Kova file (another application's database)"},
      {"newer", [&] {
         // The index from this open is a temporary released at the end of the statement, so the
         // file is free again before the schema version is tampered with.
         ASSERT_TRUE(open(path_));
         exec("UPDATE kova_schema SET version = 99 WHERE component = 'vector'");
       },
       "written by a newer Kova (vector schema version 99; this one reads up to 1)"},
      {"not a database", [&] { std::ofstream(path_, std::ios::binary) << std::string(4096, 'x'); },
       "file is not a database"},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty directory so no file from the previous case is left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make();
    std::string before = bytes_of(path_);
    auto index = open(path_);
    ASSERT_FALSE(index) << c.name;
    EXPECT_EQ(index.error().kind(), ErrorKind::VectorStore) << c.name;
    EXPECT_EQ(index.error().payload(), path_ + ": " + c.error) << c.name;
    // Refusal must leave the bytes identical and create no write-ahead log beside the file.
    EXPECT_EQ(bytes_of(path_), before) << c.name;
    EXPECT_FALSE(fs::exists(path_ + "-wal")) << c.name;
  }
}

TEST_F(FlatIndexFileTest, AHistoryFileIsAdopted) {
  // A file holding only the history table counts as this program's own file, not as a foreign one.
  exec("CREATE TABLE memory_history (id TEXT PRIMARY KEY)");
  auto index = open(path_);
  ASSERT_TRUE(index) << index.error().display();
}

TEST_F(FlatIndexFileTest, ASecondOwnerIsRefusedUntilTheFirstLetsGo) {
  auto first = open(path_);
  ASSERT_TRUE(first);
  auto second = open(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "Vector store error: " + path_ + " is already open in another engine (in this process or another)");
  // This is shared_ptr::reset on the first result, not FlatIndex::reset. It releases the first
  // owner, after which a new open succeeds.
  first->reset();
  EXPECT_TRUE(open(path_));
}

}  // namespace
}  // namespace kova::vector
