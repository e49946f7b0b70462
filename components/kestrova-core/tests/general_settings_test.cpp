/*
 * Checks how general settings pass between a GeneralSettings value and the one row that holds them
 * as JSON text. The tests write through save and load, then look at the same row and at the
 * store's metadata revision with plain SQL, so both the object and its stored form are pinned. The
 * last tests cover validation: save checks the choices it introduces, while load returns what the
 * row holds or fails with a Json error.
 */
#include <kestrova/base/json.hpp>
#include <kestrova/core/general_settings.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_text;

class GeneralSettingsTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
};

TEST_F(GeneralSettingsTest, NoRowGivesTheDefaults) {
  EXPECT_EQ(ok(general_settings::load(store)), GeneralSettings{});
}

TEST_F(GeneralSettingsTest, SaveReplacesTheRowWithCompactTextAndBumpsOnce) {
  GeneralSettings settings;
  settings.open_with = "explorer";
  settings.terminal_shell = "wsl";
  settings.notification_sound = NotificationSound::none;
  const std::int64_t start = ok(store.metadata_revision());
  ok(general_settings::save(store, settings));
  settings.plain_text = true;
  ok(general_settings::save(store, settings));

  EXPECT_EQ(ok(general_settings::load(store)), settings);
  // Compares the exact text, so key order and spacing count as well as the values.
  EXPECT_EQ(query_text(db, "SELECT value FROM general_settings"), base::json::to_string(settings));
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM general_settings"), 1);
  // Two saves, one bump each: the first finds no row and the second replaces one.
  EXPECT_EQ(ok(store.metadata_revision()), start + 2);
}

TEST_F(GeneralSettingsTest, AnInvalidShellIsRefusedBeforeTheRowIsTouched) {
  // Saving the defaults first gives the refused save below a row and a revision that it must leave
  // alone.
  ok(general_settings::save(store, GeneralSettings{}));
  const std::string row = query_text(db, "SELECT value FROM general_settings");
  const std::int64_t revision = ok(store.metadata_revision());

  GeneralSettings settings;
  settings.terminal_shell = "bash";
  EXPECT_EQ(failure_text(general_settings::save(store, settings)), "打开方式或终端 Shell 无效");
  EXPECT_EQ(query_text(db, "SELECT value FROM general_settings"), row);
  EXPECT_EQ(ok(store.metadata_revision()), revision);
}

TEST_F(GeneralSettingsTest, AStoredUnknownChoiceIsKeptAndOnlyANewOneIsChecked) {
  // Written by another version, or by hand.
  ok(db.execute(R"(INSERT INTO general_settings VALUES(1,'{"open_with":"sublime","terminal_shell":"zsh"}'))"));
  GeneralSettings settings = ok(general_settings::load(store));
  settings.question_notifications = false;
  ok(general_settings::save(store, settings));
  // Neither "sublime" nor "zsh" is accepted as a new choice, yet this save passes because both
  // equal what the row already holds.
  EXPECT_EQ(ok(general_settings::load(store)), settings);

  GeneralSettings renamed = settings;
  renamed.terminal_shell = "fish";
  EXPECT_EQ(failure_text(general_settings::save(store, renamed)), "打开方式或终端 Shell 无效");
  settings.open_with = "explorer";
  ok(general_settings::save(store, settings));
  // Once replaced, the old name is a new choice again.
  renamed = settings;
  renamed.open_with = "sublime";
  EXPECT_EQ(failure_text(general_settings::save(store, renamed)), "打开方式或终端 Shell 无效");
  EXPECT_EQ(ok(general_settings::load(store)), settings);
}

TEST_F(GeneralSettingsTest, AStoredRowIsReadAsItStandsOrFailsAsJson) {
  // A loaded record is not validated.
  ok(db.execute(R"(INSERT INTO general_settings VALUES(1,'{"terminal_shell":"bash"}'))"));
  EXPECT_EQ(ok(general_settings::load(store)).terminal_shell, "bash");

  // Cut-off text, an unknown key and a null in place of an object all fail alike. The UPDATE
  // relies on the row inserted above; with no row, load would return the defaults.
  for (const char* text : {"{\"terminal_shell\":", "{\"theme\":\"dark\"}", "null"}) {
    ok(db.execute("UPDATE general_settings SET value=?1", text));
    const auto loaded = general_settings::load(store);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().kind(), StoreError::Kind::Json) << text;
  }
}

}  // namespace
}  // namespace kestrova::core
