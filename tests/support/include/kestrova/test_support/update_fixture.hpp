#pragma once

// What the tests of the desktop's self-update share: programs carrying a version block (the tool
// kestrova-version-block and objcopy on a copy of a real ELF program), and minisign keys and
// signatures made by the real minisign program. Nothing here uses the product's own reader or
// verifier.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::test_support {

// Writes to `target` a copy of a small ELF program with the version block that `description`
// describes (see tests/support/version-block/main.cpp) in its ".kestrova.version" section.
// Throws when a step fails.
void write_versioned_program(const nlohmann::json& description, const std::filesystem::path& target);

// Writes to `target` a copy of the fixture installer (tests/support/fixture-installer, its debug
// information stripped) with the version block of `description` and, given a package folder (its
// "setup-package.json" at the top), that folder zipped as its payload, modes kept. Without a
// payload the copy only records how it was started.
void write_fixture_installer(const nlohmann::json& description, const std::filesystem::path& target,
                             const std::optional<std::filesystem::path>& package = std::nullopt);

// The version block itself, as the tool writes it.
std::string version_block(const nlohmann::json& description);

// The description of an installer that carries the five strings of an update's identity in one
// translation (language 0x0804, code page 0x04b0), with `budget` as its budget text.
nlohmann::json installer_description(std::string_view product, std::string_view version, std::string_view instance,
                                     std::string_view budget);

// A complete budget text.
std::string complete_budget_text(std::uint64_t program_bytes = 1000);

// A minisign key pair made with "minisign -G -W" in `folder`.
class MinisignKey {
 public:
  explicit MinisignKey(std::filesystem::path folder);

  // The public key file as standard base64, as the release configuration holds it.
  std::string public_key() const;
  // The signature file of `data`, as standard base64: prehashed, or with `legacy` the data itself.
  std::string sign(std::string_view data, bool legacy = false, std::string_view trusted_comment = "fixture") const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Runs `arguments` (the program first, found on PATH) with standard input from /dev/null; throws
// with the command line when it cannot start or ends with another code than 0.
void run_program(const std::vector<std::string>& arguments);

}  // namespace kestrova::test_support
