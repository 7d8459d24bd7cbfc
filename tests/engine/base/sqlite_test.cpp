#include "base/sqlite.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <stdexcept>

namespace kestrio::base::sqlite {
namespace {

using testing::TempDir;

class Sqlite : public ::testing::Test {
 protected:
  TempDir tmp_;
  Database db_{tmp_ / "t.db"};
  void SetUp() override { db_.execute_script("CREATE TABLE t(k TEXT PRIMARY KEY, n INTEGER, r REAL, b BLOB)"); }
  std::int64_t count() { return db_.execute("SELECT count(*) FROM t").fetchone()->values()[0].as_int(); }
};

TEST_F(Sqlite, ValuesRoundTripAndRowsReadByPositionAndName) {
  db_.execute("INSERT INTO t VALUES(?,?,?,?)", {"a", std::int64_t{1} << 40, 2.5, Blob{std::string("\0\xff", 2)}});
  db_.execute("INSERT INTO t VALUES(?,?,?,?)", {"b", nullptr, std::optional<double>(), true});
  auto rows = db_.execute("SELECT * FROM t ORDER BY k").fetchall();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["n"].as_int(), std::int64_t{1} << 40);
  EXPECT_EQ(rows[0][2].as_real(), 2.5);
  EXPECT_EQ(rows[0]["b"].type(), Value::Type::blob);
  EXPECT_EQ(rows[0]["b"].as_text(), std::string("\0\xff", 2));
  EXPECT_THROW(rows[0]["b"].to_json(), SqliteError);
  EXPECT_TRUE(rows[1]["n"].is_null());
  EXPECT_TRUE(rows[1]["r"].is_null());
  EXPECT_EQ(rows[1]["b"].as_int(), 1);
  EXPECT_EQ(rows[1][0], rows[1]["k"]);
  EXPECT_THROW(rows[1]["nope"], KeyError);
  EXPECT_EQ(rows[0]["k"].to_json(), "a");
}

TEST_F(Sqlite, ResultsHandRowsOutOnce) {
  db_.execute_many("INSERT INTO t(k) VALUES(?)", {{"a"}, {"b"}, {"c"}});
  auto res = db_.execute("SELECT k FROM t ORDER BY k");
  EXPECT_EQ(res.fetchone()->values()[0].as_text(), "a");
  const auto rest = res.fetchall();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0][0].as_text(), "b");
  EXPECT_TRUE(res.fetchall().empty());
  EXPECT_FALSE(res.fetchone());
  EXPECT_FALSE(res.fetchone());
}

TEST_F(Sqlite, RowCountsAndRowIds) {
  auto ins = db_.execute("INSERT INTO t(k) VALUES(?)", {"a"});
  EXPECT_EQ(ins.rowcount, 1);
  EXPECT_TRUE(ins.lastrowid.has_value());
  EXPECT_EQ(db_.execute("INSERT OR IGNORE INTO t(k) VALUES(?)", {"a"}).rowcount, 0);
  const auto many = db_.execute_many("INSERT OR IGNORE INTO t(k) VALUES(?)", {{"a"}, {"b"}, {"c"}});
  EXPECT_EQ(many.rowcount, 2);
  EXPECT_FALSE(many.lastrowid.has_value());
  EXPECT_EQ(db_.execute("  -- note\n UPDATE t SET n=1").rowcount, 3);
  EXPECT_EQ(db_.execute("SELECT * FROM t").rowcount, -1);
  EXPECT_EQ(db_.execute("PRAGMA user_version").rowcount, -1);
  EXPECT_EQ(db_.execute("DELETE FROM t WHERE k=?", {"zz"}).rowcount, 0);
}

TEST_F(Sqlite, FailuresNameTheirKind) {
  db_.execute("INSERT INTO t(k) VALUES(?)", {"a"});
  try {
    db_.execute("INSERT INTO t(k) VALUES(?)", {"a"});
    FAIL() << "a duplicate key was stored";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    EXPECT_FALSE(e.operational());
  }
  EXPECT_THROW(db_.execute("SELEKT 1"), SqliteError);
  EXPECT_THROW(db_.execute("INSERT INTO t(k) VALUES(?)", {}), SqliteError);  // too few values
  EXPECT_THROW(db_.execute("SELECT 1", {1}), SqliteError);                   // too many
  EXPECT_EQ(db_.columns("t"), (std::vector<std::string>{"k", "n", "r", "b"}));
}

TEST_F(Sqlite, TransactionsAreAllOrNothingAndNest) {
  {
    Transaction tx(db_);
    db_.execute("INSERT INTO t(k) VALUES('a')");
  }  // left without commit: undone
  EXPECT_EQ(count(), 0);

  try {
    Transaction tx(db_);
    db_.execute("INSERT INTO t(k) VALUES('a')");
    db_.execute("INSERT INTO t(k) VALUES('a')");  // fails part-way
    tx.commit();
  } catch (const SqliteError&) {
  }
  EXPECT_EQ(count(), 0);

  {
    Transaction outer(db_);
    db_.execute("INSERT INTO t(k) VALUES('a')");
    {
      Transaction inner(db_);
      db_.execute("INSERT INTO t(k) VALUES('b')");
    }  // only the inner part is undone
    {
      Transaction inner(db_);
      db_.execute("INSERT INTO t(k) VALUES('c')");
      inner.commit();
    }
    outer.commit();
  }
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(db_.execute("SELECT k FROM t WHERE k='b'").fetchall().size(), 0u);

  // Another connection sees the committed rows.
  Database other(tmp_ / "t.db");
  EXPECT_EQ(other.execute("SELECT count(*) FROM t").fetchone()->values()[0].as_int(), 2);
}

TEST(SqliteOpen, AFileThatIsNoDatabaseFailsOnFirstUse) {
  TempDir tmp;
  const auto path = tmp.write("junk.db", std::string(4096, 'x'));
  try {
    Database db(path);
    db.execute("SELECT * FROM sqlite_master");
    FAIL() << "a junk file was read as a database";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTADB);
    EXPECT_FALSE(e.operational());
  }
  EXPECT_THROW(Database(tmp / "no" / "such" / "folder.db"), SqliteError);
}

}  // namespace
}  // namespace kestrio::base::sqlite
