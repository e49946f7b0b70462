#pragma once

// The front end's interface state: opaque texts under keys of two reserved
// prefixes, kept in `ui_state`. Saving it raises no change revision.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// The refusal of a save that breaks a limit.
inline constexpr std::string_view kInvalidUiStateMessage = "界面保存内容无效或过大";

namespace ui_state_limits {
inline constexpr std::size_t kEntries = 256;         // per save
inline constexpr std::size_t kKeyBytes = 512;
inline constexpr std::size_t kValueBytes = 16'777'216;  // 16 MiB
// A key begins with one of these; the prefix alone is a key.
inline constexpr std::string_view kProductPrefix = "kestrova.";
inline constexpr std::string_view kResearchPrefix = "mirvresearch.";
}  // namespace ui_state_limits

// Keys to their new values; an absent value deletes its key.
using UiStateChanges = std::map<std::string, std::optional<std::string>>;

// Checks every entry first: at most kEntries of them, each key beginning
// with one of the two prefixes, at most kKeyBytes long, without NUL, each
// present value at most kValueBytes long, keys and values well-formed UTF-8
// (the store reads back only such text). One bad entry refuses the whole save
// with kInvalidUiStateMessage and nothing is written. Then, in one
// transaction and in key order, stores each present value and deletes each
// key whose value is absent (an unknown key is no error). Keys not in
// `changes` stay.
StoreResult<void> save_ui_state(Store& store, const UiStateChanges& changes);

// Every stored entry, in ascending byte order of the keys.
StoreResult<std::map<std::string, std::string>> ui_state(Store& store);

}  // namespace kestrova::core
