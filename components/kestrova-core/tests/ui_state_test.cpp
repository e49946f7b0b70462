/*
 * Exercises saving and reading UI state against an SQLite store: save_ui_state takes a map in
 * which an absent value deletes its key, ui_state answers the entries, and read_ui_state also
 * tells how many rows it set aside. A refused save writes nothing, while a read can write, since
 * it moves unreadable rows from ui_state to ui_state_set_aside. Damaged rows are inserted by SQL,
 * past the checks of the save.
 */
#include <kestrova/core/ui_state.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using State = std::map<std::string, std::string>;

class UiStateTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
};

TEST_F(UiStateTest, StoresPresentValuesAndDeletesAbsentOnesWithoutABump) {
  ok(save_ui_state(store, {{"mirvresearch.panel", "open"}, {"kestrova.keep", "1"}}));
  const std::int64_t revision = ok(store.metadata_revision());

  // One save mixes a store with two deletions: an empty optional removes its key, and removing a
  // key never stored is no error. The prefix with nothing after it still counts as a key.
  ok(save_ui_state(store, {{"kestrova.", "prefix alone"},
                           {"mirvresearch.panel", std::nullopt},
                           {"kestrova.never-stored", std::nullopt}}));
  EXPECT_EQ(ok(ui_state(store)), (State{{"kestrova.", "prefix alone"}, {"kestrova.keep", "1"}}));
  EXPECT_EQ(ok(store.metadata_revision()), revision);

  ok(save_ui_state(store, {{"kestrova.keep", "2"}}));
  EXPECT_EQ(ok(ui_state(store)).at("kestrova.keep"), "2");
}

TEST_F(UiStateTest, LimitsOfOneSave) {
  struct Case {
    const char* name;
    UiStateChanges changes;
    bool accepted;
  };
  // The prefix takes 9 bytes, so key_of(512) is the prefix and 503 letters. A size below 9 would
  // wrap the unsigned subtraction.
  const auto key_of = [](std::size_t bytes) { return "kestrova." + std::string(bytes - 9, 'k'); };
  const auto entries = [](std::size_t count) {
    UiStateChanges changes;
    for (std::size_t i = 0; i < count; ++i) changes["kestrova.n" + std::to_string(i)] = "v";
    return changes;
  };
  // Sizes come in pairs, the last accepted beside the first refused: 512 and 513 bytes of key, 256
  // and 257 entries, 16,777,216 and 16,777,217 bytes of value. A NUL is refused in a key but kept
  // in a value; those strings are built with an explicit length, as they would otherwise end at
  // the NUL.
  const std::vector<Case> cases = {
      {"product word without its dot", {{"kestrova.ok", "v"}, {"kestrova", "v"}}, false},
      {"research word without its dot", {{"mirvresearch", "v"}}, false},
      {"another prefix", {{"kestrova.ok", "v"}, {"other.key", std::nullopt}}, false},
      {"prefix not at the start", {{"x.kestrova.a", "v"}}, false},
      {"512-byte key", {{key_of(512), "v"}}, true},
      {"513-byte key", {{key_of(513), "v"}}, false},
      {"NUL in a key", {{std::string("kestrova.a\0b", 12), "v"}}, false},
      {"256 entries", entries(256), true},
      {"257 entries", entries(257), false},
      {"16 MiB value", {{"kestrova.big", std::string(16'777'216, 'x')}}, true},
      {"16 MiB and one byte", {{"kestrova.big", std::string(16'777'217, 'x')}}, false},
      {"ill-formed UTF-8 value", {{"kestrova.bad", std::string("\xff\xfe")}}, false},
      {"NUL in a value", {{"kestrova.nul", std::string("a\0b", 3)}}, true},
  };
  for (const Case& c : cases) {
    testing::OpenedStore fresh;
    const auto saved = save_ui_state(fresh.store, c.changes);
    if (!c.accepted) {
      EXPECT_EQ(failure_text(saved), "界面保存内容无效或过大") << c.name;
      // Some refused cases carry a valid kestrova.ok beside the bad key, so zero rows shows that a
      // save is all or nothing.
      EXPECT_EQ(testing::query_int(fresh.store.connection(), "SELECT COUNT(*) FROM ui_state"), 0) << c.name;
      continue;
    }
    ASSERT_TRUE(saved) << c.name << ": " << failure_text(saved);
    State expected;
    for (const auto& [key, value] : c.changes) expected.emplace(key, *value);
    EXPECT_EQ(ok(ui_state(fresh.store)), expected) << c.name;
  }
}

TEST_F(UiStateTest, EntriesComeInByteOrderOfTheirKeys) {
  // Bytes decide, not letters: B is 0x42, a is 0x61 and é starts with 0xC3 in UTF-8, so upper case
  // precedes lower case and é comes last.
  ok(save_ui_state(store, {{"kestrova.é", "3"}, {"kestrova.a", "2"}, {"kestrova.B", "1"}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : ok(ui_state(store))) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kestrova.B", "kestrova.a", "kestrova.é"}));
}

// Entries that do not read as text, as a damaged file or another tool
// leaves them: each is set aside with its bytes and the rest is answered,
// at this read and the next.
TEST_F(UiStateTest, AnEntryThatIsNotTextIsSetAsideWithItsBytesAndTheRestIsRead) {
  struct Case {
    const char* name;
    const char* insert;  // one row into ui_state
    const char* key_hex;  // the set-aside row's key and value, as hex (NULL: none)
    const char* value_hex;
  };
  // CAST AS TEXT keeps the bytes, so 61ff62 becomes a text value that is not UTF-8, as 0xFF occurs
  // in no UTF-8 sequence. The whole row is set aside, so the readable value v (hex 76) goes with
  // its bad key.
  const std::vector<Case> cases = {
      {"ill-formed value", "INSERT INTO ui_state VALUES('kestrova.bad',CAST(x'61ff62' AS TEXT))",
       "6B657374726F76612E626164", "61FF62"},
      {"blob value", "INSERT INTO ui_state VALUES('kestrova.blob',x'00ff')", "6B657374726F76612E626C6F62", "00FF"},
      {"ill-formed key", "INSERT INTO ui_state VALUES(CAST(x'6bfe' AS TEXT),'v')", "6BFE", "76"},
      {"no key", "INSERT INTO ui_state VALUES(NULL,'lost key')", nullptr, "6C6F7374206B6579"},
  };
  for (const Case& c : cases) {
    testing::OpenedStore fresh;
    Connection& db = fresh.store.connection();
    ok(save_ui_state(fresh.store, {{"kestrova.a", "1"}, {"mirvresearch.z", "2"}}));
    ASSERT_TRUE(db.execute_batch(c.insert)) << c.name;
    const auto before = ui_state(fresh.store);
    ASSERT_TRUE(before) << c.name << ": " << failure_text(before);
    const State kept{{"kestrova.a", "1"}, {"mirvresearch.z", "2"}};
    EXPECT_EQ(*before, kept) << c.name;
    EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM ui_state"), 2) << c.name;
    const std::string key_check = c.key_hex == nullptr ? std::string("key IS NULL")
                                                       : "hex(key)='" + std::string(c.key_hex) + "'";
    // The value lands as a blob even where it was text, which keeps ill-formed bytes exact.
    EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM ui_state_set_aside WHERE " + key_check + " AND hex(value)='" +
                                         c.value_hex + "' AND typeof(value)='blob' AND set_aside_at>0"),
              1)
        << c.name;
    const auto again = ok(read_ui_state(fresh.store));
    EXPECT_EQ(again.entries, kept) << c.name;
    EXPECT_EQ(again.set_aside, 0U) << c.name;
  }
}

TEST_F(UiStateTest, AStoreThatTakesNoWriteStillAnswersTheReadableEntries) {
  ok(save_ui_state(store, {{"kestrova.a", "1"}}));
  Connection& db = store.connection();
  // The insert has to come first: query_only then refuses writes on this connection.
  ASSERT_TRUE(db.execute_batch("INSERT INTO ui_state VALUES('kestrova.bad',x'ff'); PRAGMA query_only=1"));
  const auto read = ok(read_ui_state(store));
  EXPECT_EQ(read.entries, (State{{"kestrova.a", "1"}}));
  // Zero because the bad row could not be moved, though it was left out of the answer; it is
  // counted below, once writing is allowed again.
  EXPECT_EQ(read.set_aside, 0U);
  ASSERT_TRUE(db.execute_batch("PRAGMA query_only=0"));
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM ui_state"), 2);
  EXPECT_EQ(ok(read_ui_state(store)).set_aside, 1U);
}

}  // namespace
}  // namespace kestrova::core
