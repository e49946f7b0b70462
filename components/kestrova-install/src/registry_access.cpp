/*
 * Offers the registry interface on top of a store kept in a folder. Store results are translated
 * into RegistryError values, whose code tells callers whether something is absent or has failed.
 * That distinction carries the logic of registration, which treats an absent key as a normal state
 * and a failure as an error. A missing folder does not prevent construction but surfaces as an
 * error on first use.
 */
#include "kestrova/install/registry_access.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "kestrova/install/io_error.hpp"

namespace kestrova::install::registry_access {

namespace {

constexpr std::string_view kNoRegistryFolder = "无法确定注册表位置：未设置 HOME 或 XDG_CONFIG_HOME";

// The store reports absence as an empty result, not as an error; this gives it the code and text
// of a missing file.
RegistryError registry_not_found() {
  return {kFileNotFound, io_error_text(std::error_code(ENOENT, std::generic_category()))};
}

// Code 0 is not among the codes of is_not_found, so a failing store is never taken for a missing
// key.
RegistryError registry_store_failure(std::string text) { return {0, std::move(text)}; }

class StoreRegistry final : public Registry {
 public:
  explicit StoreRegistry(std::optional<std::filesystem::path> folder) {
    if (folder) store_.emplace(std::move(*folder));
  }

  // The returned key is just the path, not an open handle: there is nothing to close, and later
  // calls look the path up again.
  RegistryResult<RegistryKey> open_key(std::string_view path) override {
    if (!store_) return std::unexpected(registry_store_failure(std::string(kNoRegistryFolder)));
    auto found = store_->find_key(path);
    if (!found) return std::unexpected(registry_store_failure(std::move(found.error())));
    // Two levels are tested: the outer result tells whether the lookup worked, the inner one
    // whether the key exists.
    if (!*found) return std::unexpected(registry_not_found());
    return RegistryKey{std::string(path)};
  }

  RegistryResult<RegistryKey> create_key(std::string_view path) override {
    if (!store_) return std::unexpected(registry_store_failure(std::string(kNoRegistryFolder)));
    if (auto created = store_->create_key(path); !created) {
      return std::unexpected(registry_store_failure(std::move(created.error())));
    }
    return RegistryKey{std::string(path)};
  }

  RegistryResult<std::string> query_text(const RegistryKey& key, std::string_view name) override {
    if (!store_) return std::unexpected(registry_store_failure(std::string(kNoRegistryFolder)));
    auto value = store_->value(key.path, name);
    if (!value) return std::unexpected(registry_store_failure(std::move(value.error())));
    if (!*value) return std::unexpected(registry_not_found());
    auto* text = std::get_if<std::string>(&(*value)->data);
    // Both the stored data and the declared type must be text. A REG_EXPAND_SZ value is returned
    // as stored, with no variables expanded here.
    if (!text || ((*value)->type != "REG_SZ" && (*value)->type != "REG_EXPAND_SZ")) {
      return std::unexpected(RegistryError{kBadFileType, "注册表值不是文本 (os error 222)"});
    }
    return std::move(*text);
  }

  RegistryResult<> set_value(const RegistryKey& key, std::string_view name,
                             const platform::RegistryValue& value) override {
    if (!store_) return std::unexpected(registry_store_failure(std::string(kNoRegistryFolder)));
    if (auto set = store_->set_value(key.path, name, value); !set) {
      return std::unexpected(registry_store_failure(std::move(set.error())));
    }
    return {};
  }

  RegistryResult<> delete_tree(std::string_view path) override {
    // Opening first gives a missing tree the not-found error that remove_registration tolerates.
    // It also returns when there is no store, which makes the use of store_ below valid.
    if (auto opened = open_key(path); !opened) return std::unexpected(std::move(opened.error()));
    if (auto deleted = store_->delete_tree(path); !deleted) {
      return std::unexpected(registry_store_failure(std::move(deleted.error())));
    }
    return {};
  }

 private:
  // Empty when no folder was given; each operation has to test it before use.
  std::optional<platform::RegistryStore> store_;
};

}  // namespace

// Looks at the code alone, never the text: code 2 is absent, while 0, used for store failures, is
// not.
bool is_not_found(const RegistryError& error) {
  constexpr std::array kNotFoundCodes{2, 3, 15, 53, 67};
  return std::find(kNotFoundCodes.begin(), kNotFoundCodes.end(), error.code) != kNotFoundCodes.end();
}

std::unique_ptr<Registry> store_registry(std::optional<std::filesystem::path> folder) {
  return std::make_unique<StoreRegistry>(std::move(folder));
}

// The folder is derived through the given variable lookup, so a caller can supply values other
// than those of the process environment.
std::unique_ptr<Registry> user_registry(const std::function<std::optional<std::string>(std::string_view)>& variable) {
  return store_registry(platform::RegistryStore::default_folder(variable));
}

}  // namespace kestrova::install::registry_access
