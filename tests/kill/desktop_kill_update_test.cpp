// The desktop killed with SIGKILL at any moment of its own update jobs and
// started again on the same data root, which must finish the same job and
// leave only what its records name (desktop_kill_cases.hpp): the download of
// a published desktop release and its candidate.

#include "desktop_kill_cases.hpp"

#include "kestrova/install/package.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "update/update_candidate.hpp"
#include "update/update_install.hpp"
#include "update/update_operations.hpp"

namespace kestrova::kill_desktop {
namespace {

using test_support::UpdateAnswer;

// Kills of the update case, spread over its workers.
constexpr int kUpdateKills = 600;
// A version above the build's own (KESTROVA_PACKAGE_VERSION).
constexpr std::string_view kPublishedVersion = "9.0.0";

class DesktopUpdateKills : public DesktopKills {
 protected:
  void TearDown() override {
    // Nothing published stays for the cases that run after this one on the same services.
    for (const char* channel : {"", "preview"}) services().releases().set_update(channel, UpdateAnswer::no_update());
    DesktopKills::TearDown();
  }

  // A program folder of the test's own: the build's desktop folder by links,
  // with a release configuration that names the test's key.
  fs::path mirror_program_folder(const std::string& public_key) {
    const fs::path build = KESTROVA_DESKTOP_BUILD_DIR;
    const fs::path folder = scratch_ / "program";
    fs::create_directories(folder);
    for (const char* entry : {"kestrova-desktop", "kestrova-tool-host", "kestrova-job-keeper", "runtime",
                              "web-extensions", "research-release"}) {
      fs::create_symlink(build / entry, folder / entry);
    }
    test_support::write_file(
        folder / std::string(desktop::update::kReleaseConfigFile),
        json{{"update_endpoint", "https://" + std::string(desktop::update::release_config::service_host()) +
                                     "/desktop/update/{{target}}/{{arch}}/{{current_version}}"},
             {"update_public_key", public_key},
             {"ca_file", services().releases().ca_file().string()}}
            .dump());
    return folder;
  }

  // Until the candidate is held: the desktop's own update task checks at the
  // start and downloads what it finds; while it is not at it, the user checks
  // and downloads. A held candidate of a desktop the installer did not install
  // shows "blocked" after a manual check.
  JobResult update_job(HostProcess& host, Worker&) {
    KILL_STEP(ready, started(host));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string last_error;
    for (;;) {
      KILL_STEP(status, host.call("update_status"));
      const json value = status->value("value", json::object());
      const std::string phase = value.value("phase", "");
      const json error = value.value("error", json());
      if (phase == "ready" ||
          (phase == "blocked" && error == std::string(desktop::update::kNotInstalledByInstaller))) {
        if (value.value("available", json()) != std::string(kPublishedVersion)) {
          return JobResult::failed("the candidate's version: " + status->dump());
        }
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return JobResult::failed("the update status stayed " + status->dump());
      if (phase == "idle" || phase == "available" || phase == "error") {
        // An error that the next download does not clear is the desktop's fault.
        if (phase == "error") {
          if (error.dump() == last_error) return JobResult::failed("the update failed twice: " + status->dump());
          last_error = error.dump();
        }
        auto checked = host.call("update_check", {{"manual", true}});
        if (!checked) return JobResult::ended();
        auto downloaded = host.call("update_download");
        if (!downloaded) return JobResult::ended();
        const bool busy = downloaded->value("value", json()) == std::string(desktop::update::kOperationBusy);
        if (!downloaded->value("ok", false) && !busy) {
          return JobResult::failed("update_download: " + downloaded->dump());
        }
        continue;
      }
      if (phase != "checking" && phase != "downloading" && phase != "verifying") {
        return JobResult::failed("the update status: " + status->dump());
      }
      std::this_thread::sleep_for(20ms);
    }
    auto code = host.exit();
    if (!code) return JobResult::ended();
    return JobResult::finished();
  }

  // The pointer names the one candidate folder, which holds exactly the
  // verified installer and its record.
  void expect_one_candidate(const Worker& worker, const std::string& installer) {
    namespace update = desktop::update;
    const fs::path data = worker.folder.data();
    const json pointer = json::parse(read_text(data / "config" / std::string(update::kPointerFile)), nullptr, false);
    ASSERT_TRUE(pointer.is_string()) << read_text(data / "config" / std::string(update::kPointerFile));
    const fs::path root = update::update_candidate::cache_root(data);
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.is_directory()) folders.insert(entry.path().filename().string());
    }
    ASSERT_EQ(folders.size(), 1u) << testing::PrintToString(entries_below(root));
    const fs::path folder = root / *folders.begin();
    EXPECT_EQ(entries_below(folder),
              (std::set<std::string>{std::string(update::kInstallerFile), std::string(update::kCandidateFile)}));
    EXPECT_TRUE(read_text(folder / std::string(update::kInstallerFile)) == installer);
    auto saved = update::update_candidate::parse_saved(read_text(folder / std::string(update::kCandidateFile)));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->identity, pointer.get<std::string>());
    EXPECT_EQ(saved->version, kPublishedVersion);
    EXPECT_EQ(saved->file.size_bytes, installer.size());
    auto record = core::storage_paths::read_cache_record(folder);
    ASSERT_TRUE(record) << record.error();
    // Nothing of a download is left in the temporary folder either.
    EXPECT_TRUE(entries_below(worker.folder.root / "tmp").empty()) << testing::PrintToString(entries_below(worker.folder.root / "tmp"));
  }
};

TEST_F(DesktopUpdateKills, TheDesktopsUpdateDownloadAndItsCandidate) {
  const test_support::MinisignKey key(scratch_ / "key");
  const fs::path program = mirror_program_folder(key.public_key());
  // One installation for every worker: the installer names its instance.
  const std::string instance = std::string(install::kAcceptanceInstancePrefix) + "kill-" + std::to_string(::getpid());
  const fs::path made = scratch_ / "installer";
  test_support::write_versioned_program(
      test_support::installer_description(install::kAcceptanceProductName, kPublishedVersion, instance,
                                          test_support::complete_budget_text()),
      made);
  const std::string installer = read_text(made);
  services().releases().publish_update(std::string(kPublishedVersion), installer, key.sign(installer), "新版本");

  Case which;
  which.name = "update download";
  which.kills = kUpdateKills;
  which.prepare = [&](Worker& worker) {
    worker.program_folder = program;
    worker.folder.instance = instance;
    worker.environment["KESTROVA_INSTANCE_ID"] = instance;
  };
  which.job = [this](HostProcess& host, Worker& worker) { return update_job(host, worker); };
  which.check = [&](Worker& worker) { expect_one_candidate(worker, installer); };
  run_case(which);
}

}  // namespace
}  // namespace kestrova::kill_desktop
