#pragma once

// Whether the agent engine's memory is in use, and whether a deletion of its
// memories was started and has not completed. The one row of
// `memory_settings` always exists (the migration inserts it). While a
// deletion is pending the memory switch is refused, so the user repeats the
// deletion first.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/store_error.hpp>

#include <string_view>

namespace kestrova::core {

struct MemorySettings {
  bool enabled = true;
  bool reset_pending = false;

  bool operator==(const MemorySettings&) const = default;
};

namespace memory_settings {

// The refusal of the memory switch while a deletion is pending.
inline constexpr std::string_view kResetPendingMessage = "记忆删除尚未完成，请重试删除";

// The row; a missing row is the no-row error.
StoreResult<MemorySettings> load(Store& store);

// Switches the memory on or off and raises the change revision, in one
// transaction; kResetPendingMessage, with nothing changed, while a deletion
// is pending.
StoreResult<void> set_enabled(Store& store, bool enabled);

// Marks a memory deletion started (true) or completed (false) and raises the
// change revision, in one transaction; allowed in any state.
StoreResult<void> set_reset_pending(Store& store, bool pending);

}  // namespace memory_settings
}  // namespace kestrova::core
