#pragma once

// The setup program's layer over the per-user registry: open a key for reading, create one for
// writing, read a value as text, set a value, delete a key tree. The registry is the desktop's
// registry store (kestrova/platform/registry.hpp), the same one that holds the desktop's
// notification rows; keys and value names compare byte for byte.
//
// Registry is an interface so that tests can put a layer in front of the store that fails a
// chosen call.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/platform/registry.hpp"

namespace kestrova::install::registry_access {

// The system error codes that callers test for.
inline constexpr int kFileNotFound = 2;
inline constexpr int kBadFileType = 222;  // a value that is not text was read as text

// A failed registry call. `code` is the system error code, 0 for a failure of the store itself
// (a document that cannot be read or written); `text` is what a caller passes on: the system's
// message and " (os error <code>)", or the store's own text.
struct RegistryError {
  int code = 0;
  std::string text;
};

template <class T = void>
using RegistryResult = std::expected<T, RegistryError>;

// The codes that mean the key or value is absent: 2, 3, 15, 53 and 67. Callers that tolerate a
// missing key test for exactly these.
bool is_not_found(const RegistryError& error);

// An open key: the path it was opened or created with. Holds nothing open.
struct RegistryKey {
  std::string path;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens an existing key for reading; a missing key is kFileNotFound.
  virtual RegistryResult<RegistryKey> open_key(std::string_view path) = 0;
  // Creates the key when missing (without values) and opens it for writing.
  virtual RegistryResult<RegistryKey> create_key(std::string_view path) = 0;
  // The value `name` of `key` as text: REG_SZ and REG_EXPAND_SZ values (the latter not expanded);
  // any other type is kBadFileType, a missing key or value kFileNotFound.
  virtual RegistryResult<std::string> query_text(const RegistryKey& key, std::string_view name) = 0;
  // Sets the value `name` of `key`, replacing any value of that name.
  virtual RegistryResult<> set_value(const RegistryKey& key, std::string_view name,
                                     const platform::RegistryValue& value) = 0;
  // Removes the key at `path` with all its values and the keys below it; a missing key is
  // kFileNotFound.
  virtual RegistryResult<> delete_tree(std::string_view path) = 0;
};

// The registry of the store in `folder`; without a folder (no home folder to find it in), every
// call fails with a text that says so.
std::unique_ptr<Registry> store_registry(std::optional<std::filesystem::path> folder);

// The registry of the user's store (platform::RegistryStore::default_folder over `variable`).
std::unique_ptr<Registry> user_registry(const std::function<std::optional<std::string>(std::string_view)>& variable);

}  // namespace kestrova::install::registry_access
