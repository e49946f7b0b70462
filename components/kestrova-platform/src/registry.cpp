/*
 * Stores typed values by key and name in one JSON file inside a folder. Writers go through
 * registry_change, which holds a lock from the read to the replacement of the file, so that two
 * processes cannot lose each other's changes. Readers take no lock: the file is replaced by a
 * rename, so they open either the old document or the new one. Nothing is cached between calls.
 * The nesting of keys exists only in their text, with a backslash between levels.
 */
#include "kestrova/platform/registry.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/locks.hpp"

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegistryFile = "registry.json";

std::string registry_failure(std::string_view what, const std::error_code& error) {
  return std::string(what) + "：" + error.message();
}

// The document, {"keys": {key: {name: {"type", "data"}}}}; a missing file is empty.
std::expected<nlohmann::json, std::string> registry_read(const fs::path& folder) {
  auto file = File::open_read(folder / kRegistryFile);
  if (!file) {
    // Only a missing file counts as an empty registry; other open failures are reported, or the
    // next write would replace values that merely could not be read.
    if (file.error() == std::errc::no_such_file_or_directory) return nlohmann::json{{"keys", nlohmann::json::object()}};
    return std::unexpected(registry_failure("无法读取注册表", file.error()));
  }
  auto text = file->read_to_end();
  if (!text) return std::unexpected(registry_failure("无法读取注册表", text.error()));
  auto document = base::json::read<nlohmann::json>(*text);
  // Callers index "keys" without a test of their own and rely on this check that it is an object.
  if (!document || !document->is_object() || !document->contains("keys") || !(*document)["keys"].is_object()) {
    return std::unexpected(std::string("注册表文件已损坏"));
  }
  return std::move(*document);
}

std::expected<void, std::string> registry_write(const fs::path& folder, const nlohmann::json& document) {
  const fs::path target = folder / kRegistryFile;
  const fs::path temporary = folder / (std::string(kRegistryFile) + ".tmp");
  // The temporary name is fixed, so writers must hold the lock of registry_change; a leftover from
  // an interrupted write is simply truncated.
  auto file = File::create_or_truncate(temporary);
  if (!file) return std::unexpected(registry_failure("无法写入注册表", file.error()));
  if (auto written = file->write_all(base::json::to_indented_string(document) + "\n"); !written) {
    return std::unexpected(registry_failure("无法写入注册表", written.error()));
  }
  // The content must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (auto synced = file->sync(); !synced) return std::unexpected(registry_failure("无法写入注册表", synced.error()));
  file->close();
  if (auto renamed = rename_replacing(temporary, target); !renamed) {
    return std::unexpected(registry_failure("无法写入注册表", renamed.error()));
  }
  (void)sync_directory(folder);
  return {};
}

// Runs `change` on the document under the exclusive lock and writes it back.
template <class F>
std::expected<void, std::string> registry_change(const fs::path& folder, F change) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(registry_failure("无法创建注册表目录", error));
  // The lock has a file of its own because registry.json is replaced on each write, and a lock on
  // it would stay with the replaced file.
  auto lock = File::open_or_create(folder / "registry.lock");
  if (!lock) return std::unexpected(registry_failure("无法锁定注册表", lock.error()));
  if (auto locked = lock_file(*lock, LockKind::exclusive, LockWait::block); !locked) {
    return std::unexpected(registry_failure("无法锁定注册表", locked.error()));
  }
  auto document = registry_read(folder);
  if (!document) return std::unexpected(std::move(document.error()));
  // The document is written back even when the change altered nothing, as when delete_tree matches
  // no key.
  change((*document)["keys"]);
  return registry_write(folder, *document);
}

}  // namespace

RegistryStore::RegistryStore(fs::path folder) : folder_(std::move(folder)) {}

std::optional<fs::path> RegistryStore::default_folder(
    const std::function<std::optional<std::string>(std::string_view)>& variable) {
  // A relative XDG_CONFIG_HOME is ignored: with "conf" there and HOME "/home/u" the result is
  // /home/u/.config/kestrova.
  if (auto config = variable("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
    return fs::path(*config) / "kestrova";
  }
  if (auto home = variable("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "kestrova";
  return std::nullopt;
}

std::expected<void, std::string> RegistryStore::set_value(std::string_view key, std::string_view name,
                                                         const RegistryValue& value) {
  nlohmann::json entry{{"type", value.type}};
  if (const auto* text = std::get_if<std::string>(&value.data)) {
    entry["data"] = *text;
  } else {
    entry["data"] = std::get<std::uint32_t>(value.data);
  }
  // Indexing creates a missing key on the way, so create_key need not come first; an existing
  // value of that name is replaced with its type.
  return registry_change(folder_, [&](nlohmann::json& keys) { keys[std::string(key)][std::string(name)] = entry; });
}

std::expected<std::optional<RegistryValue>, std::string> RegistryStore::value(std::string_view key,
                                                                             std::string_view name) const {
  auto document = registry_read(folder_);
  if (!document) return std::unexpected(std::move(document.error()));
  const auto& keys = (*document)["keys"];
  auto found = keys.find(std::string(key));
  // An absent key or name is an empty optional, not an error; an entry that exists but is
  // malformed is an error.
  if (found == keys.end() || !found->is_object()) return std::optional<RegistryValue>();
  auto entry = found->find(std::string(name));
  if (entry == found->end()) return std::optional<RegistryValue>();
  if (!entry->is_object() || !entry->contains("type") || !(*entry)["type"].is_string() || !entry->contains("data")) {
    return std::unexpected(std::string("注册表文件已损坏"));
  }
  RegistryValue out{(*entry)["type"].get<std::string>(), std::string()};
  const auto& data = (*entry)["data"];
  if (data.is_string()) {
    out.data = data.get<std::string>();
  } else if (data.is_number_unsigned()) {
    out.data = data.get<std::uint32_t>();
  } else {
    return std::unexpected(std::string("注册表文件已损坏"));
  }
  return std::optional<RegistryValue>(std::move(out));
}

std::expected<bool, std::string> RegistryStore::find_key(std::string_view key) const {
  auto document = registry_read(folder_);
  if (!document) return std::unexpected(std::move(document.error()));
  return (*document)["keys"].contains(std::string(key));
}

// A registry that cannot be read also answers false; find_key keeps the two cases apart.
bool RegistryStore::has_key(std::string_view key) const {
  auto found = find_key(key);
  return found && *found;
}

std::expected<void, std::string> RegistryStore::create_key(std::string_view key) {
  return registry_change(folder_, [&](nlohmann::json& keys) {
    auto& entry = keys[std::string(key)];
    // Indexing adds a missing key as null, which becomes an object here, while a key that exists
    // keeps its values.
    if (entry.is_null()) entry = nlohmann::json::object();
  });
}

std::expected<void, std::string> RegistryStore::delete_tree(std::string_view key) {
  // With the separator in the prefix, deleting A\B also takes A\B\C but leaves A\BC.
  const std::string prefix = std::string(key) + "\\";
  return registry_change(folder_, [&](nlohmann::json& keys) {
    for (auto it = keys.begin(); it != keys.end();) {
      if (it.key() == key || it.key().starts_with(prefix)) {
        // Erasing invalidates the iterator, so the loop goes on from the one returned.
        it = keys.erase(it);
      } else {
        ++it;
      }
    }
  });
}

}  // namespace kestrova::platform
