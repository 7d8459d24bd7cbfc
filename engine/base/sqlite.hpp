#pragma once
// A thin layer over one SQLite connection that many threads share. Every call on the connection
// runs under the connection's one re-entrant lock and fetches all of its rows before the lock is
// let go, so no thread ever reads from the connection outside the lock. Callers that must keep
// other threads out between several statements hold lock() around them (the lock is re-entrant,
// so each statement inside takes it again), or use a Transaction when the statements must also
// take effect together or not at all.
//
// Values are always bound to "?" placeholders; SQL text is written by the calling code only.
#include "base/errors.hpp"
#include "base/json_text.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace kestrio::base::sqlite {

// A failed SQLite call. `code()` is SQLite's primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT,
// ...); the text names SQLite's own message and is for the diagnostics report, not the customer.
class SqliteError : public RuntimeError {
 public:
  SqliteError(int code, const std::string& message);
  int code() const noexcept { return code_; }
  // True for the failures of the moment or the surroundings (busy, locked, read-only, I/O, disk
  // full, cannot open, generic error, ...) as opposed to a damaged file or a misuse.
  bool operational() const noexcept;
  const char* kind() const noexcept override { return "SqliteError"; }

 private:
  int code_;
};

// Raw bytes of a BLOB column or parameter.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One value of a row or parameter: NULL, INTEGER, REAL, TEXT or BLOB.
class Value {
 public:
  enum class Type { null, integer, real, text, blob };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
  Value(int v) : v_(std::int64_t{v}) {}
  Value(std::int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  // NULL when absent.
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::null; }
  // The value as an integer (a REAL is truncated, NULL is 0); throws SqliteError for TEXT or BLOB.
  std::int64_t as_int() const;
  // The value as a real (an INTEGER widened, NULL is 0.0); throws SqliteError for TEXT or BLOB.
  double as_real() const;
  // TEXT or BLOB bytes; throws SqliteError for other types.
  const std::string& as_text() const;
  // NULL, INTEGER, REAL and TEXT as the JSON null, integer, float and string; a BLOB throws.
  Json to_json() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

using Params = std::vector<Value>;

// One result row, readable by position and by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);
  std::size_t size() const noexcept { return values_.size(); }
  const Value& operator[](std::size_t i) const { return values_.at(i); }
  // The first column of that name; throws KeyError for a name the row does not have.
  const Value& operator[](std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::string>& names() const noexcept { return *names_; }
  const std::vector<Value>& values() const noexcept { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// Every row of one statement, handed out in order.
class Result {
 private:
  std::vector<Row> rows_;
  std::size_t next_ = 0;

 public:
  Result() = default;
  Result(std::vector<Row> rows, std::optional<std::int64_t> lastrowid, std::int64_t rowcount)
      : rows_(std::move(rows)), lastrowid(lastrowid), rowcount(rowcount) {}

  // The next row, or nullopt once every row has been handed out.
  std::optional<Row> fetchone();
  // The rows not handed out yet; afterwards every row counts as handed out.
  std::vector<Row> fetchall();

  // The connection's last inserted row id after execute(); absent after execute_many().
  std::optional<std::int64_t> lastrowid;
  // Rows inserted, updated or deleted (summed over every parameter set of execute_many()); -1 for
  // statements of other kinds (queries, pragmas, schema statements).
  std::int64_t rowcount = -1;
};

class Database {
 public:
  // Opens (creating when missing) the database file for use from any thread, in autocommit
  // mode, with a busy time-out: a statement waits that long for another connection's lock before
  // it fails with "database is locked". Throws SqliteError when the file can't be opened.
  explicit Database(const std::filesystem::path& file, int busy_timeout_ms = 30000);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One statement with `params` bound to its "?" placeholders in order; every row is fetched.
  Result execute(std::string_view sql, const Params& params = {});
  // The statement once per parameter set, under one hold of the lock; no rows, no row id, and
  // the summed count of changed rows.
  Result execute_many(std::string_view sql, const std::vector<Params>& seq);
  // A script of statements separated by semicolons, without parameters.
  void execute_script(std::string_view script);

  // The names of a table's columns in their order ("PRAGMA table_info"). The table name must be
  // one of the calling code's own, never outside input.
  std::vector<std::string> columns(std::string_view table);

  // The connection's lock. Hold it around several statements that no other thread's statement
  // may come between; the lock is re-entrant.
  std::recursive_mutex& lock() noexcept { return lock_; }

 private:
  friend class Transaction;
  sqlite3* conn_ = nullptr;
  std::recursive_mutex lock_;
  int savepoints_ = 0;  // depth of open Transactions, guarded by lock_
};

// All or nothing: holds the connection's lock for its whole life and opens a transaction (a
// savepoint inside another Transaction). commit() makes the changes take effect; leaving the scope
// without commit() undoes every change made since the Transaction began. The outermost one begins
// with BEGIN IMMEDIATE, so it takes the write lock at once and never fails half-way for a lock.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  std::unique_lock<std::recursive_mutex> hold_;
  int depth_;
  bool done_ = false;
};

}  // namespace kestrio::base::sqlite
