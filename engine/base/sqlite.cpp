#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>

namespace kestrio::base::sqlite {

namespace {

[[noreturn]] void fail(sqlite3* conn, int code, std::string_view doing) {
  const char* msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(code);
  throw SqliteError(code & 0xff, fmt::format("The database failed while {}: {}.", doing, msg));
}

// Finalises the statement on every way out.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// True when the statement's first keyword makes it change rows, so its count of changed rows is
// meaningful (queries, pragmas and schema statements report -1).
bool changes_rows(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const auto nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

void bind_all(sqlite3* conn, sqlite3_stmt* st, const Params& params) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  const int wanted = sqlite3_bind_parameter_count(st);
  if (static_cast<std::size_t>(wanted) != params.size())
    throw SqliteError(SQLITE_RANGE, fmt::format("The statement takes {} values but {} were given.",
                                                wanted, params.size()));
  for (int i = 0; i < wanted; ++i) {
    const Value& v = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::null: rc = sqlite3_bind_null(st, i + 1); break;
      case Value::Type::integer: rc = sqlite3_bind_int64(st, i + 1, v.as_int()); break;
      case Value::Type::real: rc = sqlite3_bind_double(st, i + 1, v.as_real()); break;
      case Value::Type::text:
        rc = sqlite3_bind_text64(st, i + 1, v.as_text().data(), v.as_text().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Value::Type::blob:
        rc = sqlite3_bind_blob64(st, i + 1, v.as_text().data(), v.as_text().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) fail(conn, rc, "binding a value");
  }
}

Value column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return Value(Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)))});
    }
    default: return Value();
  }
}

// Steps the prepared statement to its end, collecting rows when `rows` is given.
void run(sqlite3* conn, sqlite3_stmt* st, std::vector<Row>* rows) {
  std::shared_ptr<const std::vector<std::string>> names;
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) fail(conn, rc, "running a statement");
    if (!rows) continue;
    const int n = sqlite3_column_count(st);
    if (!names) {
      auto list = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) list->emplace_back(sqlite3_column_name(st, i));
      names = std::move(list);
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column_value(st, i));
    rows->emplace_back(names, std::move(values));
  }
}

void prepare(sqlite3* conn, std::string_view sql, Stmt& stmt) {
  const int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt.s, nullptr);
  if (rc != SQLITE_OK) fail(conn, rc, "preparing a statement");
}

}  // namespace

SqliteError::SqliteError(int code, const std::string& message) : RuntimeError(message), code_(code) {}

bool SqliteError::operational() const noexcept {
  switch (code_) {
    case SQLITE_ERROR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
    case SQLITE_NOLFS:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

std::int64_t Value::as_int() const {
  switch (type()) {
    case Type::null: return 0;
    case Type::integer: return std::get<std::int64_t>(v_);
    case Type::real: return static_cast<std::int64_t>(std::get<double>(v_));
    default: throw SqliteError(SQLITE_MISMATCH, "A database value is not a number.");
  }
}

double Value::as_real() const {
  switch (type()) {
    case Type::null: return 0.0;
    case Type::integer: return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::real: return std::get<double>(v_);
    default: throw SqliteError(SQLITE_MISMATCH, "A database value is not a number.");
  }
}

const std::string& Value::as_text() const {
  if (type() == Type::text) return std::get<std::string>(v_);
  if (type() == Type::blob) return std::get<Blob>(v_).bytes;
  throw SqliteError(SQLITE_MISMATCH, "A database value is not text.");
}

Json Value::to_json() const {
  switch (type()) {
    case Type::null: return nullptr;
    case Type::integer: return std::get<std::int64_t>(v_);
    case Type::real: return std::get<double>(v_);
    case Type::text: return std::get<std::string>(v_);
    case Type::blob: break;
  }
  throw SqliteError(SQLITE_MISMATCH, "A database value holds raw bytes, which JSON can't carry.");
}

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const Value& Row::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == name) return values_[i];
  throw KeyError(std::string(name));
}

bool Row::has(std::string_view name) const {
  for (const auto& n : *names_)
    if (n == name) return true;
  return false;
}

std::optional<Row> Result::fetchone() {
  if (next_ >= rows_.size()) return std::nullopt;
  return rows_[next_++];
}

std::vector<Row> Result::fetchall() {
  std::vector<Row> out(rows_.begin() + static_cast<std::ptrdiff_t>(std::min(next_, rows_.size())),
                       rows_.end());
  next_ = rows_.size();
  return out;
}

Database::Database(const std::filesystem::path& file, int busy_timeout_ms) {
  const int rc = sqlite3_open_v2(file.c_str(), &conn_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string msg = conn_ ? sqlite3_errmsg(conn_) : sqlite3_errstr(rc);
    sqlite3_close(conn_);
    conn_ = nullptr;
    throw SqliteError(rc & 0xff, fmt::format("The database {} could not be opened: {}.", file.string(), msg));
  }
  sqlite3_extended_result_codes(conn_, 0);
  sqlite3_busy_timeout(conn_, busy_timeout_ms);
}

Database::~Database() { sqlite3_close_v2(conn_); }

Result Database::execute(std::string_view sql, const Params& params) {
  std::lock_guard hold(lock_);
  Stmt stmt;
  prepare(conn_, sql, stmt);
  bind_all(conn_, stmt.s, params);
  const bool dml = changes_rows(sql);
  const auto before = sqlite3_total_changes64(conn_);
  std::vector<Row> rows;
  run(conn_, stmt.s, &rows);
  const std::int64_t count = dml ? sqlite3_total_changes64(conn_) - before : -1;
  return Result(std::move(rows), sqlite3_last_insert_rowid(conn_), count);
}

Result Database::execute_many(std::string_view sql, const std::vector<Params>& seq) {
  std::lock_guard hold(lock_);
  Stmt stmt;
  prepare(conn_, sql, stmt);
  const bool dml = changes_rows(sql);
  const auto before = sqlite3_total_changes64(conn_);
  for (const auto& params : seq) {
    bind_all(conn_, stmt.s, params);
    run(conn_, stmt.s, nullptr);
  }
  const std::int64_t count = dml ? sqlite3_total_changes64(conn_) - before : -1;
  return Result({}, std::nullopt, count);
}

void Database::execute_script(std::string_view script) {
  std::lock_guard hold(lock_);
  const std::string text(script);
  const int rc = sqlite3_exec(conn_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(conn_, rc, "running a script");
}

std::vector<std::string> Database::columns(std::string_view table) {
  std::vector<std::string> out;
  for (const auto& row : execute(fmt::format("PRAGMA table_info({})", table)).fetchall())
    out.push_back(row[1].as_text());
  return out;
}

Transaction::Transaction(Database& db) : db_(db), hold_(db.lock_), depth_(db.savepoints_) {
  if (depth_ == 0)
    db_.execute_script("BEGIN IMMEDIATE");
  else
    db_.execute_script(fmt::format("SAVEPOINT nested_{}", depth_));
  ++db_.savepoints_;
}

void Transaction::commit() {
  if (done_) return;
  if (depth_ == 0)
    db_.execute_script("COMMIT");
  else
    db_.execute_script(fmt::format("RELEASE nested_{}", depth_));
  done_ = true;
  --db_.savepoints_;
}

Transaction::~Transaction() {
  if (done_) return;
  --db_.savepoints_;
  // Undoing can only fail when SQLite already rolled the transaction back itself (after a full
  // disk, for instance); either way nothing of it stays.
  try {
    if (depth_ == 0) {
      if (!sqlite3_get_autocommit(db_.conn_)) db_.execute_script("ROLLBACK");
    } else {
      db_.execute_script(fmt::format("ROLLBACK TO nested_{}; RELEASE nested_{}", depth_, depth_));
    }
  } catch (const SqliteError&) {
  }
}

}  // namespace kestrio::base::sqlite
