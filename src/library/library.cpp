#include "library/library.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "library/number_rules.h"
#include "library/schema.h"

namespace pellix {
namespace fs = std::filesystem;

namespace {

// New databases start from this script too and then run the later steps, so a column added here
// would not reach existing files and could collide with an ALTER TABLE below. In assets, SQLite
// treats NULL hashes as distinct, so many photos without a content_hash can share an event. The
// trigger stops an update of a locked number unless the new origin is 'manual'; it does not cover
// deletes.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL
);
CREATE TABLE events (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  event_date TEXT,
  location TEXT,
  sport TEXT NOT NULL DEFAULT 'motorcycle',
  config_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE assets (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL REFERENCES events(id),
  content_hash TEXT,
  captured_at TEXT,
  orientation INTEGER,
  width INTEGER,
  height INTEGER,
  logical_group_id TEXT,
  import_status TEXT NOT NULL,
  manual_lock INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  UNIQUE (event_id, content_hash)
);
CREATE TABLE files (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id),
  role TEXT NOT NULL,
  path TEXT NOT NULL,
  path_status TEXT NOT NULL,
  filename TEXT NOT NULL,
  extension TEXT NOT NULL,
  byte_size INTEGER,
  mtime_ns INTEGER
);
CREATE TABLE previews (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id),
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  source TEXT NOT NULL,
  content_hash TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE analysis_jobs (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL REFERENCES events(id),
  asset_id TEXT NOT NULL REFERENCES assets(id),
  stage TEXT NOT NULL,
  state TEXT NOT NULL,
  priority INTEGER NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  available_at TEXT NOT NULL,
  locked_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE recognition_results (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id),
  engine TEXT NOT NULL,
  engine_version TEXT NOT NULL,
  policy_version TEXT NOT NULL,
  model_id TEXT,
  status TEXT NOT NULL,
  applied INTEGER NOT NULL DEFAULT 1,
  superseded_by TEXT REFERENCES recognition_results(id),
  created_at TEXT NOT NULL
);
CREATE TABLE number_observations (
  id TEXT PRIMARY KEY,
  result_id TEXT NOT NULL REFERENCES recognition_results(id),
  raw_text TEXT NOT NULL,
  normalized_text TEXT,
  grouping_key TEXT,
  bbox_json TEXT,
  evidence_json TEXT NOT NULL,
  uncalibrated_score REAL,
  accepted INTEGER NOT NULL
);
CREATE TABLE asset_numbers (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id),
  event_id TEXT NOT NULL REFERENCES events(id),
  display_number TEXT NOT NULL,
  grouping_key TEXT NOT NULL,
  origin TEXT NOT NULL,
  state TEXT NOT NULL,
  locked_manual INTEGER NOT NULL DEFAULT 0,
  result_id TEXT REFERENCES recognition_results(id),
  updated_at TEXT NOT NULL,
  UNIQUE (asset_id, grouping_key)
);
CREATE TABLE manual_corrections (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id),
  action TEXT NOT NULL,
  display_number TEXT,
  grouping_key TEXT,
  note TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE cloud_tasks (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id),
  state TEXT NOT NULL,
  crop_hash TEXT,
  crop_path TEXT,
  request_bytes INTEGER,
  remote_job_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE export_jobs (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL REFERENCES events(id),
  destination TEXT NOT NULL,
  options_json TEXT NOT NULL,
  state TEXT NOT NULL,
  progress_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_asset_numbers_event_key ON asset_numbers (event_id, grouping_key, state);
CREATE INDEX idx_jobs_state ON analysis_jobs (state, priority, available_at);
CREATE INDEX idx_assets_event ON assets (event_id);
CREATE INDEX idx_files_path ON files (path);
CREATE TRIGGER asset_numbers_protect_manual
BEFORE UPDATE ON asset_numbers
FOR EACH ROW WHEN OLD.locked_manual = 1 AND NEW.origin != 'manual'
BEGIN
  SELECT RAISE(ABORT, 'manual lock');
END;
)sql";

// Schema changes of the versions 2, 4, 5, 6 and 7 (3 is a data step).
constexpr const char* kStep2 = R"sql(
ALTER TABLE assets ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN hidden_reason TEXT;
ALTER TABLE assets ADD COLUMN sort_order INTEGER;
ALTER TABLE assets ADD COLUMN display_name TEXT;
ALTER TABLE assets ADD COLUMN edit_preset TEXT;
ALTER TABLE assets ADD COLUMN quality_json TEXT;
CREATE TABLE riders (
  event_id TEXT NOT NULL REFERENCES events(id),
  grouping_key TEXT NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (event_id, grouping_key)
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// The column is nullable and has no default, so photos present before this step read NULL.
constexpr const char* kStep4 = R"sql(
ALTER TABLE assets ADD COLUMN scene TEXT;
)sql";

// SQLite accepts a NOT NULL column in ALTER TABLE only with a non-null default; here it makes
// existing photos start at 0. person_id is nullable, so a face can be stored before it belongs to
// a person.
constexpr const char* kStep5 = R"sql(
ALTER TABLE assets ADD COLUMN faces_scanned INTEGER NOT NULL DEFAULT 0;
CREATE TABLE people (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL REFERENCES events(id),
  name TEXT,
  grouping_key TEXT,
  rejected_keys TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE faces (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id),
  person_id TEXT REFERENCES people(id),
  box_json TEXT NOT NULL,
  score REAL NOT NULL,
  embedding BLOB NOT NULL
);
CREATE INDEX faces_asset ON faces (asset_id);
CREATE INDEX faces_person ON faces (person_id);
)sql";

// The primary key allows one cover per number key and event; choosing another photo has to replace
// the row.
constexpr const char* kStep6 = R"sql(
CREATE TABLE covers (
  event_id TEXT NOT NULL REFERENCES events(id),
  grouping_key TEXT NOT NULL,
  asset_id TEXT NOT NULL REFERENCES assets(id),
  PRIMARY KEY (event_id, grouping_key)
);
)sql";

// Riders entered before this step get NULL in both columns.
constexpr const char* kStep7 = R"sql(
ALTER TABLE riders ADD COLUMN team TEXT;
ALTER TABLE riders ADD COLUMN class TEXT;
)sql";

// The migrations table stands for the whole version 1 schema, because create_schema makes all its
// tables in one transaction.
Result<bool> schema_exists(Db& db) {
  auto count = db.query_int(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
  if (!count) return fail(count.error());
  return count->value_or(0) != 0;
}

// Needs the migrations table, so schema_exists or create_schema has to come first. An empty table
// counts as version 1, which makes the steps start at 2.
Result<std::int64_t> schema_version(Db& db) {
  auto v = db.query_int("SELECT COALESCE(MAX(version), 1) FROM schema_migrations");
  if (!v) return fail(v.error());
  return v->value_or(1);
}

// Creates the version 1 schema and its migrations row together, so a failure
// midway leaves no partial schema. Another connection may have created it
// meanwhile: the check is repeated under the write lock.
Result<void> create_schema(Db& db) {
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto exists = schema_exists(db);
  if (!exists) return fail(exists.error());
  // Another connection finished first; the commit only ends a transaction that wrote nothing.
  if (*exists) return tx->commit();
  if (auto r = db.exec(kSchemaV1); !r) return r;
  if (auto r = db.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (1, ?1)",
                          now_utc_text());
      !r)
    return fail(r.error());
  return tx->commit();
}

// A schema step: the change and its migrations row in one write transaction.
Result<void> run_script_step(Db& db, int version, const char* script) {
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // migrate_schema read the version before this transaction held the lock. Without a second read,
  // a connection that waited here would repeat the ALTER TABLE statements and fail on a duplicate
  // column.
  auto current = schema_version(db);
  if (!current) return fail(current.error());
  if (*current >= version) return tx->commit();  // another connection got here first
  if (auto r = db.exec(script); !r) return r;
  if (auto r = db.execute(
          "INSERT INTO schema_migrations (version, applied_at) "
          "VALUES (?1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
          version);
      !r)
    return fail(r.error());
  return tx->commit();
}

// Version 3: re-keys unlocked numbers of events that collapse leading zeros.
Result<void> run_rekey_step(Db& db) {
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto current = schema_version(db);
  if (!current) return fail(current.error());
  if (*current >= 3) return tx->commit();

  // The event's configuration travels with each number, so the loop can decide per row without
  // another query.
  struct Row {
    std::string id, asset_id, display_number, config_json;
  };
  // Rows are gathered first because the loop updates and deletes in the same table, and SQLite
  // leaves undefined what an open query over changing rows returns. The rowid order makes the
  // result repeatable.
  std::vector<Row> rows;
  auto read = db.for_each_row(
      "SELECT n.id, n.asset_id, n.display_number, e.config_json "
      "FROM asset_numbers n JOIN events e ON e.id = n.event_id "
      "WHERE n.locked_manual = 0 ORDER BY n.rowid",
      [&](Stmt& st) { rows.push_back({st.text(0), st.text(1), st.text(2), st.text(3)}); });
  if (!read) return read;
  for (const Row& row : rows) {
    if (!config_collapse_leading_zeros(row.config_json)) continue;
    const std::string key = make_grouping_key(row.display_number, true);
    // UNIQUE (asset_id, grouping_key) would make the update fail if another row of the photo held
    // the new key. Locked rows count as holders too, so an unlocked duplicate gives way to a
    // number locked by hand.
    auto taken = db.query_int(
        "SELECT 1 FROM asset_numbers WHERE asset_id = ?1 AND id != ?2 AND grouping_key = ?3",
        row.asset_id, row.id, key);
    if (!taken) return fail(taken.error());
    // With \"07\" and \"7\" unlocked on one photo, \"07\" gets the key \"7\", finds it held by the
    // other row and is deleted. With \"07\" and \"007\", the first row takes the key \"7\" and the
    // second is deleted.
    auto r = taken->has_value()
                 ? db.execute("DELETE FROM asset_numbers WHERE id = ?1", row.id)
                 : db.execute("UPDATE asset_numbers SET grouping_key = ?2 WHERE id = ?1", row.id, key);
    if (!r) return fail(r.error());
  }
  // Recorded even when no number changed, so the step does not run again at the next open.
  if (auto r = db.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (3, ?1)",
                          now_utc_text());
      !r)
    return fail(r.error());
  return tx->commit();
}

// Takes the schema from its version to `target`, one step at a time.
Result<void> migrate_schema(Db& db, int target);

// Serves both as SQLite's busy timeout on the connection and as the limit of the retry loop in
// enable_wal.
constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);

// Switching a new file to the write-ahead log answers SQLITE_BUSY at once
// while another connection does the same, without waiting in the busy
// handler: retry within the busy timeout.
Result<void> enable_wal(Db& db) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto r = db.exec("PRAGMA journal_mode = WAL");
    if (r || (r.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, 32 and then stay at 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The version is read once, so it may be out of date by the time a step runs; the steps check it
// again themselves.
Result<void> migrate_schema(Db& db, int target) {
  auto version = schema_version(db);
  if (!version) return fail(version.error());
  // Keep the steps in ascending order: the version is the highest one recorded, so a step run
  // after a higher one would find itself already passed. The null script selects the data step.
  const std::pair<int, const char*> scripts[] = {
      {2, kStep2}, {3, nullptr}, {4, kStep4}, {5, kStep5}, {6, kStep6}, {7, kStep7}};
  for (const auto& [n, script] : scripts) {
    // From version 4 with target 7, the steps 5, 6 and 7 run; from version 1 with target 3, only 2
    // and 3. A database above the target runs none and is not lowered.
    if (*version >= n || n > target) continue;
    auto r = script ? run_script_step(db, n, script) : run_rekey_step(db);
    if (!r) return r;
  }
  return {};
}

// Indexes on the photo column of the per-photo tables, which version 7 lacks.
// Added to a version-7 database only, without a version change; the write
// lock is taken only when one is missing.
constexpr const char* kPhotoIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_files_asset ON files (asset_id);
CREATE INDEX IF NOT EXISTS idx_previews_asset ON previews (asset_id);
CREATE INDEX IF NOT EXISTS idx_recognition_results_asset ON recognition_results (asset_id);
)sql";

Result<void> ensure_photo_indexes(Db& db) {
  auto version = schema_version(db);
  if (!version) return fail(version.error());
  if (*version != kSchemaVersion) return {};
  auto present = db.query_int(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
      "('idx_files_asset', 'idx_previews_asset', 'idx_recognition_results_asset')");
  if (!present) return fail(present.error());
  // This count has to match the names in the query and the statements in kPhotoIndexes; a new
  // index means changing all three.
  if (present->value_or(0) == 3) return {};
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // IF NOT EXISTS covers a database that has only some of the indexes, and another connection that
  // added them after the count was taken.
  if (auto r = db.exec(kPhotoIndexes); !r) return fail(r.error());
  return tx->commit();
}

}  // namespace

// The script alone adds no migrations row; create_schema inserts that separately.
const char* detail::schema_v1_script() { return kSchemaV1; }

Result<void> detail::create_schema_at(Db& db, int version) {
  if (auto r = create_schema(db); !r) return r;
  return migrate_schema(db, version);
}

// Only the last extension is replaced: \"a/rally.one.db\" gives \"a/rally.one.thumbs\".
fs::path thumbs_dir_for(const fs::path& db_path) {
  fs::path stem = db_path.stem();
  return db_path.parent_path() / (stem.string() + ".thumbs");
}

Result<Library> open_library(const fs::path& path) {
  std::error_code ec;
  // A bare file name has no parent folder to create. Otherwise the folder must exist before
  // Db::open, since SQLite creates the file but not its folders.
  if (path.has_parent_path() && !path.parent_path().empty()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
  }
  const fs::path thumbs = thumbs_dir_for(path);
  fs::create_directories(thumbs, ec);
  if (ec) return fail(AppError::io(ec));

  auto db = Db::open(path);
  if (!db) return fail(db.error());
  db->set_busy_timeout_ms(static_cast<int>(kBusyTimeout.count()));
  // SQLite keeps this setting per connection and ignores a change inside a transaction, so it is
  // set at each open, before the schema work. The REFERENCES clauses depend on it.
  if (auto r = db->exec("PRAGMA foreign_keys = 1"); !r) return fail(r.error());
  // The default 2 MiB page cache holds a fraction of a large event, so every
  // event-wide read went back to the file; pages are allocated only as used.
  if (auto r = db->exec("PRAGMA cache_size = -65536"); !r) return fail(r.error());
  // The journal mode cannot be switched to the write-ahead log inside a transaction, so this
  // precedes the schema steps.
  if (auto r = enable_wal(*db); !r) return fail(r.error());

  auto exists = schema_exists(*db);
  if (!exists) return fail(exists.error());
  // This check without a lock spares an ordinary open the write transaction; create_schema repeats
  // it before creating anything.
  if (!*exists) {
    if (auto r = create_schema(*db); !r) return fail(r.error());
  }
  if (auto r = migrate_schema(*db, kSchemaVersion); !r) return fail(r.error());
  if (auto r = ensure_photo_indexes(*db); !r) return fail(r.error());
  return Library{thumbs, std::move(*db)};
}

bool config_collapse_leading_zeros(std::string_view config) {
  constexpr std::string_view word = "collapse_leading_zeros";
  const std::size_t at = config.find(word);
  if (at == std::string_view::npos) return false;
  std::string_view rest = config.substr(at + word.size());
  if (const std::size_t next = rest.find(word); next != std::string_view::npos) rest = rest.substr(0, next);
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '"' || rest[i] == ':' || rest[i] == '\t' || rest[i] == '\n'))
    ++i;
  // For {\"collapse_leading_zeros\": true} the loop passes the closing quote, the colon and the
  // space, and the rest starts with \"true\". A quoted \"true\" counts as well, while 1 or a
  // missing value gives false.
  return rest.substr(i).starts_with("true");
}

}  // namespace pellix
