#include "kestrova/platform/credentials.hpp"

#include <libsecret/secret.h>

namespace kestrova::platform::credentials {

namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "app.kestrova.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes the code of `error` and frees it.
FailureCode failure_of(GError* error) {
  const auto code = static_cast<FailureCode>(error->code);
  g_error_free(error);
  return code;
}

class SecretServiceBackend final : public Backend {
 public:
  std::expected<std::optional<base::SecretText>, FailureCode> read(std::string_view target) override {
    const std::string name(target);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "target", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure_of(error));
    if (value == nullptr) return std::optional<base::SecretText>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    base::SecretText secret(std::string_view(bytes, length));
    secret_value_unref(value);
    return std::optional<base::SecretText>(std::move(secret));
  }

  std::expected<void, FailureCode> write(std::string_view target, std::string_view secret) override {
    const std::string name(target);
    const std::string label = "Kestrova " + name;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
                                                              label.c_str(), value, nullptr, &error, "target",
                                                              name.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return std::unexpected(failure_of(error));
    if (!stored) return std::unexpected(FailureCode{0});
    return {};
  }

  std::expected<void, FailureCode> remove(std::string_view target) override {
    const std::string name(target);
    GError* error = nullptr;
    // FALSE without an error means nothing was stored under the target.
    (void)secret_password_clear_sync(credential_schema(), nullptr, &error, "target", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure_of(error));
    return {};
  }
};

}  // namespace

std::unique_ptr<Backend> secret_service() { return std::make_unique<SecretServiceBackend>(); }

std::expected<std::optional<base::SecretText>, FailureCode> MemoryBackend::read(std::string_view target) {
  if (shared_->failures.read) return std::unexpected(*shared_->failures.read);
  const auto found = shared_->items.find(target);
  if (found == shared_->items.end()) return std::optional<base::SecretText>();
  return std::optional<base::SecretText>(base::SecretText(std::string_view(found->second)));
}

std::expected<void, FailureCode> MemoryBackend::write(std::string_view target, std::string_view secret) {
  if (shared_->failures.write) return std::unexpected(*shared_->failures.write);
  shared_->items.insert_or_assign(std::string(target), std::string(secret));
  return {};
}

std::expected<void, FailureCode> MemoryBackend::remove(std::string_view target) {
  if (shared_->failures.remove) return std::unexpected(*shared_->failures.remove);
  if (const auto found = shared_->items.find(target); found != shared_->items.end()) shared_->items.erase(found);
  return {};
}

}  // namespace kestrova::platform::credentials
