/*
 * Checks the memory switch and the pending deletion, which share one settings row. While a
 * deletion is pending the switch is locked, and each successful write raises the metadata revision
 * by one.
 */
#include <kestrova/core/memory_settings.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;

class MemorySettingsTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
};

TEST_F(MemorySettingsTest, AFreshDatabaseHasMemoryOnAndNoDeletionPending) {
  EXPECT_EQ(ok(memory_settings::load(store)), (MemorySettings{.enabled = true, .reset_pending = false}));
}

TEST_F(MemorySettingsTest, ThePendingDeletionBlocksTheSwitchUntilCleared) {
  const std::int64_t start = ok(store.metadata_revision());
  ok(memory_settings::set_reset_pending(store, true));
  EXPECT_EQ(ok(store.metadata_revision()), start + 1);

  // Both values are tried: even `true`, which would change nothing, is refused while the deletion
  // is pending.
  for (bool enabled : {false, true}) {
    EXPECT_EQ(failure_text(memory_settings::set_enabled(store, enabled)), "记忆删除尚未完成，请重试删除");
  }
  EXPECT_EQ(ok(memory_settings::load(store)), (MemorySettings{.enabled = true, .reset_pending = true}));
  EXPECT_EQ(ok(store.metadata_revision()), start + 1);

  ok(memory_settings::set_reset_pending(store, false));
  ok(memory_settings::set_enabled(store, false));
  EXPECT_EQ(ok(memory_settings::load(store)), (MemorySettings{.enabled = false, .reset_pending = false}));
  // Three writes succeeded: setting the mark, clearing it and switching off. The two refused calls
  // add nothing.
  EXPECT_EQ(ok(store.metadata_revision()), start + 3);
}

TEST_F(MemorySettingsTest, AMissingRowIsAnError) {
  ok(store.connection().execute("DELETE FROM memory_settings"));
  const auto loaded = memory_settings::load(store);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is_no_rows());
  // Writing fails as well; it does not put the missing row back.
  EXPECT_FALSE(memory_settings::set_enabled(store, true));
}

}  // namespace
}  // namespace kestrova::core
