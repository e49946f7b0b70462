/*
 * Maps long identities to eight-character directory names below a root and keeps the pairs in a
 * JSON file there. A name comes from a hash of the identity and an attempt number, and the attempt
 * rises until a name is free. allocate_short_directory does its reading, choosing and writing
 * under an exclusive file lock; find_short_directory takes no lock and changes nothing. Both go
 * through load_directory_map, which rejects a record that breaks the rules. Allocation records a
 * name and returns its path, but does not create that directory.
 */
#include "kestrova/core/storage/short_directories.hpp"

#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/platform/locks.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::storage_paths {

namespace fs = std::filesystem;

namespace {

using detail::fail;

constexpr std::string_view kBase36 = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::uint64_t kShortNameRange = 2'821'109'907'456;  // 36^8

// Dots, separators and line breaks are all excluded; short_name_for_attempt relies on the last of
// these.
bool is_identity_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

TextResult<std::set<std::string>> lower_entry_names(const fs::path& root) {
  auto entries = detail::list_entries(root);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::string> names;
  for (const fs::directory_entry& entry : *entries) {
    names.insert(base::to_lower_full(detail::lossy_utf8(entry.path().filename().native())));
  }
  return names;
}

// The allocation's path, checked once more before it is handed out.
TextResult<fs::path> checked_result(fs::path path) {
  if (auto checked = reject_reparse_points(path); !checked) return std::unexpected(checked.error());
  return path;
}

}  // namespace

bool is_directory_identity(std::string_view identity) {
  if (identity.empty() || identity.size() > 128) return false;
  for (char c : identity) {
    if (!is_identity_byte(c)) return false;
  }
  return true;
}

// Upper case fails here, so callers lower names read from disk first.
bool is_short_name(std::string_view name) {
  if (name.size() != 8) return false;
  for (char c : name) {
    if (kBase36.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string short_name_for_attempt(std::string_view identity, std::uint32_t attempt) {
  std::string input(identity);
  // The line break cannot occur in a valid identity, so it keeps the two parts apart: "a1" with
  // attempt 2 and "a" with attempt 12 would otherwise both hash "a12".
  input += '\n';
  input += std::to_string(attempt);
  std::string digest = base::sha256_hex(input);
  // Sixteen hex digits are 64 bits, which just fit the integer; the remainder then fits eight
  // base-36 digits.
  std::uint64_t number = std::stoull(digest.substr(0, 16), nullptr, 16) % kShortNameRange;
  std::string name(8, '0');
  // Filled from the right, lowest digit first: 37 leaves 1, then 1 again, and gives "00000011".
  // Small numbers keep their leading zeros.
  for (int i = 7; i >= 0; --i) {
    name[static_cast<std::size_t>(i)] = kBase36[number % 36];
    number /= 36;
  }
  return name;
}

// `last` is excluded, so an empty range gives no name. The same identity and `used` set always
// lead to the same choice.
std::optional<std::string> short_name_candidate(std::string_view identity, std::uint32_t first, std::uint32_t last,
                                                const std::set<std::string>& used) {
  for (std::uint32_t attempt = first; attempt < last; ++attempt) {
    std::string name = short_name_for_attempt(identity, attempt);
    if (!used.contains(name)) return name;
  }
  return std::nullopt;
}

std::set<std::string> used_short_names(const std::set<std::string>& entry_names, const DirectoryMap& map) {
  std::set<std::string> used = entry_names;
  // A recorded name is taken even while its directory does not exist, since allocation writes the
  // record first.
  for (const auto& [identity, name] : map) used.insert(base::to_lower_full(name));
  return used;
}

TextResult<DirectoryMap> load_directory_map(const fs::path& root, const std::set<std::string>& entry_names) {
  auto exists = detail::entry_exists(root / kDirectoryMapFile);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    // Without the record nobody can tell which identity owns an existing short-named directory, so
    // starting over with an empty map is refused. With no such entry the root counts as new.
    for (const std::string& name : entry_names) {
      if (is_short_name(name)) return fail(kMissingDirectoryMapMessage);
    }
    return DirectoryMap{};
  }
  auto bytes = project_files::read_source_file(root, kDirectoryMapFile);
  if (!bytes) return std::unexpected(bytes.error());
  auto map = read_json_text<DirectoryMap>(*bytes);
  if (!map) return std::unexpected(std::string(kDamagedDirectoryMapPrefix) + map.error());
  std::set<std::string> seen;
  for (const auto& [identity, name] : *map) {
    // The failing insert catches two identities that share one name, which would put both in the
    // same directory.
    if (!is_directory_identity(identity) || !is_short_name(name) || !seen.insert(name).second) {
      return fail(kInvalidDirectoryMapMessage);
    }
  }
  return std::move(*map);
}

TextResult<fs::path> allocate_short_directory(const fs::path& root, std::string_view identity) {
  if (!is_directory_identity(identity)) return fail(kInvalidDirectoryIdentityMessage);
  if (auto checked = reject_reparse_points(root); !checked) return std::unexpected(checked.error());
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return fail(error);

  fs::path lock_path = root / kDirectoryLockFile;
  if (auto checked = reject_reparse_points(lock_path); !checked) return std::unexpected(checked.error());
  auto lock = platform::File::open_or_create(lock_path);
  if (!lock) return fail(lock.error());
  // Held until `lock` closes at the end of this call, on every path.
  if (auto locked = platform::lock_file(*lock, platform::LockKind::exclusive, platform::LockWait::block); !locked) {
    return fail(locked.error());
  }

  // Read after the lock is held: two callers working from an earlier listing could both find the
  // same name free.
  auto entry_names = lower_entry_names(root);
  if (!entry_names) return std::unexpected(entry_names.error());
  auto map = load_directory_map(root, *entry_names);
  if (!map) return std::unexpected(map.error());
  // A repeated call for an identity returns the recorded path and writes nothing.
  if (auto known = map->find(std::string(identity)); known != map->end()) return checked_result(root / known->second);

  auto candidate = short_name_candidate(identity, 0, kShortNameAttempts, used_short_names(*entry_names, *map));
  if (!candidate) return fail(kNoShortNameMessage);
  // Checked before the record is written, so a rejected path leaves the map file as it was.
  if (auto checked = reject_reparse_points(root / *candidate); !checked) return std::unexpected(checked.error());
  map->emplace(identity, *candidate);
  if (auto written = write_json_atomically(root / kDirectoryMapFile, *map); !written) return std::unexpected(written.error());
  return checked_result(root / *candidate);
}

// An empty optional means the identity has no directory yet, be it for want of the root or of an
// entry; a damaged or missing record is still an error. Unlike allocation, this does not create
// the root.
TextResult<std::optional<fs::path>> find_short_directory(const fs::path& root, std::string_view identity) {
  if (!is_directory_identity(identity)) return fail(kInvalidDirectoryIdentityMessage);
  if (auto checked = reject_reparse_points(root); !checked) return std::unexpected(checked.error());
  auto root_exists = detail::entry_exists(root);
  if (!root_exists) return std::unexpected(root_exists.error());
  if (!*root_exists) return std::optional<fs::path>();
  auto entry_names = lower_entry_names(root);
  if (!entry_names) return std::unexpected(entry_names.error());
  auto map = load_directory_map(root, *entry_names);
  if (!map) return std::unexpected(map.error());
  const auto known = map->find(std::string(identity));
  if (known == map->end()) return std::optional<fs::path>();
  auto path = checked_result(root / known->second);
  if (!path) return std::unexpected(path.error());
  return std::optional<fs::path>(std::move(*path));
}

}  // namespace kestrova::core::storage_paths
