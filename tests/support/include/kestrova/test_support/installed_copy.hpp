#pragma once

// An installed copy of a package, laid out with the product's own writers as a commit leaves it:
// for the tests of what reads an installation (the record check, the registration, the inspection,
// the desktop's start-up check). Part of kestrova_install_test_support, which links the
// installation component; setup_fixture.hpp stays free of it.

#include <filesystem>

#include "kestrova/install/installation.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::test_support {

struct InstalledCopy {
  std::filesystem::path program;
  std::filesystem::path application;
  install::installation::Record record;
};

// Writes the package's files with "uninstall" and "setup-package.json" into `program`, claims the
// data root `application` for the package's instance, writes the install record (the manifest's
// files plus those two, a new install id) with install_record::write_install_record and, given a
// registry, both registry keys with registration::register_installation. Throws on a failure.
InstalledCopy install_with_writers(const SetupPackageSpec& spec, const std::filesystem::path& program,
                                   const std::filesystem::path& application,
                                   install::registry_access::Registry* registry = nullptr);

}  // namespace kestrova::test_support
