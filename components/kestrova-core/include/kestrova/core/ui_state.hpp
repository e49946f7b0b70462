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

// The stored entries that read as text, in ascending byte order of the keys,
// and how many entries this read set aside.
struct UiStateRead {
  std::map<std::string, std::string> entries;
  std::size_t set_aside = 0;
};

// The table that keeps the entries set aside, key and value as the bytes
// they were stored as, with the time (Unix milliseconds) they were moved.
inline constexpr std::string_view kUiStateSetAsideTable = "ui_state_set_aside";

// Every stored entry. An entry whose key or value does not read as text
// (ill-formed UTF-8, another type, no key: bytes the program never writes,
// from a damaged file or another tool) would fail every read of the
// interface state, and with it every start of the profile. Such an entry is
// set aside: moved, bytes unchanged, into kUiStateSetAsideTable (made when
// first needed) and left out of the answer; the rest is answered. When the
// move cannot be written, the entry stays where it is and is still left out.
StoreResult<UiStateRead> read_ui_state(Store& store);

// The entries of read_ui_state.
StoreResult<std::map<std::string, std::string>> ui_state(Store& store);

}  // namespace kestrova::core
