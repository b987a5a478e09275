/*
 * Wraps an SQLite connection, its prepared statements and a transaction guard. Db owns a
 * heap-allocated DbState; prepare takes a statement out of its idle list or compiles one, and the
 * Stmt destructor puts it back. A Stmt holds a plain pointer to that state, so it must be
 * destroyed before the connection closes, though moving the Db leaves the pointer valid.
 */
#include "base/sqlite.h"

#include <list>
#include <utility>

namespace pellix {
namespace detail {

constexpr std::size_t kStatementCacheSize = 16;

struct DbState {
  sqlite3* db = nullptr;
  // Idle prepared statements, most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> idle;

  ~DbState() {
    // Idle statements are finalized before the close, because sqlite3_close_v2 puts off freeing a
    // connection that still has statements.
    for (auto& e : idle) sqlite3_finalize(e.second);
    idle.clear();
    if (db) sqlite3_close_v2(db);
  }

  AppError error() const {
    return AppError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }

  // The reset ends the statement's run, which could otherwise hold a read lock. Bindings survive a
  // reset, so they are cleared separately to keep old values out of the next use. A 17th idle
  // entry pushes out the least recently used one.
  void give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    idle.emplace_front(std::move(sql), stmt);
    while (idle.size() > kStatementCacheSize) {
      sqlite3_finalize(idle.back().second);
      idle.pop_back();
    }
  }
};

}  // namespace detail

// ---- Stmt ----

Stmt::Stmt(detail::DbState* db, std::string sql, sqlite3_stmt* stmt)
    : db_(db), sql_(std::move(sql)), stmt_(stmt) {}

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), sql_(std::move(o.sql_)), stmt_(o.stmt_) {
  // Leaves one owner, so the statement is given back once.
  o.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_) db_->give_back(std::move(sql_), stmt_);
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}
Stmt& Stmt::bind(int index, std::int64_t v) {
  sqlite3_bind_int64(stmt_, index, v);
  return *this;
}
Stmt& Stmt::bind(int index, double v) {
  sqlite3_bind_double(stmt_, index, v);
  return *this;
}
Stmt& Stmt::bind(int index, std::string_view v) {
  // A null pointer would bind NULL; an empty text stays an empty text.
  sqlite3_bind_text64(stmt_, index, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind(int index, Blob v) {
  // A null pointer would bind NULL, so empty bytes get a valid address and stay a zero-length
  // blob.
  static const std::uint8_t kEmpty = 0;
  sqlite3_bind_blob64(stmt_, index, v.bytes.empty() ? &kEmpty : v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is copied before the reset, while the connection still describes the failed step.
  AppError e = db_->error();
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Result<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::text(int col) const {
  // Text is fetched before its size, since sqlite3_column_text may convert the value and change
  // its byte count. Using the size keeps embedded zero bytes; NULL reads as an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::optional<std::int64_t> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
std::optional<double> Stmt::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}
std::string Stmt::blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// ---- Db ----

Db::Db(std::unique_ptr<detail::DbState> s) : s_(std::move(s)) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

Result<Db> Db::open(const std::filesystem::path& path) {
  auto s = std::make_unique<detail::DbState>();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &s->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually sets the handle even when opening fails, so the message comes from it and
    // DbState closes it on return.
    AppError e = s->db ? s->error() : AppError::sqlite(rc, sqlite3_errstr(rc));
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(s->db, 1);
  return Db(std::move(s));
}

Result<void> Db::exec(const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(s_->db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(s_->db);
    sqlite3_free(msg);
    return fail(AppError::sqlite(rc, std::move(text)));
  }
  return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
  // A match leaves the list while in use, so two live Stmts do not share one sqlite3_stmt;
  // preparing the same SQL meanwhile compiles another.
  for (auto it = s_->idle.begin(); it != s_->idle.end(); ++it) {
    if (it->first == sql) {
      Stmt st(s_.get(), std::move(it->first), it->second);
      s_->idle.erase(it);
      return st;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(s_->db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(s_->error());
  // Blank or comment-only SQL compiles to no statement yet returns SQLITE_OK.
  if (!stmt) return fail(AppError::sqlite(SQLITE_MISUSE, "empty statement"));
  return Stmt(s_.get(), std::string(sql), stmt);
}

std::int64_t Db::changes() const { return sqlite3_changes64(s_->db); }
bool Db::in_transaction() const { return sqlite3_get_autocommit(s_->db) == 0; }
void Db::set_busy_timeout_ms(int ms) { sqlite3_busy_timeout(s_->db, ms); }
AppError Db::last_error() const { return s_->error(); }
sqlite3* Db::handle() const { return s_->db; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Db& db) {
  // IMMEDIATE takes the write lock now, so a busy database shows up here and not at the first
  // write.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
  return Transaction(db);
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // SQLite rolls back by itself after some errors, such as a full disk; a further ROLLBACK would
  // then fail.
  if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!open_) return fail(AppError::sqlite(SQLITE_MISUSE, "no transaction is open"));
  auto r = db_->exec("COMMIT");
  if (!r) {
    // A failed COMMIT may leave the transaction open; the destructor rolls it back.
    return fail(r.error());
  }
  open_ = false;
  return {};
}

}  // namespace pellix
