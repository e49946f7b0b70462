#pragma once

// The per-user registry of this desktop: keys named by backslash-separated
// paths ("Software\Classes\..."), each holding named values of a type
// ("REG_SZ", "REG_EXPAND_SZ" text, "REG_DWORD" number); the default value of
// a key has the empty name. Kept as one JSON document, "registry.json" in the
// store's folder, read and rewritten whole under an exclusive lock on
// "registry.lock" beside it (a .tmp file flushed and renamed over the
// document). Key paths are compared byte for byte.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrova::platform {

struct RegistryValue {
  std::string type;  // "REG_SZ", "REG_EXPAND_SZ" or "REG_DWORD"
  std::variant<std::string, std::uint32_t> data;

  static RegistryValue text(std::string value) { return {"REG_SZ", std::move(value)}; }
  static RegistryValue expand_text(std::string value) { return {"REG_EXPAND_SZ", std::move(value)}; }
  static RegistryValue dword(std::uint32_t value) { return {"REG_DWORD", value}; }
  bool operator==(const RegistryValue&) const = default;
};

class RegistryStore {
 public:
  explicit RegistryStore(std::filesystem::path folder);

  // $XDG_CONFIG_HOME/kestrova (else ~/.config/kestrova), from `variable`.
  static std::optional<std::filesystem::path> default_folder(
      const std::function<std::optional<std::string>(std::string_view)>& variable);

  const std::filesystem::path& folder() const { return folder_; }

  // Creates `key` when missing and sets its value `name`. The error is the
  // failing file operation's text.
  std::expected<void, std::string> set_value(std::string_view key, std::string_view name, const RegistryValue& value);
  // The value, or none when the key or the value is missing.
  std::expected<std::optional<RegistryValue>, std::string> value(std::string_view key, std::string_view name) const;
  // Whether `key` exists; a document that cannot be read is its error, never
  // an absent key.
  std::expected<bool, std::string> find_key(std::string_view key) const;
  // Whether `key` exists; false also when the document cannot be read.
  bool has_key(std::string_view key) const;
  // Creates `key` without values when missing; an existing key is kept as it is.
  std::expected<void, std::string> create_key(std::string_view key);
  // Removes `key` and every key below it; a missing key is no error.
  std::expected<void, std::string> delete_tree(std::string_view key);

 private:
  std::filesystem::path folder_;
};

}  // namespace kestrova::platform
