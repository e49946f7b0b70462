// The apply step of a commit in-process, where the tests must change the program folder between
// the commit's own checks: an obsolete file that the user changed after the backup stays.

#include "kestrova/install/install_transaction.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/hash.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/test_support/installed_copy.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::install::install_transaction {
namespace {

namespace fs = std::filesystem;
using test_support::file_tree;
using test_support::TemporaryFolder;
using test_support::write_file;

TEST(InstallApply, ObsoleteFilesGoUnlessChangedAndTheNewRecordIsWrittenAndRegistered) {
  TemporaryFolder folder;
  auto registry = registry_access::store_registry(folder / "registry");
  const auto v1 = test_support::setup_package_v1("fixture-apply");
  const auto v2 = test_support::setup_package_v2("fixture-apply");
  // The registry is passed along here, so the program folder is already registered before the
  // apply step runs.
  const auto installed = test_support::install_with_writers(v1, folder / "program", folder / "data", registry.get());
  test_support::build_setup_package(folder / "stage", v2);

  Transaction transaction;
  transaction.locations = {installed.program.string(), installed.application.string(), (folder / "market").string()};
  transaction.previous = installed.record;
  // Copied from the installed record, so that the ids and folders stay and the package alone is
  // new.
  installation::Record next = installed.record;
  next.package = *parse_package(test_support::setup_manifest_text(v2));
  for (const auto& [name, content] : {std::pair{"uninstall", v2.uninstaller},
                                      std::pair{"setup-package.json", test_support::setup_manifest_text(v2)}}) {
    // The manifest does not list the uninstaller or itself, yet both lie in the program folder.
    // Their digests and sizes are added here so that the new record covers them.
    next.package.files[name] = {base::sha256_hex(content), content.size()};
  }
  // Written after the installation, so the content no longer matches the digest in
  // transaction.previous. That difference is what keeps the file.
  write_file(folder / "program" / "obsolete.txt", "changed by the user\n");

  ASSERT_TRUE(apply_install(transaction, folder / "stage", next, *registry));
  // The whole tree is compared, so an unchanged file of the old version that stayed behind would
  // fail the test as well as a missing new one.
  auto expected = test_support::setup_program_tree(v2);
  expected["obsolete.txt"] = "changed by the user\n";
  auto tree = file_tree(folder / "program");
  // The record is not part of the expected tree: its presence is checked first, then it is taken
  // out so that the rest can be compared exactly.
  ASSERT_TRUE(tree.contains(".kestrova-install.json"));
  tree.erase(".kestrova-install.json");
  EXPECT_EQ(tree, expected);
  EXPECT_EQ(registration::read_registration(*registry, "fixture-apply"),
            TextResult<std::optional<fs::path>>(folder / "program"));
}

}  // namespace
}  // namespace kestrova::install::install_transaction
