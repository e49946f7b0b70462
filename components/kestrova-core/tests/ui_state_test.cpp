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
  const auto key_of = [](std::size_t bytes) { return "kestrova." + std::string(bytes - 9, 'k'); };
  const auto entries = [](std::size_t count) {
    UiStateChanges changes;
    for (std::size_t i = 0; i < count; ++i) changes["kestrova.n" + std::to_string(i)] = "v";
    return changes;
  };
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
  ok(save_ui_state(store, {{"kestrova.é", "3"}, {"kestrova.a", "2"}, {"kestrova.B", "1"}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : ok(ui_state(store))) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kestrova.B", "kestrova.a", "kestrova.é"}));
}

}  // namespace
}  // namespace kestrova::core
