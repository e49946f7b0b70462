/*
 * Keeps secrets under string targets, either in the desktop's Secret Service through libsecret or
 * in memory. The service backend starts reads, listings and removals with a synchronous search on
 * one schema and works through the returned list before freeing it, so a call blocks until the
 * service answers. The memory backend reaches its items, its preset failures and its removal count
 * through shared_. In both, a missing target is an empty optional for read and a success for
 * remove.
 */
#include "kestrova/platform/credentials.hpp"

#include <libsecret/secret.h>

#include <algorithm>

namespace kestrova::platform::credentials {

namespace {

// The schema is static because callers use the pointer after the return. Searches match on its
// name and the target attribute, so changing either would leave items already stored unfound. The
// null entry ends the attribute list.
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
  // Codes other than the locked one pass through as bare numbers without their GError domain, so
  // equal numbers from two domains look alike to the caller.
  const auto code = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ? kLocked
                                                                                   : static_cast<FailureCode>(error->code);
  g_error_free(error);
  return code;
}

class SecretServiceBackend final : public Backend {
 public:
  // A plain lookup answers a locked item as if nothing were stored. The
  // search unlocks what it finds (the service asks the user where it can)
  // and loads its secret; an item still locked after it is a failure.
  std::expected<std::optional<base::SecretText>, FailureCode> read(std::string_view target) override {
    const std::string name(target);
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL the search returns just the first match, which is why the code
    // below looks at items->data alone.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items =
        secret_password_search_sync(credential_schema(), flags, nullptr, &error, "target", name.c_str(), nullptr);
    // The error is tested before the list: a failed search returns a null list too, and would
    // otherwise be reported as nothing stored.
    if (error != nullptr) return std::unexpected(failure_of(error));
    if (items == nullptr) return std::optional<base::SecretText>();
    std::expected<std::optional<base::SecretText>, FailureCode> result = std::unexpected(FailureCode{SECRET_ERROR_PROTOCOL});
    SecretValue* value = nullptr;
    if (SECRET_IS_ITEM(items->data)) {
      auto* item = SECRET_ITEM(items->data);
      if (secret_item_get_locked(item)) {
        result = std::unexpected(kLocked);
      } else {
        value = secret_item_get_secret(item);
        // The search can hand back an item without its secret, so one explicit load is tried
        // before giving up.
        if (value == nullptr && secret_item_load_secret_sync(item, nullptr, &error)) value = secret_item_get_secret(item);
        if (error != nullptr) {
          result = std::unexpected(failure_of(error));
        } else if (value == nullptr) {
          // The item can lock again between the check above and the load, so its state is asked a
          // second time.
          result = std::unexpected(secret_item_get_locked(item) ? kLocked : FailureCode{SECRET_ERROR_PROTOCOL});
        }
      }
    } else {
      // A store of the service's own file: nothing to unlock.
      value = secret_retrievable_retrieve_secret_sync(static_cast<SecretRetrievable*>(items->data), nullptr, &error);
      if (value == nullptr) result = std::unexpected(error != nullptr ? failure_of(error) : FailureCode{SECRET_ERROR_PROTOCOL});
    }
    if (value != nullptr) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // Built before the unref, since bytes belongs to value. The explicit length means a zero
      // byte inside a secret does not cut it short.
      result = std::optional<base::SecretText>(base::SecretText(std::string_view(bytes, length)));
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  // One search of the product's items with their secrets: a locked keyring
  // asks the user once, not once per target.
  std::vector<base::SecretText> read_each(const std::vector<std::string>& targets) override {
    // The answer follows the order of the search, not of targets, and does not say which secret
    // belongs to which target. Items that are missing, locked or fail to load are left out: for
    // targets a and b with b alone stored, it holds one secret.
    std::vector<base::SecretText> found;
    // Leaving before the search also spares the user an unlock prompt when nothing is wanted.
    if (targets.empty()) return found;
    GError* error = nullptr;
    // Other data roots' items are listed too; only the wanted ones' secrets are loaded.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    GList* items = secret_password_search_sync(credential_schema(), flags, nullptr, &error, nullptr);
    if (error != nullptr) {
      // A failed search gives the same empty answer as a search that found nothing.
      g_error_free(error);
      return found;
    }
    for (GList* item = items; item != nullptr; item = item->next) {
      if (!SECRET_IS_ITEM(item->data)) continue;
      auto* secret_item = SECRET_ITEM(item->data);
      GHashTable* attributes = secret_item_get_attributes(secret_item);
      if (attributes == nullptr) continue;
      const auto* target = static_cast<const gchar*>(g_hash_table_lookup(attributes, "target"));
      // Compared before the table is released, because target points into it.
      const bool wanted = target != nullptr && std::ranges::find(targets, std::string_view(target)) != targets.end();
      g_hash_table_unref(attributes);
      if (!wanted || secret_item_get_locked(secret_item)) continue;
      if (!secret_item_load_secret_sync(secret_item, nullptr, &error)) {
        // Clearing sets the pointer back to null, which GLib requires before the next load in this
        // loop can report through it.
        g_clear_error(&error);
        continue;
      }
      SecretValue* value = secret_item_get_secret(secret_item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      found.emplace_back(std::string_view(bytes, length));
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return found;
  }

  std::expected<void, FailureCode> write(std::string_view target, std::string_view secret) override {
    const std::string name(target);
    const std::string label = "Kestrova " + name;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    // The store replaces an item in the collection that has the same attributes, so writing a
    // target twice leaves the second secret there.
    const gboolean stored = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
                                                              label.c_str(), value, nullptr, &error, "target",
                                                              name.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return std::unexpected(failure_of(error));
    // A refusal that comes without an error has no code to pass on, so it is reported as 0.
    if (!stored) return std::unexpected(FailureCode{0});
    return {};
  }

  // A locked item is not removed by a plain clear, which then answers as if
  // nothing were stored. The search unlocks what it finds (the service asks
  // the user where it can); an item still locked after it stays, and the
  // removal fails.
  std::expected<void, FailureCode> remove(std::string_view target) override {
    const std::string name(target);
    GError* error = nullptr;
    // SECRET_SEARCH_ALL is needed because several collections can hold an item for the same
    // target; the first match alone would leave the others behind.
    GList* items = secret_password_search_sync(credential_schema(),
                                               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                               nullptr, &error, "target", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure_of(error));
    // Starts as success, so an empty list, meaning nothing is stored, removes without error. The
    // loop ends at the first failure, and items deleted before it stay deleted.
    std::expected<void, FailureCode> result;
    for (GList* found = items; found != nullptr && result; found = found->next) {
      if (!SECRET_IS_ITEM(found->data)) {
        result = std::unexpected(FailureCode{SECRET_ERROR_PROTOCOL});
        break;
      }
      auto* item = SECRET_ITEM(found->data);
      if (secret_item_get_locked(item)) {
        result = std::unexpected(kLocked);
      } else if (!secret_item_delete_sync(item, nullptr, &error)) {
        // An item that went in the meantime is removed.
        if (error != nullptr && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
          g_clear_error(&error);
          continue;
        }
        // failure_of frees the error but leaves the pointer set. The loop condition sees the
        // failed result and stops, so the pointer is not passed to another call.
        result = std::unexpected(error != nullptr ? failure_of(error) : FailureCode{SECRET_ERROR_PROTOCOL});
      }
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  // Searches without the unlock flag: attributes are readable on locked items, so these are listed
  // too and the user is not asked. An empty prefix matches each target, and a target held by two
  // items appears twice.
  std::expected<std::vector<std::string>, FailureCode> targets_with_prefix(std::string_view prefix) override {
    GError* error = nullptr;
    // Every item of the product's schema: the schema name is matched, no other attribute.
    GList* items = secret_password_search_sync(credential_schema(), SECRET_SEARCH_ALL, nullptr, &error, nullptr);
    if (error != nullptr) return std::unexpected(failure_of(error));
    std::vector<std::string> targets;
    for (GList* item = items; item != nullptr; item = item->next) {
      GHashTable* attributes = secret_retrievable_get_attributes(static_cast<SecretRetrievable*>(item->data));
      if (attributes == nullptr) continue;
      const auto* target = static_cast<const gchar*>(g_hash_table_lookup(attributes, "target"));
      if (target != nullptr && std::string_view(target).starts_with(prefix)) targets.emplace_back(target);
      g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    return targets;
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
  // A second write to the same target replaces the first secret, as a store in the service does.
  shared_->items.insert_or_assign(std::string(target), std::string(secret));
  return {};
}

std::expected<void, FailureCode> MemoryBackend::remove(std::string_view target) {
  if (shared_->failures.remove) return std::unexpected(*shared_->failures.remove);
  // Counts calls, including those for targets that are not stored, but not calls refused by
  // failures.remove above. Counting from 0 with failing_removal at 2, the first removal succeeds,
  // the second returns code 5 and leaves its item in place, and the third succeeds.
  if (++shared_->removals == shared_->failures.failing_removal) return std::unexpected(FailureCode{5});
  if (const auto found = shared_->items.find(target); found != shared_->items.end()) shared_->items.erase(found);
  return {};
}

std::expected<std::vector<std::string>, FailureCode> MemoryBackend::targets_with_prefix(std::string_view prefix) {
  if (shared_->failures.search) return std::unexpected(*shared_->failures.search);
  std::vector<std::string> targets;
  for (const auto& [target, secret] : shared_->items) {
    if (target.starts_with(prefix)) targets.push_back(target);
  }
  return targets;
}

}  // namespace kestrova::platform::credentials
