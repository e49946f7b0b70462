/*
 * Checks the local search cache, a SQLite file that takes pages of documents through sync,
 * remembers the position reached as a checkpoint and answers searches with the stored items. The
 * fixture gives each test its own directory and path, and the cache is opened on that path as
 * often as a test needs. Many tests also open a second, plain connection to the same file, either
 * to read the rows directly or to plant a trigger or a broken value. The last group damages the
 * file itself and checks that the cache starts again from an empty one.
 */
#include <kestrova/core/research_search_cache.hpp>

#include "test_database.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace kestrova::core {
namespace {

namespace cache = research_search_cache;
using nlohmann::json;

// The value of a cache result; a failure throws with its text.
template <class T>
T cache_ok(cache::CacheResult<T> result) {
  // Throwing ends the test at once, which suits helpers that return a value and so can't use the
  // fatal assertions.
  if (!result) throw std::runtime_error("cache error: " + result.error());
  // For a result without a value this branch is discarded at compile time, and there is nothing to
  // return.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
std::string cache_failure_text(const cache::CacheResult<T>& result) {
  return result ? "<ok>" : result.error();
}

// A present document whose item names its id and registration time.
SearchDocument cache_doc(std::string_view id, std::string_view text, std::int64_t registered_at = 0) {
  // The item is what a search hands back, while the text beside it is what the terms are matched
  // against; the two needn't agree.
  return {std::string(id), json{{"id", std::string(id)}, {"registered_at", registered_at}}, std::string(text)};
}

// A document without an item asks the cache to drop the stored one with that id.
SearchDocument cache_removal(std::string_view id) { return {std::string(id), std::nullopt, ""}; }

SearchDelta cache_page(std::string_view generation, std::uint64_t cursor, bool reset,
                       std::vector<SearchDocument> documents) {
  return {std::string(generation), cursor, reset, false, std::move(documents)};
}

// The ids of the items a search answered, in its order.
std::vector<std::string> cache_ids(const json& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.at("id").get<std::string>());
  return ids;
}

class ResearchSearchCacheTest : public ::testing::Test {
 protected:
  cache::Cache open_cache() { return cache_ok(cache::open(path)); }

  // The stored rows as "id=updated", in id order, read on a connection of
  // the test's own.
  std::vector<std::string> rows() {
    // Reading past the cache shows what was really committed to the file, not what the open cache
    // handle believes.
    Connection db = testing::open_database(path);
    return testing::ok(db.query_all("SELECT id||'='||updated FROM documents ORDER BY id",
                                    [](const Row& row) { return row.text(0); }));
  }

  // Declared before path, whose initialiser calls it.
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "search.sqlite";
};

// ---- Queries ----

class ResearchSearchQueryTest : public ResearchSearchCacheTest {
 protected:
  void SetUp() override {
    // Fillers first, newest on top with ties of three; the documents the
    // term cases look for lie below them.
    std::vector<SearchDocument> documents;
    // The times run from 500 to 547, three fillers to each except the last, which f1141 has alone.
    // Four-digit ids make the text order of tied ids the same as their numeric order.
    for (int i = 0; i < 142; ++i) {
      const std::string id = "f" + std::to_string(1000 + i);
      documents.push_back(cache_doc(id, "filler " + id, 500 + i / 3));
    }
    // All these times lie below 500, so none of these documents reaches the hundred newest that a
    // blank query returns.
    const std::vector<SearchDocument> targets = {
        cache_doc("a1", "the quick Brown fox", 20),
        cache_doc("a2", "brown bread", 20),
        cache_doc("a3", "BROWN", 30),
        cache_doc("c1", "研究动量策略的回测", 12),
        cache_doc("c2", "动量因子", 11),
        cache_doc("c3", "均值回归策略", 10),
        cache_doc("q1", R"(say "hi" here)", 5),
        cache_doc("q2", "say hi here", 4),
    };
    documents.insert(documents.end(), targets.begin(), targets.end());
    // Copied before the page takes the vector over by move.
    all = documents;
    cache::Cache cache = open_cache();
    cache_ok(cache::sync(cache, cache_page("g1", 1, true, std::move(documents))));
  }

  std::vector<SearchDocument> all;
};

TEST_F(ResearchSearchQueryTest, TermsMatchAsExactSubstrings) {
  ASSERT_EQ(all.size(), 150u);
  std::vector<SearchDocument> newest = all;
  // States the expected order independently of the cache: latest registration first, equal times
  // by ascending id.
  std::sort(newest.begin(), newest.end(), [](const auto& a, const auto& b) {
    const auto at = [](const SearchDocument& d) { return d.item->at("registered_at").get<std::int64_t>(); };
    return at(a) != at(b) ? at(a) > at(b) : a.id < b.id;
  });
  std::vector<std::string> hundred_newest;
  // The cut falls between two groups of ties: f1141 and 33 groups of three make 100, that is f1042
  // to f1141.
  for (std::size_t i = 0; i < 100; ++i) hundred_newest.push_back(newest[i].id);

  struct Case {
    std::string_view name;
    std::string query;
    std::vector<std::string> expected;
  };
  // Every term must occur in a document's text, in the same case. "动量 策略" leaves c1 alone, as c2
  // has just the first term and c3 just the second. In the case of eight terms q2 contains all the
  // single letters too, so the quoted term decides. That case and the one of 160 characters also
  // sit exactly on the limits that the loop further down exceeds.
  const std::vector<Case> cases = {
      {"empty query", "", hundred_newest},
      {"blank query", " \u3000\t", hundred_newest},
      {"two ASCII letters inside words, case kept", "ow", {"a1", "a2"}},
      {"one Chinese character", "动", {"c1", "c2"}},
      {"two Chinese characters", "动量", {"c1", "c2"}},
      {"two short Chinese terms need both", "动量 策略", {"c1"}},
      {"long Chinese term through the index", "动量策略", {"c1"}},
      {"two long Chinese terms", "研究动量 的回测", {"c1"}},
      {"long and short term", "均值回归 策略", {"c3"}},
      {"long ASCII term, case kept after the index", "rown", {"a1", "a2"}},
      {"upper case", "BROWN", {"a3"}},
      {"quoted term matches literally", R"("hi")", {"q1"}},
      {"lone quote", R"("hi)", {"q1"}},
      {"nothing matches", "动量 均值", {}},
      {"eight terms", R"(s a y h i e r "hi")", {"q1"}},
      {"160 characters", std::string(160, 'x'), {}},
  };
  cache::Cache cache = open_cache();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_ids(cache_ok(cache::search(cache, c.query))), c.expected);
  }
  // Nine terms, then 161 characters, then 161 of which 80 are leading blanks: the length is taken
  // from the query as given, so trimming doesn't rescue it.
  for (const std::string& query : {std::string("a b c d e f g h i"), std::string(161, 'x'),
                                   std::string(80, ' ') + std::string(81, 'x')}) {
    EXPECT_EQ(cache_failure_text(cache::search(cache, query)), cache::kQueryTooLongMessage);
  }
}

TEST(ResearchSearchExpressionTest, LongTermsBecomeQuotedStrings) {
  // Both terms have two characters, below the three that the index needs. Characters count and not
  // bytes, since "动量" takes six bytes in UTF-8.
  EXPECT_EQ(cache::match_expression({"ab", "动量"}), "");
  // The one-letter term is left out of the expression, and a quote inside a term is doubled so
  // that it stays part of the string.
  EXPECT_EQ(cache::match_expression({"abc", "x", R"(a"b)", "动量策"}), R"("abc" AND "a""b" AND "动量策")");
}

TEST_F(ResearchSearchCacheTest, StoredItemThatDoesNotParseFailsTheSearch) {
  cache::Cache cache = open_cache();
  cache_ok(cache::sync(cache, cache_page("", 1, false, {cache_doc("d1", "text")})));
  Connection db = testing::open_database(path);
  // The text still matches, so the search reaches the broken item and has to report the parser's
  // error instead of skipping the row.
  testing::ok(db.execute("UPDATE documents SET item='{oops'"));
  const std::string failure = cache_failure_text(cache::search(cache, "text"));
  EXPECT_NE(failure.find("line 1 column"), std::string::npos) << failure;
}

// ---- Sync ----

TEST_F(ResearchSearchCacheTest, ResetPageStartsTheGenerationAfresh) {
  cache::Cache cache = open_cache();
  EXPECT_EQ(cache_ok(cache::checkpoint(cache)), (SearchCursor{"", 0}));
  cache_ok(cache::sync(cache, cache_page("g1", 4, true, {cache_doc("x", "旧文档"), cache_doc("y", "旧文档")})));
  // A reset page may go back from cursor 4 to 1. Its removals name a document of the old
  // generation and one that never existed, and neither is an error.
  cache_ok(cache::sync(cache, cache_page("g2", 1, true,
                                         {cache_doc("z", "新文档", 3), cache_removal("x"), cache_removal("w")})));
  EXPECT_EQ(rows(), std::vector<std::string>{"z=3"});
  EXPECT_EQ(cache_ok(cache::checkpoint(cache)), (SearchCursor{"g2", 1}));
  EXPECT_EQ(cache_ids(cache_ok(cache::search(cache, "文档"))), std::vector<std::string>{"z"});
  // The old text has to leave the index along with its rows.
  EXPECT_EQ(cache_ids(cache_ok(cache::search(cache, "旧文档"))), std::vector<std::string>{});
}

TEST_F(ResearchSearchCacheTest, PageWithoutResetMustContinueThePosition) {
  struct Case {
    std::string_view name;
    std::string stored_generation;  // empty: the initial position
    std::uint64_t stored_cursor;
    std::string generation;
    std::uint64_t cursor;
    bool accepted;
  };
  // Values this large exceed a signed 64-bit integer, so the case also shows that a cursor comes
  // back from the stored checkpoint undamaged.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"smaller cursor", "g1", 5, "g1", 4, false},
      {"equal cursor", "g1", 5, "g1", 5, true},
      {"larger cursor", "g1", 5, "g1", 6, true},
      {"another generation", "g1", 5, "g2", 9, false},
      {"generation differing in case", "g1", 5, "G1", 9, false},
      {"cursors compare unsigned", "g1", big - 1, "g1", big, true},
      {"initial position, empty generation", "", 0, "", 3, true},
      {"initial position, a generation", "", 0, "g1", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on a new file; otherwise the position left by the previous case would
    // decide the outcome.
    std::filesystem::remove(path);
    cache::Cache cache = open_cache();
    if (!c.stored_generation.empty()) {
      // A reset page is accepted at any position, which makes it the way to plant the stored one.
      cache_ok(cache::sync(cache, cache_page(c.stored_generation, c.stored_cursor, true, {cache_doc("old", "旧")})));
    }
    const SearchCursor before = cache_ok(cache::checkpoint(cache));
    const auto before_rows = rows();
    const auto synced = cache::sync(cache, cache_page(c.generation, c.cursor, false, {cache_doc("new", "新")}));
    if (c.accepted) {
      EXPECT_EQ(cache_failure_text(synced), "<ok>");
      EXPECT_EQ(cache_ok(cache::checkpoint(cache)), (SearchCursor{c.generation, c.cursor}));
    } else {
      EXPECT_EQ(cache_failure_text(synced), cache::kInvalidCursorMessage);
      // A refused page must leave no trace: the position and the rows are both those from before
      // the call.
      EXPECT_EQ(cache_ok(cache::checkpoint(cache)), before);
      EXPECT_EQ(rows(), before_rows);
    }
  }
}

TEST_F(ResearchSearchCacheTest, DocumentsAreReplacedRemovedAndOrderedByRegistration) {
  cache::Cache cache = open_cache();
  // Takes the time as JSON so that it can also be a fraction, a string or a number out of range.
  auto with_time = [](std::string_view id, json registered_at) {
    return SearchDocument{std::string(id), json{{"id", std::string(id)}, {"registered_at", registered_at}}, "文档"};
  };
  // A time that isn't an integer within the signed 64-bit range is stored as 0: 1.5, "7" and
  // 9223372036854775808 all become 0, while 9223372036854775807 and -5 are kept. An item without a
  // time, or one that is no object, also gets 0. An id repeated within a page ends up with its
  // last version.
  cache_ok(cache::sync(
      cache, cache_page("", 1, false,
                        {
                            with_time("fraction", 1.5),
                            with_time("text", "7"),
                            with_time("above-signed", json(std::uint64_t{9223372036854775808u})),
                            with_time("signed-max", json(std::uint64_t{9223372036854775807u})),
                            with_time("negative", -5),
                            SearchDocument{"no-time", json{{"id", "no-time"}}, "文档"},
                            SearchDocument{"not-object", json::array({"x"}), "文档"},
                            cache_doc("twice", "第一次", 1),
                            cache_doc("twice", "第二次", 2),
                            cache_doc("gone", "文档", 1),
                            cache_doc("gone", "文档", 1),
                        })));
  // An item that is present but JSON null removes the document just as a missing item does.
  cache_ok(cache::sync(cache, cache_page("", 2, false, {{"gone", json(nullptr), ""}})));
  EXPECT_EQ(rows(), (std::vector<std::string>{"above-signed=0", "fraction=0", "negative=-5", "no-time=0",
                                              "not-object=0", "signed-max=9223372036854775807", "text=0",
                                              "twice=2"}));
  EXPECT_EQ(cache_ids(cache_ok(cache::search(cache, "第二次"))), std::vector<std::string>{"twice"});
  // Replacing a document has to take its former text out of the index, even when both versions
  // came in the same page.
  EXPECT_EQ(cache_ids(cache_ok(cache::search(cache, "第一次"))), std::vector<std::string>{});
}

TEST_F(ResearchSearchCacheTest, FailedCheckpointWriteKeepsThePageOut) {
  cache::Cache cache = open_cache();
  cache_ok(cache::sync(cache, cache_page("g1", 1, true, {cache_doc("kept", "保留的文档")})));
  {
    Connection db = testing::open_database(path);
    // The trigger refuses the checkpoint write, so sync fails although its documents were
    // acceptable. This connection closes at the end of the scope, before the cache writes again.
    testing::ok(db.execute_batch(
        "CREATE TRIGGER refuse_checkpoint BEFORE INSERT ON checkpoint BEGIN "
        "SELECT RAISE(ABORT,'checkpoint refused'); END;"));
  }
  EXPECT_EQ(cache_failure_text(cache::sync(cache, cache_page("g2", 1, true, {cache_doc("new", "新的文档")}))),
            "checkpoint refused");
  EXPECT_EQ(rows(), std::vector<std::string>{"kept=0"});
  EXPECT_EQ(cache_ok(cache::checkpoint(cache)), (SearchCursor{"g1", 1}));
  // The term occurs in the old and in the new text, so finding just "kept" shows that the index
  // was rolled back too.
  EXPECT_EQ(cache_ids(cache_ok(cache::search(cache, "的文档"))), std::vector<std::string>{"kept"});
}

TEST_F(ResearchSearchCacheTest, StoredCheckpointThatIsNoCursorGivesTheReaderMessage) {
  cache::Cache cache = open_cache();
  Connection db = testing::open_database(path);
  // In turn: an object without a cursor, text that is no JSON, and a cursor below zero.
  for (const std::string_view value : {R"({"generation":"g"})", "not json", R"({"generation":"g","cursor":-1})"}) {
    SCOPED_TRACE(value);
    testing::ok(db.execute("INSERT OR REPLACE INTO checkpoint VALUES (1,?1)", value));
    const auto position = cache::checkpoint(cache);
    ASSERT_FALSE(position.has_value());
    EXPECT_NE(position.error().find(" at line 1 column "), std::string::npos) << position.error();
    // Even a reset page, which would replace the position anyway, fails on the unreadable
    // checkpoint and with the same message.
    EXPECT_EQ(cache_failure_text(cache::sync(cache, cache_page("g", 1, true, {}))), position.error());
  }
}

// ---- Opening and damage ----

TEST_F(ResearchSearchCacheTest, OpenCreatesTheSchemaOnceAndKeepsDocuments) {
  {
    // The scope closes the cache, so the open below meets an existing schema and has to keep its
    // documents.
    cache::Cache cache = open_cache();
    cache_ok(cache::sync(cache, cache_page("", 1, false, {cache_doc("d1", "持久的文档")})));
  }
  cache::Cache cache = open_cache();
  EXPECT_EQ(cache_ids(cache_ok(cache::search(cache, "持久的"))), std::vector<std::string>{"d1"});
  Connection db = testing::open_database(path);
  EXPECT_EQ(testing::query_text(db, "SELECT group_concat(name,',') FROM (SELECT name FROM sqlite_master "
                                    "WHERE name IN ('documents','checkpoint','search_text','search_insert',"
                                    "'search_delete') ORDER BY name)"),
            "checkpoint,documents,search_delete,search_insert,search_text");
  // Write-ahead logging would be recorded in the file and show on this connection too, so "delete"
  // means that the cache didn't switch it on.
  EXPECT_EQ(testing::query_text(db, "PRAGMA journal_mode"), "delete");
}

TEST_F(ResearchSearchCacheTest, FileThatIsNotADatabaseIsReplacedOnOpen) {
  {
    std::ofstream garbage(path, std::ios::binary);
    garbage << std::string(8192, 'g');
  }
  {
    // A leftover journal has to go together with the file, since SQLite could otherwise apply it
    // to the new database of the same name.
    std::ofstream journal(path.string() + "-journal", std::ios::binary);
    journal << std::string(4096, 'j');
  }
  cache::Cache cache = open_cache();
  EXPECT_EQ(cache_ok(cache::checkpoint(cache)), (SearchCursor{"", 0}));
  EXPECT_EQ(cache_ok(cache::search(cache, "")), json::array());
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
  // The replacement must be a working cache and not just an empty file, so a page is stored and
  // read back.
  cache_ok(cache::sync(cache, cache_page("", 1, false, {cache_doc("d1", "新文件")})));
  EXPECT_EQ(rows(), std::vector<std::string>{"d1=0"});
}

TEST_F(ResearchSearchCacheTest, OtherOpenFailuresLeaveThePathAlone) {
  // A directory can't be opened as a database, but that isn't damage: the open reports SQLite's
  // message and deletes nothing.
  std::filesystem::create_directory(path);
  const auto opened = cache::open(path);
  EXPECT_EQ(cache_failure_text(opened), "unable to open database file");
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// A cache of a few thousand documents whose middle pages are overwritten:
// page 1 (the schema) stays, so the file still opens.
void cache_write_damaged(const std::filesystem::path& path) {
  {
    cache::Cache cache = cache_ok(cache::open(path));
    std::vector<SearchDocument> documents;
    for (int i = 0; i < 3000; ++i) {
      const std::string id = "doc-" + std::to_string(i);
      documents.push_back(cache_doc(id, "研究记录 " + id + std::string(120, 'x'), i));
    }
    // The cache is closed after this page, so the overwriting below works on a finished file that
    // no connection has open.
    cache_ok(cache::sync(cache, cache_page("g1", 7, true, std::move(documents))));
  }
  const std::uintmax_t page = 4096;
  const std::uintmax_t pages = std::filesystem::file_size(path) / page;
  // With at least 30 pages, no fewer than ten are overwritten.
  if (pages < 30) throw std::runtime_error("the damaged cache is too small");
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // Overwrites the middle third: in a file of 90 pages it skips 30 and fills the next 30, leaving
  // the last 30 alone.
  file.seekp(static_cast<std::streamoff>(pages / 3 * page));
  file << std::string(static_cast<std::size_t>(pages / 3 * page), '\x5a');
}

TEST_F(ResearchSearchCacheTest, DamagedPagesMetLaterDeleteTheFile) {
  struct Case {
    std::string_view name;
    // Search and sync have different result types, so each case reduces its own to the failure
    // text.
    std::function<std::string(cache::Cache&)> operation;
  };
  const std::vector<Case> cases = {
      {"search", [](cache::Cache& c) { return cache_failure_text(cache::search(c, "")); }},
      {"sync", [](cache::Cache& c) { return cache_failure_text(cache::sync(c, cache_page("g2", 1, true, {}))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_write_damaged(path);
    // Opening succeeds in spite of the damage, which is met when the operation reads the
    // overwritten pages.
    cache::Cache cache = open_cache();
    // The operation that meets the damage still fails with SQLite's own text; it isn't repeated on
    // a new file behind the caller's back.
    EXPECT_EQ(c.operation(cache), sqlite3_errstr(SQLITE_CORRUPT));
    EXPECT_FALSE(cache.is_open());
    EXPECT_FALSE(std::filesystem::exists(path));

    // A second handle finds no file and creates an empty cache, so the documents have to be synced
    // again from the initial position.
    cache::Cache again = open_cache();
    EXPECT_EQ(cache_ok(cache::checkpoint(again)), (SearchCursor{"", 0}));
    EXPECT_EQ(cache_ok(cache::search(again, "")), json::array());
    // The handle that let go of the file opens it again on its next call.
    EXPECT_EQ(cache_ok(cache::checkpoint(cache)), (SearchCursor{"", 0}));
    EXPECT_TRUE(cache.is_open());
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace kestrova::core
