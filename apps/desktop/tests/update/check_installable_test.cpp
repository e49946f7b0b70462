// Whether the held candidate can be installed, on an installation laid out and registered with the
// installation component's own writers, with the volumes' free space injected.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrova/install/install_record.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/test_support/installed_copy.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "update/update_install.hpp"

namespace kestrova::desktop::update {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TemporaryFolder;
using test_support::write_file;

// Runs check_installable against an Updates state and looks at what it answers, the phase and
// error it leaves behind, and whether the candidate is still held. The fixture lays out an
// installation in a temporary folder, and prepare() signs and saves a 1.1.0 installer for the
// running 1.0.0; registry and free space reach the check through the environment. prepare() has to
// run before required() or anything that reads installed or updates. Too little room or an unfit
// installation blocks the update but keeps the candidate, while damaged installer bytes throw it
// away.
constexpr std::string_view kInstallableInstance = "fixture-a";

class CheckInstallable : public ::testing::Test {
 protected:
  // The callbacks capture this and read registry and free when they are called, so a test may
  // change free right up to the check. One mount point for all paths makes the needs of every
  // folder add up on a single volume.
  CheckInstallable() {
    environment.registry = [this]() -> install::registry_access::Registry& { return *registry; };
    environment.volumes.mount_point = [](const fs::path&) -> platform::SysResult<fs::path> { return fs::path("/"); };
    environment.volumes.free_bytes = [this](const fs::path&) -> core::TextResult<std::uint64_t> { return free; };
    environment.folders = {folder / "tmp", std::nullopt};
  }

  // Installs the program (registered, unless not), saves a candidate into its data root and
  // creates the update state that holds it.
  void prepare(bool registered = true) {
    installed = test_support::install_with_writers(test_support::setup_package_v1(std::string(kInstallableInstance)),
                                                   folder / "program", folder / "data",
                                                   registered ? registry.get() : nullptr);
    const fs::path program = folder / "installer";
    test_support::write_versioned_program(
        test_support::installer_description("Kestrova Acceptance", "1.1.0", kInstallableInstance,
                                            test_support::complete_budget_text()),
        program);
    // The bytes are read back from the written file so that the signature covers exactly what is
    // saved as the installer.
    const std::string bytes = read_file(program).value();
    // Instance and version repeat what was written into the installer's version block above.
    auto saved = update_candidate::save(
        installed.application,
        CandidateRelease{std::nullopt, std::string(kInstallableInstance), "1.1.0", key.sign(bytes), key.public_key(), false},
        bytes);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Created only after the save, because creation is what finds the candidate in the data root;
    // nothing here hands it over.
    updates = Updates::create(installed.application, std::string(kInstallableInstance),
                              ReleaseConfig{"https://h/p", key.public_key(), {}}, "1.0.0");
    ASSERT_TRUE(updates->candidate());
    ASSERT_EQ(updates->status().phase, kPhaseReady);
  }

  // What the candidate needs on the one volume: the program twice (its folder, and the data root
  // beside the installed files), the research data and the free market data of a market folder
  // without an index, and the margin.
  std::uint64_t required() const {
    std::uint64_t installed_bytes = 0;
    // The sizes come from the install record, so the sum follows the fixture package. The name key
    // is the map's key here and hides the signing key member.
    for (const auto& [key, entry] : installed.record.package.files) installed_bytes += entry.size_bytes;
    // With installed files of 500 bytes in total this is 7500 bytes plus the margin.
    return 1000 + 1000 + installed_bytes + 2000 + 3000 + install::budget::kVolumeMarginBytes;
  }

  // Declared first because the initializers of key and registry use its path; it is also destroyed
  // last, after everything that lives inside it.
  TemporaryFolder folder;
  test_support::MinisignKey key{folder / "key"};
  std::unique_ptr<install::registry_access::Registry> registry =
      install::registry_access::store_registry(folder / "registry");
  InstallEnvironment environment;
  // 1 TiB, so space is no obstacle unless a test lowers it.
  std::uint64_t free = 1ULL << 40;
  test_support::InstalledCopy installed;
  std::shared_ptr<Updates> updates;
};

TEST_F(CheckInstallable, WithoutACandidateOrAConfigurationNothingChanges) {
  // prepare() later saves a candidate into this same data root, so the state without one has to be
  // created before it.
  auto empty = Updates::create(folder / "data", std::string(kInstallableInstance), ReleaseConfig{"https://h/p", "k", {}}, "1.0.0");
  EXPECT_EQ(update_install::check_installable(*empty, environment).error(), kDownloadFirst);
  EXPECT_EQ(empty->status().phase, kPhaseIdle);

  prepare();
  auto unconfigured = Updates::create(installed.application, std::string(kInstallableInstance), std::nullopt, "1.0.0");
  // The candidate is handed over directly, so the answer concerns the missing configuration and
  // not a missing download.
  unconfigured->set_candidate(updates->candidate());
  EXPECT_EQ(update_install::check_installable(*unconfigured, environment).error(), kUpdateUnconfigured);
  EXPECT_EQ(unconfigured->status().phase, kPhaseUnconfigured);
  EXPECT_TRUE(unconfigured->candidate());
}

TEST_F(CheckInstallable, ARegisteredInstallationWithRoomTakesTheCandidate) {
  prepare();
  // Exactly the needed amount is enough; together with the next test, which takes one byte away,
  // this pins the boundary of the comparison.
  free = required();
  auto checked = update_install::check_installable(*updates, environment);
  EXPECT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(updates->status().phase, kPhaseReady);
  EXPECT_TRUE(updates->candidate());
}

TEST_F(CheckInstallable, OneByteTooFewIsBlockedWithTheShortageText) {
  prepare();
  free = required() - 1;
  auto checked = update_install::check_installable(*updates, environment);
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().starts_with("空间不足：")) << checked.error();
  EXPECT_EQ(updates->status().phase, kPhaseBlocked);
  EXPECT_EQ(updates->status().progress, 100);
  EXPECT_EQ(updates->status().error, checked.error());
  EXPECT_TRUE(updates->candidate()) << "a blocked candidate is kept";
}

TEST_F(CheckInstallable, AnUnregisteredProgramOrAReplacedMainProgramIsBlocked) {
  prepare(false);
  EXPECT_EQ(update_install::check_installable(*updates, environment).error(), kNotInstalledByInstaller);
  EXPECT_EQ(updates->status().phase, kPhaseBlocked);
  EXPECT_EQ(updates->status().error, std::string(kNotInstalledByInstaller));

  // Registering the same record turns the blocked state into a passing one: a block is not final,
  // and each call examines the installation again.
  ASSERT_TRUE(install::registration::register_installation(*registry, installed.record));
  EXPECT_TRUE(update_install::check_installable(*updates, environment).has_value());
  // The registration stays intact and only the main program's content changes, so the refusal must
  // come from comparing the program with its record.
  write_file(installed.program / installed.record.package.executable, "#!/bin/sh\necho replaced\n");
  auto checked = update_install::check_installable(*updates, environment);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(updates->status().phase, kPhaseBlocked);
  EXPECT_EQ(updates->status().error, checked.error());
  EXPECT_EQ(checked.error(), install::kMainProgramMismatch);
}

TEST_F(CheckInstallable, ACorruptedCandidateIsDiscardedAndTheFailureRecorded) {
  prepare();
  // Copied before the check, since afterwards there is no candidate left to ask for its directory.
  const fs::path directory = updates->candidate()->directory.path();
  std::string bytes = read_file(updates->candidate()->installer()).value();
  // Flipping one bit keeps the file's size, so only a check of the content can notice the damage.
  bytes[bytes.size() / 2] ^= 1;
  write_file(updates->candidate()->installer(), bytes);
  auto checked = update_install::check_installable(*updates, environment);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), kInstallerDamaged);
  EXPECT_EQ(updates->status().phase, kPhaseError);
  EXPECT_EQ(updates->status().error, std::string(kInstallerDamaged));
  EXPECT_EQ(updates->failures(), 1u);
  EXPECT_FALSE(updates->candidate());
  EXPECT_FALSE(fs::exists(installed.application / "config" / "update.json"));
  EXPECT_FALSE(fs::exists(directory));
  // With the candidate gone from memory and disk, a second call answers as if nothing had been
  // downloaded.
  EXPECT_EQ(update_install::check_installable(*updates, environment).error(), kDownloadFirst);
}

}  // namespace
}  // namespace kestrova::desktop::update
