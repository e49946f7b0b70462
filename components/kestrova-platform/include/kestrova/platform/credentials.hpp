#pragma once

// The system's credential service: secrets stored under a target name. On
// this platform it is the Secret Service (through libsecret), the items in the
// default collection under the schema "app.kestrova.desktop.Credential" with
// the one attribute "target"; never a plain-text file.
//
// A backend is not thread-safe: the credential store calls it from its one
// worker thread only.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/secret_text.hpp"

namespace kestrova::platform::credentials {

// The service's failure code (the error code of the call), shown to the user
// in unsigned decimal.
using FailureCode = std::uint32_t;

// The code of a search that the backend does not offer (the system's "not supported").
inline constexpr FailureCode kSearchUnsupported = 50;

// The code of an item the service keeps locked: its unlock was refused or
// could not be asked for. Apart from the service's own codes (which are small).
inline constexpr FailureCode kLocked = 0xFFFF0002;

class Backend {
 public:
  virtual ~Backend() = default;
  // The stored bytes of `target` exactly as written; none when no credential
  // of that target exists. A credential the service keeps locked fails with
  // kLocked: it is not an absent one.
  virtual std::expected<std::optional<base::SecretText>, FailureCode> read(std::string_view target) = 0;
  // The stored bytes of each of `targets` that can be read, in no particular
  // order; a target without a credential, or one that cannot be read, is
  // left out. Asks the service to unlock at most once.
  virtual std::vector<base::SecretText> read_each(const std::vector<std::string>& targets) {
    std::vector<base::SecretText> found;
    for (const std::string& target : targets) {
      auto stored = read(target);
      if (stored && *stored) found.push_back(std::move(**stored));
    }
    return found;
  }
  // Creates the credential of `target` or replaces its bytes.
  virtual std::expected<void, FailureCode> write(std::string_view target, std::string_view secret) = 0;
  // Removes the credential of `target`; a target without one succeeds. A
  // credential the service keeps locked (its unlock refused or impossible)
  // fails with kLocked, and stays stored.
  virtual std::expected<void, FailureCode> remove(std::string_view target) = 0;
  // The targets of every stored credential of this product whose target
  // begins with `prefix`, compared byte for byte (letter case counts), in the
  // service's order. A backend that cannot search fails with kSearchUnsupported.
  virtual std::expected<std::vector<std::string>, FailureCode> targets_with_prefix(std::string_view prefix) {
    (void)prefix;
    return std::unexpected(kSearchUnsupported);
  }
};

// The Secret Service of the user's session. Connects on first use.
std::unique_ptr<Backend> secret_service();

// A backend in memory, for tests that need a failure the real service cannot
// be made to give. Stored bytes are kept as written, so a test can plant bytes
// that are not UTF-8.
class MemoryBackend final : public Backend {
 public:
  struct Failures {
    std::optional<FailureCode> read{}, write{}, remove{}, search{};
    // Fails only the removal with this 1-based number (counted in `removals`).
    std::optional<std::size_t> failing_removal{};
  };
  struct Shared {
    std::map<std::string, std::string, std::less<>> items;
    Failures failures;
    std::size_t removals = 0;
  };
  explicit MemoryBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::expected<std::optional<base::SecretText>, FailureCode> read(std::string_view target) override;
  std::expected<void, FailureCode> write(std::string_view target, std::string_view secret) override;
  std::expected<void, FailureCode> remove(std::string_view target) override;
  std::expected<std::vector<std::string>, FailureCode> targets_with_prefix(std::string_view prefix) override;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrova::platform::credentials
