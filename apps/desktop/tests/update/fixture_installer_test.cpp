// The fixture installer, the installer front end of the update tests: a first install into the
// given folders, an update that waits for the process it replaces and finds the installation as
// an installer does, and a run killed during its commit after which the next run goes through.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrova/install/install_record.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"

namespace kestrova::desktop::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TemporaryFolder;

constexpr std::string_view kFixtureInstance = "fixture-installer";
// A durable step of the update's commit from 1.0.0 to 1.1.0 while it applies: the main program is
// replaced already, some other files not yet.
constexpr int kApplyingStep = 26;

class FixtureInstaller : public ::testing::Test {
 protected:
  // A copy of the installer with `spec`'s package as its payload.
  fs::path installer_of(const test_support::SetupPackageSpec& spec, const std::string& name) {
    const fs::path package = folder / ("package-" + name);
    test_support::build_setup_package(package, spec);
    const fs::path installer = folder / ("installer-" + name);
    test_support::write_fixture_installer(
        test_support::installer_description("Kestrova Acceptance", spec.version, kFixtureInstance,
                                            test_support::complete_budget_text()),
        installer, package);
    return installer;
  }

  // A fresh record for each run.
  platform::SpawnOptions options(const fs::path& installer, std::vector<std::string> args) {
    fs::remove(record_path());
    platform::SpawnOptions options;
    options.program = installer;
    options.args = std::move(args);
    options.environment.set("HOME", folder.path().string());
    options.environment.set("XDG_CONFIG_HOME", (folder / "config").string());
    options.environment.set("KESTROVA_FIXTURE_INSTALLER_RECORD", record_path().string());
    for (const auto& [name, value] : extra) options.environment.set(name, value);
    options.stdin_file = "/dev/null";
    options.stdout_file = folder / "installer.out";
    options.stderr_file = folder / "installer.err";
    return options;
  }

  int run(const fs::path& installer, std::vector<std::string> args) {
    auto spawned = platform::spawn_process(options(installer, std::move(args)));
    EXPECT_TRUE(spawned) << spawned.error().message();
    auto status = spawned->process.wait();
    return status && status->code ? *status->code : -1;
  }

  fs::path record_path() const { return folder / "record.json"; }
  nlohmann::json record() const {
    return nlohmann::json::parse(test_support::read_file(record_path()).value_or("null"), nullptr, false);
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> names;
    const nlohmann::json recorded = record();
    for (const auto& step : recorded.at("steps")) names.push_back(step.at("step").get<std::string>() + "=" + step.at("exit").dump());
    return names;
  }
  std::map<std::string, std::string> program_tree() const {
    auto tree = test_support::file_tree(program);
    tree.erase(".kestrova-install.json");
    return tree;
  }
  void first_install() {
    ASSERT_EQ(run(installer_of(v1, "v1"), {"--program", program.string(), "--application", application.string(),
                                          "--market", (folder / "market").string()}),
              0)
        << test_support::read_file(folder / "installer.err").value_or("");
    ASSERT_EQ(program_tree(), test_support::setup_program_tree(v1));
    // The installed program runs.
    EXPECT_EQ(fs::status(program / v1.executable).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }

  TemporaryFolder folder;
  fs::path program = folder / "program";
  fs::path application = folder / "data";
  test_support::SetupPackageSpec v1 = test_support::setup_package_v1(std::string(kFixtureInstance));
  test_support::SetupPackageSpec v2 = test_support::setup_package_v2(std::string(kFixtureInstance));
  std::map<std::string, std::string> extra;
};

TEST_F(FixtureInstaller, InstallsThenUpdatesWhatTheRegistryNamesOnceTheOldProcessHasEnded) {
  first_install();
  EXPECT_EQ(steps(), (std::vector<std::string>{"inspect=0", "prepare=0", "commit=0"}));
  auto registry = install::registry_access::store_registry(folder / "config" / "kestrova");
  EXPECT_EQ(install::registration::read_registration(*registry, kFixtureInstance).value(), program);

  // The update waits for the process it names.
  platform::SpawnOptions sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"60"};
  auto old = platform::spawn_process(sleeper);
  ASSERT_TRUE(old);
  auto update = platform::spawn_process(
      options(installer_of(v2, "v2"), {"/UPDATE", "/WAITPID=" + std::to_string(old->process.pid())}));
  ASSERT_TRUE(update);
  for (int i = 0; i < 3000 && !record().is_object(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(record().at("steps").empty()) << "nothing runs while the old process lives";
  EXPECT_FALSE(update->process.try_wait().value());
  ASSERT_TRUE(old->process.kill());
  (void)old->process.wait();
  auto status = update->process.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << test_support::read_file(folder / "installer.err").value_or("");
  EXPECT_EQ(steps(), (std::vector<std::string>{"inspect=0", "prepare=0", "commit=0"}));
  EXPECT_EQ(record().at("steps").at(0).at("keys").at("mode"), "upgrade");
  EXPECT_EQ(program_tree(), test_support::setup_program_tree(v2));
  EXPECT_EQ(install::install_record::read_install_record(program, kFixtureInstance)->package.version, "1.1.0");
  EXPECT_EQ(record().at("started"), nullptr) << "no /R, nothing started";
}

// The commit's setup run is killed while it applies the new version (the setup program's build
// with its durable steps counted ends itself there), and then the installer too. The next run knows
// nothing of it: it inspects and prepares as always, and the setup program rolls the half-applied
// job back first.
TEST_F(FixtureInstaller, KilledWhileItsCommitAppliesTheNextRunRollsBackAndUpdates) {
  first_install();
  const fs::path held = folder / "held";
  const fs::path wrapper = folder / "setup-wrapper";
  test_support::write_file(wrapper, "#!/bin/sh\ncase \"$*\" in *\" commit \"*|*\" commit\") if [ ! -e \"" +
                                        held.string() + "\" ]; then KESTROVA_SETUP_KILL_AT=" +
                                        std::to_string(kApplyingStep) + " \"" + KESTROVA_SETUP_KILL_PROGRAM +
                                        "\" \"$@\"; touch \"" + held.string() +
                                        "\"; exec sleep 60; fi;; esac\nexec \"" + KESTROVA_SETUP_PROGRAM + "\" \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  extra["KESTROVA_FIXTURE_SETUP"] = wrapper.string();
  const fs::path installer = installer_of(v2, "v2");
  auto update = platform::spawn_process(options(installer, {"/UPDATE", "/WAITPID=999999999"}));
  ASSERT_TRUE(update);
  bool killed = false;
  for (int i = 0; i < 6000 && !killed; ++i) {
    killed = fs::exists(held);
    if (!killed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(killed);
  ASSERT_TRUE(update->process.kill());
  EXPECT_EQ(update->process.wait()->signal, SIGKILL);
  EXPECT_EQ(steps().back(), "commit=null");
  const auto pointer = nlohmann::json::parse(test_support::read_file(application / "config" / "setup.json").value_or("null"));
  ASSERT_TRUE(pointer.is_string());
  const auto job = nlohmann::json::parse(
      test_support::read_file(fs::path(pointer.get<std::string>()) / "transaction.json").value_or("null"));
  ASSERT_EQ(job.value("phase", ""), "applying");
  // The new main program beside the old record: what an inspection used to refuse.
  EXPECT_EQ(test_support::read_file(program / v2.executable), v2.files.at(v2.executable));
  EXPECT_EQ(install::install_record::read_install_record(program, kFixtureInstance)->package.version, v1.version);
  // A desktop refuses to start on the data root now.
  EXPECT_EQ(install::install_record::acquire_runtime_lock(application, install::LockMode::shared).error(),
            install::kSetupUnfinished);

  ASSERT_EQ(run(installer, {"/UPDATE", "/WAITPID=999999999"}), 0)
      << test_support::read_file(folder / "installer.err").value_or("");
  EXPECT_EQ(steps(), (std::vector<std::string>{"inspect=0", "prepare=0", "commit=0"}));
  // The inspection met the old installation, rolled back.
  EXPECT_EQ(record().at("steps").at(0).at("keys").at("previous"), v1.version);
  EXPECT_EQ(record().at("steps").at(0).at("keys").at("mode"), "upgrade");
  EXPECT_FALSE(fs::exists(application / "config" / "setup.json"));
  EXPECT_EQ(program_tree(), test_support::setup_program_tree(v2));
  EXPECT_TRUE(install::install_record::acquire_runtime_lock(application, install::LockMode::shared));
}

}  // namespace
}  // namespace kestrova::desktop::update
