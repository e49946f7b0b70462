#pragma once

// The credential texts of one runtime: every credential its profile stores
// (read when the runtime opens), each one a save writes, and each one a model
// connection uses for an outside provider, kept so that any text leaving the
// runtime, and what the user types, can be redacted. Keyed by the credential
// text itself and never pruned while the runtime lives: a key that was once
// sent may come back in any later error text, so a deleted model's key stays
// here until the runtime closes. The list is not kept anywhere else: once
// the purge has removed a deleted model's credential from the keyring, the
// next runtime opened for the profile (after a restart, say) no
// longer knows that key. Which parts of a credential text are searched for
// is models::redact_secrets's rule (model_credentials::secret_values).

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kestrova::runtime {

class KnownSecrets {
 public:
  KnownSecrets() = default;
  ~KnownSecrets();
  KnownSecrets(const KnownSecrets&) = delete;
  KnownSecrets& operator=(const KnownSecrets&) = delete;

  void insert(std::string_view credential_text);
  // Calls `visit` for each text in ascending byte order, under the lock.
  void for_each(const std::function<void(std::string_view)>& visit) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> texts_;
};

}  // namespace kestrova::runtime
