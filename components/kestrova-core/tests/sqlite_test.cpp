// The SQLite layer: parameter binding, typed column readers, row collection,
// transactions and savepoints, on real database files.

#include "test_database.hpp"

#include <kestrova/core/sqlite.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace kestrova::core {
namespace {

using testing::ok;
using testing::query_int;

// Gives each test its own database file with one table, t. The NOT NULL on name supplies an easy
// constraint failure, and the nullable note supplies NULLs for the readers.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ok(db.execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT);"));
  }
  std::int64_t rows() { return query_int(db, "SELECT count(*) FROM t"); }

  // Order matters: path is built from dir, and db is opened on path. Destruction runs in reverse,
  // so the connection goes before the directory holding its file.
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "layer.sqlite";
  Connection db = testing::open_database(path);
};

TEST_F(SqliteTest, ParameterCountMustMatchBeforeAnythingRuns) {
  auto extra = db.execute("INSERT INTO t(name) VALUES(?1)", "a", "b");
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_NE(extra.error().text().find("declares 1, 2 given"), std::string::npos)
      << extra.error().text();

  // Left unbound, ?2 would be NULL and break the NOT NULL constraint. The message about the count
  // shows that the check comes before the statement runs.
  auto missing = db.execute("INSERT INTO t(id,name) VALUES(?1,?2)", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("declares 2, 1 given"), std::string::npos);

  // A parameterless read refuses a text that declares parameters.
  EXPECT_FALSE(db.query_integer("SELECT ?1").has_value());
  // The first insert would have been valid with "a" alone, so an empty table shows that a surplus
  // argument stops the statement instead of being ignored.
  EXPECT_EQ(rows(), 0);
}

TEST_F(SqliteTest, ValuesBindByPositionWithOptionalsAsNull) {
  const std::optional<std::string> none;
  const std::optional<std::string> note = "备注";
  EXPECT_EQ(ok(db.execute("INSERT INTO t VALUES(?1,?2,?3)", 1, std::string("一"), none)), 1);
  EXPECT_EQ(ok(db.execute("INSERT INTO t VALUES(?1,?2,?3)", std::int64_t{2}, "二", note)), 1);
  // The result is the number of rows matched by the update, so it is 2 although the first row's
  // note was NULL already.
  EXPECT_EQ(ok(db.execute("UPDATE t SET note=?1", std::nullopt)), 2);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM t WHERE note IS NULL"), 2);
  // The trailing true is the argument for ?1; it binds as the integer 1 and so finds the row with
  // id 1.
  EXPECT_EQ(ok(db.query_row("SELECT name FROM t WHERE id=?1", [](const Row& row) { return row.text(0); },
                            true)),
            "一");
}

TEST_F(SqliteTest, ColumnReadersAcceptOnlyTheirStorageClasses) {
  // Columns: 0 text, 1 NULL, 2 integer 2, 3 real, 4 blob, 5 integer 0, 6 invalid UTF-8 text.
  auto statement = ok(db.prepare(
      "SELECT 'text', NULL, 2, 1.5, x'00', 0, CAST(x'C328' AS TEXT)"));
  ASSERT_TRUE(ok(statement.step()));
  // The row reads the statement's current position, so the statement has to stay alive and
  // unstepped while the cases run.
  const Row row = statement.row();

  enum class Reader { Text, OptionalText, OptionalTextView, Integer, OptionalInteger, Flag };
  struct Case {
    Reader reader;
    int column;
    bool accepted;
  };
  // Readers never convert, although SQLite itself would: an integer is refused as text and 1.5 as
  // an integer. In column 6 the byte C3 opens a two-byte sequence that 28 cannot continue.
  // Positions 7 and -1 lie outside the row and must give an error too.
  const Case cases[] = {
      {Reader::Text, 0, true},          {Reader::Text, 1, false},
      {Reader::Text, 2, false},         {Reader::Text, 3, false},
      {Reader::Text, 4, false},         {Reader::Text, 6, false},
      {Reader::OptionalText, 1, true},  {Reader::OptionalText, 0, true},
      {Reader::OptionalText, 2, false}, {Reader::OptionalText, 6, false},
      {Reader::OptionalTextView, 1, true},  {Reader::OptionalTextView, 0, true},
      {Reader::OptionalTextView, 2, false}, {Reader::OptionalTextView, 6, false},
      {Reader::Integer, 2, true},       {Reader::Integer, 1, false},
      {Reader::Integer, 3, false},      {Reader::Integer, 0, false},
      {Reader::Integer, 4, false},      {Reader::OptionalInteger, 1, true},
      {Reader::OptionalInteger, 3, false}, {Reader::OptionalInteger, 0, false},
      {Reader::Flag, 2, true},          {Reader::Flag, 5, true},
      {Reader::Flag, 1, false},         {Reader::Flag, 0, false},
      {Reader::Text, 7, false},         {Reader::Integer, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("reader " + std::to_string(static_cast<int>(c.reader)) + " column " +
                 std::to_string(c.column));
    std::optional<StoreError> error;
    // The readers return results of different value types; this keeps just the error, which has
    // the same type in all of them, so one check serves every case.
    auto keep = [&](const auto& result) {
      if (!result) error = result.error();
    };
    switch (c.reader) {
      case Reader::Text: keep(row.text(c.column)); break;
      case Reader::OptionalText: keep(row.optional_text(c.column)); break;
      case Reader::OptionalTextView: keep(row.optional_text_view(c.column)); break;
      case Reader::Integer: keep(row.integer(c.column)); break;
      case Reader::OptionalInteger: keep(row.optional_integer(c.column)); break;
      case Reader::Flag: keep(row.flag(c.column)); break;
    }
    EXPECT_EQ(!error.has_value(), c.accepted);
    if (error) {
      EXPECT_EQ(error->kind(), StoreError::Kind::Sqlite);
    }
  }

  EXPECT_EQ(ok(row.text(0)), "text");
  EXPECT_EQ(ok(row.optional_text(1)), std::nullopt);
  EXPECT_EQ(ok(row.optional_text_view(0)), std::optional<std::string_view>("text"));
  EXPECT_EQ(ok(row.optional_text_view(1)), std::nullopt);
  EXPECT_EQ(ok(row.integer(2)), 2);
  EXPECT_EQ(ok(row.optional_integer(1)), std::nullopt);
  EXPECT_TRUE(ok(row.flag(2)));  // any value but 0 is true
  EXPECT_FALSE(ok(row.flag(5)));
  // Invalid bytes get a message of their own, separate from the one for a wrong storage class
  // below.
  EXPECT_NE(row.text(6).error().text().find("UTF-8"), std::string::npos);
  EXPECT_EQ(row.integer(0).error().text(),
            "invalid column type at position 0: INTEGER expected, TEXT found");
}

TEST_F(SqliteTest, TextKeepsEmbeddedNulAndMultiByteCharacters) {
  // The blob is the bytes a, NUL, b, c. A reader that looked for the terminator would return just
  // "a", so the length must come from the column's byte count.
  auto statement = ok(db.prepare("SELECT CAST(x'61006263' AS TEXT), '研究'"));
  ASSERT_TRUE(ok(statement.step()));
  EXPECT_EQ(ok(statement.row().text(0)), std::string("a\0bc", 4));
  EXPECT_EQ(ok(statement.row().text(1)), "研究");
}

// Texts are handed over as the stored bytes in a UTF-8 database; a database
// kept in UTF-16 (which the store never makes, but may be given) still reads
// its texts as UTF-8. Empty texts, texts inside a page and texts spilling
// over pages read the same through every reader, into new and used strings.
TEST(SqliteTexts, ReadTheSameInEitherEncodingOfTheDatabase) {
  // At least 20000 bytes, far beyond SQLite's default page of 4096 bytes, so the value continues
  // on overflow pages.
  const std::string long_text = [] {
    std::string text;
    while (text.size() < 20000) text += "年化收益 12.5%，最大回撤 18.3%。";
    return text;
  }();
  // Lengths that fit a string's own room, that need twice it and more.
  const std::vector<std::string> texts = {"",          "id-1", "研究", std::string("a\0b", 3), "run-12/turn-12/item-3",
                                          "研究报告：动量因子", long_text};
  for (const std::string encoding : {"UTF-8", "UTF-16le"}) {
    SCOPED_TRACE(encoding);
    testing::TempDir dir;
    Connection db = testing::open_database(dir.path() / "texts.sqlite");
    ok(db.execute_batch("PRAGMA encoding='" + encoding + "';CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"));
    for (const auto& text : texts) ok(db.execute("INSERT INTO t(v) VALUES(?1)", text));
    ASSERT_EQ(ok(db.query_row("PRAGMA encoding", [](const Row& row) { return row.text(0); })), encoding);

    auto statement = ok(db.prepare("SELECT v FROM t ORDER BY id"));
    // Both of these live across the loop, so every read lands in a string still holding the
    // previous text. The first text is empty and the fourth is shorter than the third, so leftover
    // characters would show.
    std::string used = "a text read before";
    std::optional<std::string> used_optional = std::string(100, 'x');
    for (const auto& text : texts) {
      SCOPED_TRACE(text.size());
      ASSERT_TRUE(ok(statement.step()));
      const Row row = statement.row();
      EXPECT_EQ(ok(row.text(0)), text);
      // Views point at memory owned by SQLite that the next step may release, so they are compared
      // at once and not kept.
      EXPECT_EQ(ok(row.text_view(0)), text);
      EXPECT_EQ(ok(row.unchecked_text_view(0)), text);
      std::string fresh;
      ASSERT_TRUE(row.copy_text(0, fresh));
      EXPECT_EQ(fresh, text);
      ASSERT_TRUE(row.copy_text(0, used));
      EXPECT_EQ(used, text);
      std::optional<std::string> fresh_optional;
      ASSERT_TRUE(row.copy_optional_text(0, fresh_optional));
      // An optional without a value does not equal "", so for the first text this also shows that
      // an empty text is not taken for NULL.
      EXPECT_EQ(fresh_optional, text);
      ASSERT_TRUE(row.copy_optional_text(0, used_optional));
      EXPECT_EQ(used_optional, text);
      std::string_view view;
      ASSERT_TRUE(row.view_unchecked_text(0, view));
      EXPECT_EQ(view, text);
    }
    // The rows end exactly with the texts: none is left over.
    EXPECT_FALSE(ok(statement.step()));
  }
}

TEST_F(SqliteTest, CollectingFailsWholeOnTheFirstBadRow) {
  ok(db.execute_batch("INSERT INTO t(id,name,note) VALUES(1,'a','x'),(2,'b',NULL),(3,'c','z');"));
  const auto note = [](const Row& row) { return row.text(0); };
  // Row 2 has a NULL note, which the text reader refuses. The "x" already read from row 1 is not
  // handed back; the caller gets the error alone.
  auto all = db.query_all("SELECT note FROM t ORDER BY id", note);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind(), StoreError::Kind::Sqlite);

  EXPECT_EQ(ok(db.query_all("SELECT note FROM t WHERE note IS NOT NULL ORDER BY id DESC", note)),
            (std::vector<std::string>{"z", "x"}));
  // Matching no rows is a success with an empty list, unlike the single-row query, which reports
  // it as an error.
  EXPECT_TRUE(ok(db.query_all("SELECT note FROM t WHERE id > ?1", note, 10)).empty());

  // Reading in place fails alike, at the same row, and appends to what the
  // list already held.
  struct Entry {
    std::string name;
    std::string note;
  };
  // Fills the element it is given and assigns it only after both columns have been read, so a row
  // that fails leaves its element with empty strings.
  const auto entry = [](const Row& row, Entry& out) -> StoreResult<void> {
    auto text = row.text(0);
    if (!text) return std::unexpected(text.error());
    auto name = row.text(1);
    if (!name) return std::unexpected(name.error());
    out = {std::move(*name), std::move(*text)};
    return {};
  };
  std::vector<Entry> entries;
  auto failed = db.query_into("SELECT note,name FROM t ORDER BY id", entries, entry);
  ASSERT_FALSE(failed.has_value());
  // Both calls fail at row 2 on the NULL in column 0, so the texts agree although the selected
  // columns differ.
  EXPECT_EQ(failed.error().text(), all.error().text());
  EXPECT_EQ(entries.size(), 2u);  // the row read, then the one that failed
  entries = {{"kept", ""}};
  // Arguments for the parameters follow the reader, so the 0 is bound to ?1 and the filter lets
  // every id through.
  ok(db.query_into("SELECT note,name FROM t WHERE note IS NOT NULL AND id > ?1 ORDER BY id DESC", entries,
                   entry, 0));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "kept");
  // Descending ids give row 3 (c, z) and then row 1 (a, x), both placed after the kept entry.
  EXPECT_EQ(entries[1].name + entries[1].note + entries[2].name + entries[2].note, "czax");
}

TEST_F(SqliteTest, SingleRowQueriesTellNoRowFromFailure) {
  ok(db.execute("INSERT INTO t(id,name) VALUES(1,'a')"));
  const auto name = [](const Row& row) { return row.text(0); };

  // A missing row is an error here, but one that is_no_rows() can recognise, so a caller can treat
  // it apart from a real failure.
  auto none = db.query_row("SELECT name FROM t WHERE id=?1", name, 9);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is_no_rows());
  EXPECT_EQ(none.error().display(), "研究记录读写失败：query returned no rows");

  // The optional form turns only the missing row into nullopt; the unreadable column below still
  // comes back as an error.
  EXPECT_EQ(ok(db.query_optional("SELECT name FROM t WHERE id=?1", name, 9)), std::nullopt);
  EXPECT_EQ(ok(db.query_optional("SELECT name FROM t WHERE id=?1", name, 1)), "a");
  auto bad = db.query_optional("SELECT note FROM t WHERE id=?1", name, 1);  // NULL as text
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().is_no_rows());
}

TEST_F(SqliteTest, PrepareTakesExactlyOneStatementAndBatchesRunAll) {
  // Anything but blanks after the first statement is refused, and so is a text that contains no
  // statement at all. Accepting the first would silently drop the second SELECT.
  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2").has_value());
  EXPECT_FALSE(db.prepare("  -- nothing\n").has_value());
  EXPECT_TRUE(db.prepare("SELECT 1;  \n").has_value());
  EXPECT_FALSE(db.execute("INSERT INTO t(name) VALUES('a'); INSERT INTO t(name) VALUES('b')"));
  // Not even the first insert ran: the text is refused as a whole while it is being prepared.
  EXPECT_EQ(rows(), 0);

  // Batches are more lenient: the comment and the lone semicolon between the inserts are skipped.
  ok(db.execute_batch("INSERT INTO t(name) VALUES('a'); -- note\n; INSERT INTO t(name) VALUES('b');"));
  EXPECT_EQ(rows(), 2);
  auto failed = db.execute_batch("INSERT INTO t(name) VALUES('c'); INSERT INTO t(name) VALUES(NULL); "
                                 "INSERT INTO t(name) VALUES('d');");
  ASSERT_FALSE(failed.has_value());
  // This is an extended result code, so it names the kind of constraint and not merely
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(failed.error().sqlite_code(), SQLITE_CONSTRAINT_NOTNULL);
  // Two rows from before plus 'c'; the NULL insert fails and 'd' is never reached.
  EXPECT_EQ(rows(), 3);  // a batch stops at its failure; it is not a transaction of its own
}

// Kept statements: one text used twice at once, a kept statement that comes
// back unbound and rewound, a schema change under a kept statement, and more
// texts than the connection keeps.
TEST_F(SqliteTest, KeptStatementsBehaveLikeFreshOnes) {
  ok(db.execute("INSERT INTO t(name) VALUES('a'),('b')"));
  const std::string_view names = "SELECT name FROM t WHERE id>=?1 ORDER BY id";
  {
    auto outer = ok(db.prepare(names));
    ok(outer.bind(std::array<SqlValue, 1>{1}));
    ASSERT_TRUE(ok(outer.step()));
    // The same text while the first is stepping: a statement of its own.
    EXPECT_EQ(ok(db.query_all(names, [](const Row& row) { return row.text(0); }, 2)),
              std::vector<std::string>{"b"});
    // The query in between ran the same text with ?1 = 2, yet the outer statement keeps its own
    // position and its own binding.
    EXPECT_EQ(ok(outer.row().text(0)), "a");
    ASSERT_TRUE(ok(outer.step()));
    EXPECT_EQ(ok(outer.row().text(0)), "b");
  }
  // Taken again half-stepped and bound before: rewound, the parameter NULL.
  {
    // Leaves its block on row 'a' with ?1 = 1, the state that must not reach the next user of this
    // text.
    auto half = ok(db.prepare(names));
    ok(half.bind(std::array<SqlValue, 1>{1}));
    ASSERT_TRUE(ok(half.step()));
  }
  auto again = ok(db.prepare(names));
  // This one answer covers both halves: a statement that was not rewound would go on to 'b', and
  // one that kept its binding would return 'a'.
  EXPECT_FALSE(ok(again.step()));  // id>=NULL matches nothing
  // SQLite refuses to bind to a statement that has been stepped and not reset, so this has to come
  // before bind.
  again.reset();
  ok(again.bind(std::array<SqlValue, 1>{1}));
  ASSERT_TRUE(ok(again.step()));
  EXPECT_EQ(ok(again.row().text(0)), "a");

  const std::string_view all = "SELECT * FROM t ORDER BY id";
  EXPECT_EQ(ok(db.query_row(all, [](const Row& row) { return StoreResult<int>(row.column_count()); })), 3);
  ok(db.execute_batch("ALTER TABLE t ADD COLUMN extra TEXT"));
  // The kept statement was compiled when the table had three columns. SQLite compiles it again on
  // the step after the schema change, so the count must be taken from the current statement and
  // not remembered from before: 4.
  EXPECT_EQ(ok(db.query_row(all, [](const Row& row) { return StoreResult<int>(row.column_count()); })), 4);

  // Every number makes a different text, eight more than the connection keeps, so earlier
  // statements have to give way.
  for (std::size_t i = 0; i < Connection::kStatementCacheSize + 8; ++i) {
    EXPECT_EQ(ok(db.query_integer("SELECT " + std::to_string(i))), static_cast<std::int64_t>(i));
  }
  // Whether or not its statement is still kept by now, the text has to give the same rows.
  EXPECT_EQ(ok(db.query_all(names, [](const Row& row) { return row.text(0); }, 1)),
            (std::vector<std::string>{"a", "b"}));
  // A moved connection keeps its statements working.
  Connection moved = std::move(db);
  EXPECT_EQ(ok(moved.query_integer("SELECT 3")), 3);
  // Moving back shows that a moved-from connection can be assigned to, and returns ownership to
  // the fixture's member.
  db = std::move(moved);
}

// A query binds its texts in place; once it has ended they are unbound, so
// its kept statement, taken again, holds NULL and not the freed text.
TEST_F(SqliteTest, TextsBoundInPlaceAreGoneWithTheQuery) {
  // The statement returns whatever is bound to it, so it exposes any text left behind.
  const std::string_view echo = "SELECT ?1";
  {
    const std::string long_text(200, 'x');
    // The argument is a temporary that dies at the end of this expression. At over 200 bytes it
    // does not fit inside a string object, so its characters are in heap memory that is then
    // freed.
    EXPECT_EQ(ok(db.query_row(echo, [](const Row& row) { return row.text(0); }, long_text + "研究")),
              long_text + "研究");
  }
  auto again = ok(db.prepare(echo));
  ASSERT_TRUE(ok(again.step()));
  // NULL means the binding was cleared; a binding left in place would point at the freed
  // characters.
  EXPECT_EQ(ok(again.row().optional_text(0)), std::nullopt);
}

TEST_F(SqliteTest, AFailedTransactionLeavesNoRowsAndAutocommit) {
  // The work reports failure by returning an error, and that is what makes in_transaction roll
  // back. The two good inserts before it must vanish as well.
  auto result = in_transaction(db, [&]() -> StoreResult<int> {
    ok(db.execute("INSERT INTO t(name) VALUES('a')"));
    ok(db.execute("INSERT INTO t(name) VALUES('b')"));
    auto failed = db.execute("INSERT INTO t(name) VALUES(NULL)");
    if (!failed) return std::unexpected(failed.error());
    return 1;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().sqlite_code(), SQLITE_CONSTRAINT_NOTNULL);
  // SQLite is in autocommit mode only outside a transaction, so this shows that the transaction
  // has really ended.
  EXPECT_TRUE(db.is_autocommit());
  EXPECT_EQ(rows(), 0);

  // On success the work's own value is passed through, here the one row that execute reports as
  // changed.
  EXPECT_EQ(ok(in_transaction(db, [&]() { return db.execute("INSERT INTO t(name) VALUES('c')"); })), 1);
  EXPECT_EQ(rows(), 1);
}

TEST_F(SqliteTest, AnAbandonedTransactionRollsBack) {
  {
    // Goes out of scope without a commit, so the destructor has to undo the insert.
    auto transaction = ok(Transaction::begin(db));
    ok(db.execute("INSERT INTO t(name) VALUES('a')"));
    EXPECT_FALSE(db.is_autocommit());
  }
  EXPECT_TRUE(db.is_autocommit());
  EXPECT_EQ(rows(), 0);

  // A second BEGIN inside a transaction is an error, not a silent nesting.
  auto outer = ok(Transaction::begin(db));
  // The refused BEGIN leaves the outer transaction intact, which the commit that follows confirms.
  EXPECT_FALSE(Transaction::begin(db).has_value());
  ok(outer.commit());
  EXPECT_TRUE(db.is_autocommit());
}

TEST_F(SqliteTest, ARolledBackSavepointKeepsTheOuterWork) {
  ok(in_transaction(db, [&]() -> StoreResult<void> {
    ok(db.execute("INSERT INTO t(name) VALUES('outer')"));
    auto inner = in_savepoint(db, "edit_last", [&]() -> StoreResult<void> {
      ok(db.execute("INSERT INTO t(name) VALUES('inner')"));
      // A plain message, not an SQLite error: any failure returned by the work undoes the
      // savepoint, and the same error reaches the caller.
      return std::unexpected(StoreError::message("中止"));
    });
    EXPECT_EQ(inner.error(), StoreError::message("中止"));
    // The savepoint sat inside a transaction, so undoing it must not end that transaction; the
    // next insert still belongs to it.
    EXPECT_FALSE(db.is_autocommit());
    // execute yields a row count while this work returns nothing, so the result is reduced to
    // success or failure.
    return db.execute("INSERT INTO t(name) VALUES('after')").has_value()
               ? StoreResult<void>()
               : std::unexpected(StoreError::message("insert"));
  }));
  EXPECT_EQ(ok(db.query_all("SELECT name FROM t ORDER BY id", [](const Row& row) { return row.text(0); })),
            (std::vector<std::string>{"outer", "after"}));
}

TEST_F(SqliteTest, AFailingRollbackIsAnsweredInPlaceOfTheFirstFailure) {
  // The work ends its own savepoint, so undoing it cannot succeed.
  auto result = in_savepoint(db, "edit_last", [&]() -> StoreResult<void> {
    // No transaction surrounds this savepoint, so releasing it commits and removes the name. The
    // later rollback then finds no savepoint called edit_last.
    ok(db.execute_batch("RELEASE edit_last"));
    return std::unexpected(StoreError::message("中止"));
  });
  ASSERT_FALSE(result.has_value());
  // The work's own error is a plain message, so the Sqlite kind shows that the rollback's failure
  // replaced it. A caller thereby learns that the undo did not happen.
  EXPECT_EQ(result.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_NE(result.error().text().find("edit_last"), std::string::npos) << result.error().text();
  EXPECT_TRUE(db.is_autocommit());
}

TEST_F(SqliteTest, SavepointsNestAndAbandonedOnesRollBack) {
  {
    // Outside a transaction SQLite starts one with the first savepoint, so this outermost one
    // decides whether anything is stored.
    auto outer = ok(Savepoint::begin(db));
    ok(db.execute("INSERT INTO t(name) VALUES('a')"));
    {
      auto inner = ok(Savepoint::begin(db, "accept_submission"));
      ok(db.execute("INSERT INTO t(name) VALUES('b')"));
      // Releasing an inner savepoint only merges its work into the outer one; 'b' is not yet
      // committed.
      ok(inner.release());
    }
    {
      // Never released, so 'c' is undone at the closing brace while 'a' and 'b' stay.
      auto abandoned = ok(Savepoint::begin(db, "finish_steer"));
      ok(db.execute("INSERT INTO t(name) VALUES('c')"));
    }
    // The release of the outermost savepoint acts as the commit, leaving 'a' and 'b': two rows.
    ok(outer.release());
  }
  EXPECT_TRUE(db.is_autocommit());
  EXPECT_EQ(rows(), 2);

  {
    auto abandoned = ok(Savepoint::begin(db));
    ok(db.execute("INSERT INTO t(name) VALUES('d')"));
  }
  // Rolling back to a savepoint keeps it open in SQLite, so an abandoned outermost one must also
  // be released, or the connection would stay inside a transaction.
  EXPECT_TRUE(db.is_autocommit());
  EXPECT_EQ(rows(), 2);
}

TEST_F(SqliteTest, SavepointNamesMustBeIdentifiers) {
  // SQL has no parameters for names, so a savepoint's name becomes part of the statement text.
  // These are empty, hold a blank, carry a second statement, begin with a digit or use a letter
  // outside ASCII; each is refused before a transaction starts.
  for (const std::string_view name : {"", "a b", "x; DROP TABLE t", "1st", "名"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_FALSE(Savepoint::begin(db, name).has_value());
  }
  EXPECT_TRUE(db.is_autocommit());
  EXPECT_EQ(rows(), 0);
}

// A second connection holding a shared lock keeps the first from committing;
// the failed commit must not leave the first connection inside its
// transaction, where later work would silently join it.
class BusyCommitTest : public SqliteTest {
 protected:
  // The base set-up comes first because the reader's SELECT needs the table.
  void SetUp() override {
    SqliteTest::SetUp();
    // Waits at most 20 ms for the lock, so the expected failure arrives quickly.
    ok(db.execute_batch("PRAGMA busy_timeout=20;"));
    // A plain BEGIN takes no lock; the SELECT takes the shared one, and the open transaction holds
    // on to it. This relies on a rollback journal, since in WAL mode a reader does not hold up a
    // commit.
    ok(reader.execute_batch("BEGIN; SELECT count(*) FROM t;"));
  }
  // Needs the reader to be inside a transaction, so a test that ends the reader's must begin
  // another.
  void TearDown() override { ok(reader.execute_batch("COMMIT;")); }

  Connection reader = testing::open_database(path);
};

TEST_F(BusyCommitTest, AFailedCommitIsReturnedAndRolledBack) {
  auto transaction = ok(Transaction::begin(db));
  // Succeeds despite the reader: writing needs only a reserved lock, which can exist beside shared
  // ones. The conflict appears at commit, which needs the file exclusively.
  ok(db.execute("INSERT INTO t(name) VALUES('a')"));
  auto committed = transaction.commit();
  ASSERT_FALSE(committed.has_value());
  // The mask keeps the primary code, so extended variants of SQLITE_BUSY match as well.
  EXPECT_EQ(committed.error().sqlite_code() & 0xff, SQLITE_BUSY);
  // After a busy COMMIT SQLite leaves the transaction open for another try, so the rollback has to
  // be issued explicitly.
  EXPECT_TRUE(db.is_autocommit());
  // Lets go of the shared lock and at once begins a transaction without a lock, which TearDown can
  // then commit.
  ok(reader.execute_batch("COMMIT; BEGIN;"));
  EXPECT_EQ(rows(), 0);
}

TEST_F(BusyCommitTest, AFailedOutermostReleaseIsReturnedAndRolledBack) {
  // With no transaction around it, releasing this savepoint is a commit and meets the same lock as
  // above.
  auto result = in_savepoint(db, "dispatch_followup",
                             [&]() { return db.execute("INSERT INTO t(name) VALUES('a')"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().sqlite_code() & 0xff, SQLITE_BUSY);
  EXPECT_TRUE(db.is_autocommit());
  ok(reader.execute_batch("COMMIT; BEGIN;"));
  // The insert itself succeeded, so an empty table shows that the failed release was followed by a
  // rollback of the work.
  EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace kestrova::core
