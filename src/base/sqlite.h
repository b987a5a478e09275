// A thin SQLite layer: one connection (Db), prepared statements that return to
// a per-connection cache of up to 16 when released (Stmt), and a transaction
// guard that rolls back unless committed (Transaction). Values reach SQL only
// as bound parameters. A Db and its statements are used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace pellix {

namespace detail {
struct DbState;
}

// Bytes bound as a BLOB.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();  // resets the statement and returns it to the cache

  // Binding; parameters are numbered from 1.
  Stmt& bind(int index, std::nullptr_t);
  Stmt& bind(int index, std::int64_t v);
  Stmt& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Stmt& bind(int index, unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
  Stmt& bind(int index, long long v) { return bind(index, static_cast<std::int64_t>(v)); }
  Stmt& bind(int index, unsigned long v) { return bind(index, static_cast<std::int64_t>(v)); }
  Stmt& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int index, double v);
  Stmt& bind(int index, std::string_view v);
  Stmt& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Stmt& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Stmt& bind(int index, Blob v);
  template <class T>
  Stmt& bind(int index, const std::optional<T>& v) {
    if (v) return bind(index, *v);
    return bind(index, nullptr);
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Stmt& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Runs one step: true when a row is available, false when done.
  Result<bool> step();
  // Steps until done, ignoring rows.
  Result<void> run();
  // Makes the statement ready to run again (bindings stay).
  void reset() { sqlite3_reset(stmt_); }

  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::optional<double> opt_real(int col) const;
  std::string blob(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Db;
  Stmt(detail::DbState* db, std::string sql, sqlite3_stmt* stmt);
  detail::DbState* db_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

class Db {
 public:
  // Opens (creating when missing) in read-write, URI and no-mutex mode.
  static Result<Db> open(const std::filesystem::path& path);

  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();

  // Runs a script of one or more statements without parameters.
  Result<void> exec(const std::string& sql);

  // A prepared statement, from the cache when this SQL was prepared before.
  Result<Stmt> prepare(std::string_view sql);

  // Prepares, binds and runs a statement; answers the number of changed rows.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    st->bind_all(args...);
    if (auto r = st->run(); !r) return fail(r.error());
    return changes();
  }

  // Prepares, binds and steps once: the statement standing on its first row,
  // or none when there is no row.
  template <class... A>
  Result<std::optional<Stmt>> first_row(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    st->bind_all(args...);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Stmt>{};
    return std::optional<Stmt>{std::move(*st)};
  }

  // As first_row, failing with `missing` (such as EventNotFound) when there
  // is no row.
  template <class... A>
  Result<Stmt> required_row(AppError missing, std::string_view sql, const A&... args) {
    auto row = first_row(sql, args...);
    if (!row) return fail(row.error());
    if (!*row) return fail(std::move(missing));
    return std::move(**row);
  }

  // Runs a query expected to give at most one row and reads column 0 as an
  // integer; none when there is no row.
  template <class... A>
  Result<std::optional<std::int64_t>> query_int(std::string_view sql, const A&... args) {
    auto row = first_row(sql, args...);
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{(*row)->int64(0)};
  }

  // As query_int, for a text column (NULL reads as none).
  template <class... A>
  Result<std::optional<std::string>> query_text(std::string_view sql, const A&... args) {
    auto row = first_row(sql, args...);
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    return (*row)->opt_text(0);
  }

  // Runs a query and calls on_row(stmt) for every row; on_row may return
  // void, or Result<void> to stop with an error.
  template <class F, class... A>
  Result<void> for_each_row(std::string_view sql, F&& on_row, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    st->bind_all(args...);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<F&, Stmt&>>) {
        on_row(*st);
      } else if (auto r = on_row(*st); !r) {
        return r;
      }
    }
  }

  // Column 0 of every row, as text.
  template <class... A>
  Result<std::vector<std::string>> query_texts(std::string_view sql, const A&... args) {
    std::vector<std::string> out;
    auto r = for_each_row(sql, [&](Stmt& st) { out.push_back(st.text(0)); }, args...);
    if (!r) return fail(r.error());
    return out;
  }

  std::int64_t changes() const;
  bool in_transaction() const;
  void set_busy_timeout_ms(int ms);
  // The connection's last error as an AppError of kind Sqlite.
  AppError last_error() const;
  sqlite3* handle() const;

 private:
  explicit Db(std::unique_ptr<detail::DbState> s);
  std::unique_ptr<detail::DbState> s_;
};

// A write transaction: BEGIN IMMEDIATE on creation; ROLLBACK on destruction
// unless committed, issued only while the connection is still inside a
// transaction.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_), open_(o.open_) { o.open_ = false; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();
  // Rolls back now (no-op when already ended).
  void rollback();

 private:
  explicit Transaction(Db& db) : db_(&db), open_(true) {}
  Db* db_;
  bool open_;
};

}  // namespace pellix
