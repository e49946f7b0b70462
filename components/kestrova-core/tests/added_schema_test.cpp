// The objects the store adds beside the fixed schema: the fixed objects stay
// byte for byte what the migration made, the added ones are exactly the
// listed ones, a file written by a writer that knows nothing of them gains
// them, and a text index that lost a trigger is built again.

#include <kestrova/core/added_schema.hpp>
#include <kestrova/core/conversation_search.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using testing::ok;
using testing::query_int;

// sqlite_schema's rows, "type name table sql", of the objects `ours` picks
// (named "kestrova_..." or not).
std::vector<std::string> schema_rows(Connection& db, bool ours) {
  return ok(db.query_all(
      "SELECT type||' '||name||' '||tbl_name||' '||COALESCE(sql,'') FROM sqlite_schema "
      "WHERE (name LIKE 'kestrova\\_%' ESCAPE '\\')=?1 ORDER BY type,name",
      [](const Row& row) { return row.text(0); }, ours ? 1 : 0));
}

std::set<std::string> listed_objects() {
  std::set<std::string> out;
  for (const auto& object : added_schema::objects()) {
    out.insert(std::string(object.type) + " " + std::string(object.name));
  }
  return out;
}

// The added objects as "type name", without the tables FTS5 keeps for a
// text index ("<name>_data", ...).
std::set<std::string> added_objects(Connection& db) {
  std::set<std::string> tables;
  for (const auto& object : added_schema::objects()) {
    if (object.type == "table") tables.insert(std::string(object.name));
  }
  std::set<std::string> out;
  for (const std::string& row : ok(db.query_all(
           "SELECT type||' '||name FROM sqlite_schema WHERE name LIKE 'kestrova\\_%' ESCAPE '\\'",
           [](const Row& row) { return row.text(0); }))) {
    const std::string name = row.substr(row.find(' ') + 1);
    const bool kept_for_index = row.starts_with("table ") && std::any_of(tables.begin(), tables.end(), [&](const std::string& t) {
      return name.starts_with(t + "_");
    });
    if (!kept_for_index) out.insert(row);
  }
  return out;
}

std::size_t hits(Store& store, std::string_view query) {
  const ItemPage page = ok(conversation_search::search(store, query));
  EXPECT_EQ(page, ok(conversation_search::scan(store, query))) << query;
  return page.items.size();
}

TEST(AddedSchemaTest, AFileOfAnotherWriterGainsExactlyTheListedObjectsAndKeepsItsOwn) {
  testing::TempDir dir;
  const auto path = dir.path() / "client.sqlite";
  std::vector<std::string> fixed;
  {
    // Written by a writer of the same schema that adds nothing.
    Connection plain = testing::open_migrated(path);
    testing::insert_thread(plain, "t1");
    testing::insert_run(plain, "r1", "t1", "succeeded");
    ok(plain.execute("UPDATE messages SET content='早先的回测' WHERE id='r1-u'"));
    ok(plain.execute_batch("CREATE INDEX kestrova_retired ON runs(created_at)"));
    fixed = schema_rows(plain, false);
  }
  {
    Store store = ok(Store::open(path));
    Connection& db = store.connection();
    EXPECT_EQ(schema_rows(db, false), fixed);
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 29);
    EXPECT_EQ(added_objects(db), listed_objects());
    EXPECT_EQ(hits(store, "早先"), 1u);
  }
  {
    // That writer again: its writes keep the text indexes through their
    // triggers, and one that drops a trigger leaves an index behind.
    Connection plain = testing::open_database(path);
    ok(plain.execute("UPDATE messages SET content='后来的因子' WHERE id='r1-u'"));
    ok(plain.execute_batch("DROP TRIGGER kestrova_text_message_update"));
    ok(plain.execute("UPDATE messages SET content='再后来的策略' WHERE id='r1-a'"));
    ok(plain.execute("UPDATE threads SET title='改名' WHERE id='t1'"));
  }
  Store store = ok(Store::open(path));
  EXPECT_EQ(added_objects(store.connection()), listed_objects());
  EXPECT_EQ(schema_rows(store.connection(), false), fixed);
  EXPECT_EQ(hits(store, "后来的因子"), 1u);
  EXPECT_EQ(hits(store, "再后来"), 1u);
  EXPECT_EQ(hits(store, "改名"), 1u);
  EXPECT_EQ(hits(store, "早先"), 0u);
}

}  // namespace
}  // namespace kestrova::core
