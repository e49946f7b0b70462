/*
 * Settles which instance the process is and opens the storage that belongs to it. The instance
 * variable is asked before the installation record, which check_install_record reads and verifies.
 * The two users of that check treat a refusal differently: apply_instance_identity keeps the plain
 * identifier, while resolve_data_root passes the refusal text on. notification_launch_args looks
 * at the command line alone. A data root is returned only together with the runtime lock taken on
 * it.
 */
#include "shell/instance.hpp"

#include <system_error>

#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/paths.hpp"

namespace kestrova::desktop::shell {

namespace fs = std::filesystem;

namespace {

// An empty text passes, so the caller has to check the length itself.
bool instance_is_hex_digits(std::string_view text) {
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool instance_entry_exists(const fs::path& path) {
  std::error_code error;
  // The status is that of the entry itself, not of a link's target, so a dangling link still
  // counts as existing.
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

std::string apply_instance_identity(const DesktopHost& host, std::string identifier) {
  std::optional<std::string> instance = host.text_variable(kInstanceVariable);
  if (!instance) {
    auto record = check_install_record(host);
    // A refused record and an absent one have the same effect here: the refusal text is dropped
    // and the identifier stays as it was.
    if (!record || !*record) return identifier;
    instance = (*record)->package.instance;
  }
  if (*instance == kProductInstance) return identifier;
  return identifier + "." + *instance;
}

std::string notification_launch_args(const std::vector<std::string>& arguments, std::string identifier) {
  bool toast = false;
  for (const std::string& argument : arguments) {
    if (argument == "--notification-com" || argument == "--notification-activation") toast = true;
  }
  if (!toast) return identifier;
  // Stopping one short keeps i + 1 in range, so the option as the last argument, without a value,
  // is ignored. The first occurrence that has a value decides; later ones are not looked at.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] != "--notification-instance") continue;
    const std::string& candidate = arguments[i + 1];
    const std::string fixture = identifier + ".fixture-";
    // The candidate must be the prefix plus exactly 16 hex digits. For the identifier "app",
    // "app.fixture-0123456789abcdef" passes, while 15 digits or another identifier in front do
    // not. The size and prefix tests come first, so substr starts within the text.
    const bool fixture_of_this = candidate.size() == fixture.size() + 16 && candidate.starts_with(fixture) &&
                                 instance_is_hex_digits(std::string_view(candidate).substr(fixture.size()));
    if (candidate == identifier || fixture_of_this) return candidate;
    return identifier;
  }
  return identifier;
}

TextResult<std::optional<install::installation::Record>> check_install_record(const DesktopHost& host) {
  auto program = host.executable();
  if (!program) return std::unexpected(program.error());
  if (program->parent_path().empty()) return std::unexpected(std::string(kProgramFolderInvalid));
  // The program folder at its real path, as the setup program recorded it.
  const fs::path folder = platform::real_path(program->parent_path()).value_or(program->parent_path());
  // Looked for before the record, so a program folder with the marker is refused even when the
  // record is already gone.
  if (instance_entry_exists(folder / install::kUninstallMarkerFile)) {
    return std::unexpected(std::string(kUninstallUnfinished));
  }
  // Only a missing entry means a copy that was not installed, reported as success with an empty
  // optional. A record that is there but cannot be read or parsed is an error below.
  if (!instance_entry_exists(folder / install::kInstallRecordFile)) return std::optional<install::installation::Record>();
  auto bytes = core::project_files::read_source_file(folder, install::kInstallRecordFile);
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = install::parse_install_record(*bytes);
  if (!parsed) return std::unexpected(std::string(kInstallRecordDamaged));
  auto record = install::install_record::read_install_record(folder, parsed->package.instance);
  if (!record) return std::unexpected(record.error());
  // Compares the bare file name exactly, so a renamed program beside a valid record is refused.
  if (program->filename().string() != record->package.executable) {
    return std::unexpected(std::string(kProgramRecordMismatch));
  }
  return std::optional<install::installation::Record>(std::move(*record));
}

TextResult<DesktopStorage> resolve_data_root(const DesktopHost& host) {
  // Taken as raw bytes, since a path need not be UTF-8. The instance id does need to be: an
  // invalid one counts as absent, which together with a data directory leads to the isolation
  // refusal.
  const std::optional<std::string> data_dir = host.variable ? host.variable(kDataDirVariable) : std::nullopt;
  const std::optional<std::string> instance_id = host.text_variable(kInstanceVariable);
  fs::path root;
  std::string instance;
  // The two variables work only as a pair. With neither, the record or else the product folder
  // decides; one alone is refused, and so is a pair that names the product's instance.
  if (!data_dir && !instance_id) {
    auto record = check_install_record(host);
    if (!record) return std::unexpected(record.error());
    if (*record) {
      root = (*record)->application;
      instance = (*record)->package.instance;
    } else {
      auto local = host.local_data();
      if (!local) return std::unexpected(local.error());
      root = core::storage_paths::product_dir(*local);
      instance = std::string(kProductInstance);
    }
  } else if (!data_dir || !instance_id || *instance_id == kProductInstance) {
    return std::unexpected(std::string(kIsolationRefused));
  } else {
    root = fs::path(*data_dir);
    instance = *instance_id;
  }
  // The data root is taken at its real path, once: a home folder, a local data folder or a
  // data directory reached through a link leads to the folder it names, and what the desktop
  // stores below it is checked for links only inside the data root.
  auto real = platform::real_path(root);
  if (!real) return std::unexpected(core::describe_error(real.error()));
  root = std::move(*real);
  // Comes before the permissions are changed and the lock is taken, so neither happens to a root
  // whose identity is refused.
  if (auto identity = core::storage_paths::read_application_identity(root, instance); !identity) {
    return std::unexpected(identity.error());
  }
  // A data root an earlier version made readable for others is closed at every start.
  core::storage_paths::restrict_application_root(root);
  // The result has two layers: an error brings its own text, while a success without a lock in it
  // is refused with kNoRuntimeReference.
  auto reference = install::install_record::acquire_runtime_lock(root, install::LockMode::shared);
  if (!reference) return std::unexpected(reference.error());
  if (!*reference) return std::unexpected(std::string(kNoRuntimeReference));
  return DesktopStorage{std::move(root), std::move(instance), std::move(**reference)};
}

}  // namespace kestrova::desktop::shell
