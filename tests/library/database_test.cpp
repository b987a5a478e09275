/*
 * Checks how a library file is opened, brought to the current schema and used through its
 * connection. Tests build a database in a scratch folder, either with open_library or by running
 * the schema script and stamping versions by hand, then inspect tables, columns, indexes and rows
 * with plain SQL. They fix that migrations keep existing photos, that a database of a higher
 * version is left as it is and that a failed creation leaves nothing behind. Further tests cover
 * locking between connections, the transaction guard, statement reuse and the binding of empty
 * values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "library/library.h"
#include "library/schema.h"
#include "support/scratch_dir.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;

using TempDir = test::ScratchDir;

std::vector<std::int64_t> versions(Db& db) {
  std::vector<std::int64_t> out;
  auto st = db.prepare("SELECT version FROM schema_migrations ORDER BY version");
  while (*st->step()) out.push_back(st->int64(0));
  return out;
}

bool has_column(Db& db, const std::string& table, const std::string& column) {
  auto n = db.query_int("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2", table, column);
  return n && n->value_or(0) == 1;
}

TEST(OpenLibrary, CreatesFoldersAndSchemaAtVersion7) {
  TempDir tmp;
  const fs::path db_path = tmp.path() / "nested" / "deeper" / "library.sqlite";
  auto lib = open_library(db_path);
  ASSERT_TRUE(lib) << describe_app_error(lib.error());
  EXPECT_TRUE(fs::is_regular_file(db_path));
  EXPECT_EQ(lib->thumbs_dir, tmp.path() / "nested" / "deeper" / "library.thumbs");
  EXPECT_TRUE(fs::is_directory(lib->thumbs_dir));
  EXPECT_EQ(versions(lib->conn), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
           {"assets", "quality_json"}, {"assets", "scene"}, {"assets", "faces_scanned"},
           {"riders", "class"}, {"covers", "asset_id"}, {"faces", "embedding"}, {"settings", "value"}})
    EXPECT_TRUE(has_column(lib->conn, table, column)) << table << "." << column;
  // SQLite keeps foreign_keys per connection and not in the file, so it has to be set at each
  // open; the WAL mode checked next is stored in the database.
  EXPECT_EQ(*lib->conn.query_int("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*lib->conn.query_text("PRAGMA journal_mode"), "wal");

  // Reopening changes nothing.
  lib = open_library(db_path);
  ASSERT_TRUE(lib);
  // Still seven rows: a second open must not record a version twice. The new handle is opened
  // while the old one is still held, since the assignment comes after the call.
  EXPECT_EQ(versions(lib->conn).size(), 7u);
}

TEST(OpenLibrary, ThumbsFolderNaming) {
  EXPECT_EQ(thumbs_dir_for("/a/b/library.sqlite"), fs::path("/a/b/library.thumbs"));
  EXPECT_EQ(thumbs_dir_for("library.sqlite"), fs::path("library.thumbs"));
  EXPECT_EQ(thumbs_dir_for("/a/photos.db"), fs::path("/a/photos.thumbs"));
}

TEST(OpenLibrary, BareFileNameUsesCurrentFolder) {
  TempDir tmp;
  // The working folder belongs to the whole process, so it is put back right after the call,
  // before an assertion can leave the test.
  const auto old = fs::current_path();
  fs::current_path(tmp.path());
  auto lib = open_library("lib.sqlite");
  fs::current_path(old);
  ASSERT_TRUE(lib);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "lib.thumbs"));
}

TEST(OpenLibrary, FailsWithIoWhenFolderCannotBeCreated) {
  TempDir tmp;
  // A regular file stands where the path needs a folder, so the failure is one of the file system
  // and not of SQLite.
  ASSERT_TRUE(write_file_atomic(tmp.path() / "file", "x"));
  auto lib = open_library(tmp.path() / "file" / "library.sqlite");
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().kind, AppErrorKind::Io);
}

TEST(OpenLibrary, NewerDatabaseIsLeftAlone) {
  TempDir tmp;
  const fs::path p = tmp.path() / "library.sqlite";
  {
    auto db = Db::open(p);
    ASSERT_TRUE(db->exec(detail::schema_v1_script()));
    // The script records no version itself. The rows 1 and 8 stand for a library whose newest step
    // is above the 7 known here.
    ASSERT_TRUE(db->exec("INSERT INTO schema_migrations VALUES (1, 'x'), (8, 'y')"));
  }
  auto lib = open_library(p);
  ASSERT_TRUE(lib) << describe_app_error(lib.error());
  EXPECT_EQ(versions(lib->conn), (std::vector<std::int64_t>{1, 8}));
  // The version-1 tables have no hidden column, so its absence shows that the step adding it did
  // not run on this file.
  EXPECT_FALSE(has_column(lib->conn, "assets", "hidden"));
}

std::vector<std::string> photo_indexes(Db& db) {
  std::vector<std::string> out;
  auto st = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN "
      "('idx_files_asset', 'idx_previews_asset', 'idx_recognition_results_asset') ORDER BY name");
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

// The detail column of EXPLAIN QUERY PLAN for a statement.
std::string query_plan(Db& db, const std::string& sql) {
  std::string out;
  // The statement is only planned, not run, so its parameters can stay unbound. The plan's columns
  // are id, parent, an unused one and detail, hence index 3.
  auto st = db.prepare("EXPLAIN QUERY PLAN " + sql);
  while (*st->step()) out += st->text(3) + "\n";
  return out;
}

TEST(OpenLibrary, AddsPhotoColumnIndexesToVersion7Only) {
  TempDir tmp;
  const fs::path p = tmp.path() / "library.sqlite";
  const std::vector<std::string> all = {"idx_files_asset", "idx_previews_asset", "idx_recognition_results_asset"};
  {
    auto lib = open_library(p);
    ASSERT_TRUE(lib);
    EXPECT_EQ(photo_indexes(lib->conn), all);
    // The per-photo reading look-up searches by index instead of scanning.
    const std::string plan = query_plan(
        lib->conn, "SELECT status, engine FROM recognition_results WHERE asset_id = ?1 ORDER BY rowid DESC LIMIT 1");
    // The index name with the constraint in brackets shows a search on asset_id; a walk through
    // the whole table would be listed as SCAN without it.
    EXPECT_NE(plan.find("USING INDEX idx_recognition_results_asset (asset_id=?)"), std::string::npos) << plan;
    // Dropping one index while the version stays at 7 shows that the indexes are ensured at each
    // open and not by a numbered step alone.
    ASSERT_TRUE(lib->conn.exec("DROP INDEX idx_previews_asset"));
  }
  {
    auto lib = open_library(p);  // a missing one comes back, the version stays
    ASSERT_TRUE(lib);
    EXPECT_EQ(photo_indexes(lib->conn), all);
    EXPECT_EQ(versions(lib->conn).size(), 7u);
  }

  const fs::path newer = tmp.path() / "newer.sqlite";
  {
    auto db = Db::open(newer);
    ASSERT_TRUE(db->exec(detail::schema_v1_script()));
    ASSERT_TRUE(db->exec("INSERT INTO schema_migrations VALUES (1, 'x'), (8, 'y')"));
  }
  auto lib = open_library(newer);
  ASSERT_TRUE(lib);
  EXPECT_TRUE(photo_indexes(lib->conn).empty());
}

TEST(OpenLibrary, PartialVersion1SchemaIsNotLeftBehind) {
  TempDir tmp;
  const fs::path p = tmp.path() / "library.sqlite";
  {
    // A table in the way makes the creation script fail midway.
    auto db = Db::open(p);
    // The creation script also makes a table named files, so it stops there with an SQL error.
    ASSERT_TRUE(db->exec("CREATE TABLE files (x)"));
  }
  auto lib = open_library(p);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().kind, AppErrorKind::Sqlite);
  auto db = Db::open(p);
  // Creating tables is transactional in SQLite, so a rollback also takes away those made before
  // the clash. The plain Db::open above runs no migration and shows the file as the failure left
  // it.
  EXPECT_EQ(*db->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('schema_migrations', 'events')"), 0);
  ASSERT_TRUE(db->exec("DROP TABLE files"));
  EXPECT_TRUE(open_library(p));
}

// Numbers of a version-1 database are re-keyed by the data step.
TEST(Migration, DataStepRekeysUnlockedNumbersOfCollapsingEvents) {
  TempDir tmp;
  const fs::path p = tmp.path() / "library.sqlite";
  {
    auto db = Db::open(p);
    ASSERT_TRUE(db->exec(detail::schema_v1_script()));
    ASSERT_TRUE(db->exec(R"sql(
      INSERT INTO schema_migrations VALUES (1, '2025-01-01T00:00:00Z');
      INSERT INTO events VALUES ('ec', 'collapse', NULL, NULL, 'motorcycle', '{"collapse_leading_zeros":true}', 't', 't');
      INSERT INTO events VALUES ('ek', 'keep', NULL, NULL, 'motorcycle', '{"collapse_leading_zeros":false}', 't', 't');
      INSERT INTO assets (id, event_id, import_status, created_at) VALUES
        ('a1', 'ec', 'indexed', 't'), ('a2', 'ec', 'indexed', 't'), ('a3', 'ec', 'indexed', 't'),
        ('a4', 'ec', 'indexed', 't'), ('a5', 'ek', 'indexed', 't'), ('a6', 'ec', 'indexed', 't');
      -- a1: 007 read before 7; a2: 7 read before 007; a3: 07 before 007
      INSERT INTO asset_numbers VALUES ('n1', 'a1', 'ec', '007', '007', 'auto_local', 'confirmed', 0, NULL, 't');
      INSERT INTO asset_numbers VALUES ('n2', 'a1', 'ec', '7', '7', 'auto_local', 'confirmed', 0, NULL, 't');
      INSERT INTO asset_numbers VALUES ('n3', 'a2', 'ec', '7', '7', 'auto_local', 'confirmed', 0, NULL, 't');
      INSERT INTO asset_numbers VALUES ('n4', 'a2', 'ec', '007', '007', 'auto_local', 'confirmed', 0, NULL, 't');
      INSERT INTO asset_numbers VALUES ('n5', 'a3', 'ec', '07', '07', 'auto_local', 'review', 0, NULL, 't');
      INSERT INTO asset_numbers VALUES ('n6', 'a3', 'ec', '007', '007', 'auto_local', 'review', 0, NULL, 't');
      -- locked numbers are never touched; other events keep their keys
      INSERT INTO asset_numbers VALUES ('n7', 'a4', 'ec', '0012', '0012', 'manual', 'confirmed', 1, NULL, 't');
      INSERT INTO asset_numbers VALUES ('n8', 'a5', 'ek', '0012', '0012', 'auto_local', 'confirmed', 0, NULL, 't');
      -- a locked row holding the key wins over an unlocked one
      INSERT INTO asset_numbers VALUES ('n9', 'a6', 'ec', '5', '5', 'manual', 'confirmed', 1, NULL, 't');
      INSERT INTO asset_numbers VALUES ('n10', 'a6', 'ec', '05', '05', 'auto_local', 'confirmed', 0, NULL, 't');
      INSERT INTO asset_numbers VALUES ('n11', 'a4', 'ec', '0A7', '0A7', 'auto_local', 'confirmed', 0, NULL, 't');
    )sql"));
  }
  auto lib = open_library(p);
  ASSERT_TRUE(lib) << describe_app_error(lib.error());
  std::vector<std::string> rows;
  auto st = lib->conn.prepare("SELECT id, display_number, grouping_key FROM asset_numbers ORDER BY rowid");
  while (*st->step()) rows.push_back(st->text(0) + ":" + st->text(1) + ":" + st->text(2));
  // In a1, n2 already holds the key 7, so n1 goes although it came first. In a3 no row holds it:
  // n5 is re-keyed but keeps its text 07, and n6, now a duplicate, goes. In a6 the unlocked n10
  // yields to the locked n9. n11 contains a letter and keeps its leading zero.
  EXPECT_EQ(rows, (std::vector<std::string>{"n2:7:7", "n3:7:7", "n5:07:7", "n7:0012:0012", "n8:0012:0012",
                                            "n9:5:5", "n11:0A7:0A7"}));
  EXPECT_EQ(versions(lib->conn), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// A library last opened at version 4 is taken to 7 keeping its rows.
TEST(Migration, FromVersion4) {
  TempDir tmp;
  const fs::path p = tmp.path() / "library.sqlite";
  {
    auto db = Db::open(p);
    ASSERT_TRUE(db);
    // Applies the steps up to 4 and records each version, so the test starts from a complete
    // intermediate state.
    ASSERT_TRUE(detail::create_schema_at(*db, 4));
    EXPECT_EQ(versions(*db), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(has_column(*db, "assets", "scene"));
    EXPECT_FALSE(has_column(*db, "assets", "faces_scanned"));
    // The key 007 in a collapsing event is what the data step would turn into 7, so it reveals
    // whether that step runs again.
    ASSERT_TRUE(db->exec(R"sql(
      INSERT INTO events VALUES ('e', 'n', NULL, NULL, 'motorcycle', '{"collapse_leading_zeros":true}', 't', 't');
      INSERT INTO assets (id, event_id, import_status, created_at, scene) VALUES ('a', 'e', 'indexed', 't', 'pack');
      INSERT INTO asset_numbers VALUES ('n', 'a', 'e', '007', '007', 'auto_local', 'confirmed', 0, NULL, 't');
      INSERT INTO riders (event_id, grouping_key, name) VALUES ('e', '7', 'Rossi');
    )sql"));
  }
  auto lib = open_library(p);
  ASSERT_TRUE(lib) << describe_app_error(lib.error());
  EXPECT_EQ(versions(lib->conn), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
           {"assets", "faces_scanned"}, {"faces", "embedding"}, {"covers", "asset_id"}, {"riders", "team"},
           {"riders", "class"}})
    EXPECT_TRUE(has_column(lib->conn, table, column)) << table << "." << column;
  EXPECT_EQ(*lib->conn.query_text("SELECT scene FROM assets WHERE id = 'a'"), "pack");
  // The row is older than the column, so 0 is the default that the migration gives to photos
  // already stored.
  EXPECT_EQ(*lib->conn.query_int("SELECT faces_scanned FROM assets WHERE id = 'a'"), 0);
  // The data step ran at version 3 already; a number stored since keeps its key.
  EXPECT_EQ(*lib->conn.query_text("SELECT grouping_key FROM asset_numbers WHERE id = 'n'"), "007");
  EXPECT_EQ(*lib->conn.query_text("SELECT name FROM riders WHERE grouping_key = '7'"), "Rossi");
  // A NULL comes back as an empty optional inside a successful result. The line above has already
  // read this row, so the empty value cannot come from a missing one.
  EXPECT_EQ(lib->conn.query_text("SELECT team FROM riders WHERE grouping_key = '7'")->has_value(), false);
}

TEST(Migration, ManualLockTrigger) {
  TempDir tmp;
  auto lib = open_library(tmp.path() / "library.sqlite");
  ASSERT_TRUE(lib);
  auto& db = lib->conn;
  ASSERT_TRUE(db.exec(R"sql(
    INSERT INTO events VALUES ('e', 'n', NULL, NULL, 'motorcycle', '{}', 't', 't');
    INSERT INTO assets (id, event_id, import_status, created_at) VALUES ('a', 'e', 'indexed', 't');
    INSERT INTO asset_numbers VALUES ('n', 'a', 'e', '7', '7', 'manual', 'confirmed', 1, NULL, 't');
  )sql"));
  // The trigger stops a change of origin on a locked row, and its message reaches the caller as
  // the error text.
  auto r = db.execute("UPDATE asset_numbers SET origin = 'auto_local' WHERE id = 'n'");
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_app_error(r.error()), "sqlite: manual lock");
  // The lock does not freeze the whole row: its state may change, and further down the row may be
  // deleted.
  EXPECT_TRUE(db.execute("UPDATE asset_numbers SET state = 'review' WHERE id = 'n'"));
  // Foreign keys are enforced: the photo cannot go before its numbers.
  EXPECT_FALSE(db.execute("DELETE FROM assets WHERE id = 'a'"));
  EXPECT_TRUE(db.execute("DELETE FROM asset_numbers WHERE id = 'n'"));
}

TEST(ConfigScan, CollapseLeadingZeros) {
  // The cases describe a search in the text rather than a JSON parse: a parser would accept the
  // carriage return, which here gives false, while spaces, tabs and line feeds are skipped. The
  // key and the word true are case-sensitive, a quoted "true" counts, and where the key appears
  // twice the first value, false, decides.
  struct Case {
    const char* config;
    bool expected;
  } cases[] = {
      {R"({"collapse_leading_zeros":true})", true},
      {R"({"collapse_leading_zeros":false})", false},
      {R"({"collapse_leading_zeros": true})", true},
      {R"({"collapse_leading_zeros":"true"})", true},
      {"{\"collapse_leading_zeros\":\t\n true}", true},
      {R"({"collapse_leading_zeros":TRUE})", false},
      {"{\"collapse_leading_zeros\":\r\ntrue}", false},
      {R"({"discipline":"moto"})", false},
      {"", false},
      {R"({"collapse_leading_zeros":false,"x":"collapse_leading_zeros":true})", false},
      {R"({"Collapse_Leading_Zeros":true})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config_collapse_leading_zeros(c.config), c.expected) << c.config;
}

// A read-then-write transaction on one connection waits for another
// connection's write transaction instead of failing at once.
TEST(Concurrency, ReadThenWriteWaitsForOtherWriter) {
  TempDir tmp;
  const fs::path p = tmp.path() / "library.sqlite";
  auto a = open_library(p);
  auto b = open_library(p);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->conn.exec("INSERT INTO settings VALUES ('k', '0')"));

  // The writer reports instead of asserting, so a failure there ends the test at once.
  std::atomic<bool> holding{false}, writer_failed{false};
  std::thread writer([&] {
    auto tx = Transaction::begin(a->conn);
    if (!tx || !a->conn.execute("UPDATE settings SET value = '1' WHERE key = 'k'")) {
      writer_failed = true;
      return;
    }
    // Set only after the UPDATE, when the write lock is surely held; set earlier, it would let the
    // other connection begin first.
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!tx->commit()) writer_failed = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holding && !writer_failed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  if (!holding) {
    // The thread must be joined before FAIL returns, since destroying a joinable std::thread ends
    // the program.
    writer.join();
    FAIL() << "the writer never held its transaction";
  }

  // This waits until the writer commits. A transaction that began as a reader could see the old
  // value 0 and then be refused the write, since in WAL mode a stale snapshot cannot be upgraded
  // and waiting does not help.
  auto tx = Transaction::begin(b->conn);
  ASSERT_TRUE(tx) << describe_app_error(tx.error());
  auto v = b->conn.query_text("SELECT value FROM settings WHERE key = 'k'");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value_or(""), "1");  // began after the other commit
  EXPECT_TRUE(b->conn.execute("UPDATE settings SET value = '2' WHERE key = 'k'"));
  EXPECT_TRUE(tx->commit());
  writer.join();
  EXPECT_FALSE(writer_failed);
  EXPECT_EQ(*a->conn.query_text("SELECT value FROM settings WHERE key = 'k'"), "2");
}

// Many handles opening one library file that does not exist yet all succeed
// and all see the finished schema.
TEST(Concurrency, FirstOpenFromManyThreads) {
  TempDir tmp;
  constexpr int kThreads = 16, kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    // Each round takes a new file name, as only the first open of a file has to create the schema.
    const fs::path p = tmp.path() / ("library-" + std::to_string(round) + ".sqlite");
    // Start gate: each thread counts down and spins until the count is 0, so that the opens fall
    // as close together as possible.
    std::atomic<int> waiting{kThreads};
    // Each thread writes its own element and the results are read after the joins, so no lock is
    // needed.
    std::vector<std::string> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        --waiting;
        while (waiting > 0) std::this_thread::yield();
        auto lib = open_library(p);
        if (!lib) {
          outcomes[i] = describe_app_error(lib.error());
          return;
        }
        auto v = lib->conn.query_int("SELECT MAX(version) FROM schema_migrations");
        outcomes[i] = v ? "version " + std::to_string(v->value_or(0)) : describe_app_error(v.error());
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(outcomes[i], "version 7") << "round " << round << ", thread " << i;
  }
}

TEST(Transactions, GuardRollsBackUnlessCommitted) {
  TempDir tmp;
  auto lib = open_library(tmp.path() / "library.sqlite");
  ASSERT_TRUE(lib);
  {
    auto tx = Transaction::begin(lib->conn);
    ASSERT_TRUE(lib->conn.execute("INSERT INTO settings VALUES ('a', '1')"));
  }
  EXPECT_FALSE(lib->conn.in_transaction());
  EXPECT_EQ(*lib->conn.query_int("SELECT COUNT(*) FROM settings"), 0);
  {
    auto tx = Transaction::begin(lib->conn);
    ASSERT_TRUE(lib->conn.execute("INSERT INTO settings VALUES ('a', '1')"));
    // A failing statement keeps its message even though the guard rolls back after.
    auto dup = lib->conn.execute("INSERT INTO settings VALUES ('a', '2')");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().text.find("UNIQUE"), std::string::npos) << dup.error().text;
  }
  // A broken UNIQUE rule undoes just its own statement in SQLite and leaves the transaction open,
  // so it is the guard that removes the first insert.
  EXPECT_EQ(*lib->conn.query_int("SELECT COUNT(*) FROM settings"), 0);
}

TEST(StatementCache, SameStatementNestedGetsSeparateHandles) {
  TempDir tmp;
  auto lib = open_library(tmp.path() / "library.sqlite");
  ASSERT_TRUE(lib);
  ASSERT_TRUE(lib->conn.exec("INSERT INTO settings VALUES ('a', '1'), ('b', '2')"));
  const std::string_view q = "SELECT key FROM settings ORDER BY key";
  auto outer = lib->conn.prepare(q);
  ASSERT_TRUE(*outer->step());
  {
    auto inner = lib->conn.prepare(q);  // outer is checked out, so this is a new handle
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(inner->text(0), "a");
  }
  // A handle shared with inner would have been restarted by it and would not go on to "b" here.
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(outer->text(0), "b");
  // Many distinct statements: the cache stays bounded and still works.
  for (int i = 0; i < 40; ++i) {
    // i is part of the SQL text, so the loop makes 40 different statements, while the 1 is bound.
    // The result holds an optional, hence the double dereference below.
    auto n = lib->conn.query_int("SELECT ?1 + " + std::to_string(i), 1);
    ASSERT_TRUE(n);
    EXPECT_EQ(**n, 1 + i);
  }
}

}  // namespace
}  // namespace pellix

namespace pellix {
namespace {

TEST(Binding, EmptyTextAndBlobAreNotNull) {
  test::ScratchDir tmp;
  auto lib = open_library(tmp / "library.sqlite");
  ASSERT_TRUE(lib);
  // typeof tells an empty value from NULL, and length(?2) must be 0, as the length of NULL is
  // NULL.
  auto st = lib->conn.prepare("SELECT typeof(?1), typeof(?2), length(?2)");
  ASSERT_TRUE(st);
  // A default string_view has a null data pointer, and SQLite's bind calls store NULL for a null
  // pointer whatever the length. Binding has to treat empty values apart, or a NOT NULL column
  // would refuse them.
  st->bind(1, std::string_view{}).bind(2, Blob{});
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "text");
  EXPECT_EQ(st->text(1), "blob");
  EXPECT_EQ(st->int64(2), 0);
}

}  // namespace
}  // namespace pellix
