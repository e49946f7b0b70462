/*
 * Sets up a finished installation without running the setup program: the package is written
 * straight into the program folder, then the product's own code parses its manifest, reads the
 * data root's identity and writes the install record and, on request, the registration. A failing
 * step ends in an exception.
 */
#include "kestrova/test_support/installed_copy.hpp"

#include <stdexcept>
#include <type_traits>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/package.hpp"
#include "kestrova/install/registration.hpp"

namespace kestrova::test_support {

namespace fs = std::filesystem;

namespace {

template <class T>
T installed_or_throw(core::TextResult<T> result, std::string_view step) {
  if (!result) throw std::runtime_error(std::string(step) + ": " + result.error());
  // A void result has no value to move out, so nothing is returned for it.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

install::Entry installed_entry(std::string_view content) { return {base::sha256_hex(content), content.size()}; }

}  // namespace

InstalledCopy install_with_writers(const SetupPackageSpec& spec, const fs::path& program, const fs::path& application,
                                   install::registry_access::Registry* registry) {
  build_setup_package(program, spec);
  const std::string manifest = setup_manifest_text(spec);
  // The manifest lists neither the uninstaller nor itself, so the record's package gets their
  // entries here.
  install::Package package = installed_or_throw(install::parse_package(manifest), "manifest");
  package.files.emplace(std::string(install::kUninstallerFile), installed_entry(spec.uninstaller));
  package.files.emplace(std::string(install::kPackageManifestFile), installed_entry(manifest));
  const auto identity =
      installed_or_throw(core::storage_paths::read_application_identity(application, spec.instance), "data root");
  InstalledCopy copy{program, application,
                     {1, base::new_uuid_v4(), program.string(), application.string(), identity.storage_id, false,
                      std::move(package)}};
  installed_or_throw(install::install_record::write_install_record(program / install::kInstallRecordFile, copy.record),
                     "install record");
  // Without a registry the copy has its record on disk but no registration.
  if (registry) installed_or_throw(install::registration::register_installation(*registry, copy.record), "registry");
  return copy;
}

}  // namespace kestrova::test_support
