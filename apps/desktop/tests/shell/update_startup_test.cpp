// The start-up's release configuration and update state: the built-in configuration, a file beside
// the program that stops the start-up, and a candidate of an earlier run, as `update_status`
// answers them.

#include <gtest/gtest.h>

#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "shell/startup.hpp"
#include "shell_testing.hpp"
#include "update/update_candidate.hpp"
#include "update/update_commands.hpp"
#include "update/update_tasks.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

// Each test puts its files in place first, then calls make() and start(), and waits on
// `startup_wait` before it asks for `update_status`. The configuration file goes beside the
// program and the candidate into the data root, so both must exist before start() for the start-up
// to find them. The instance id, the signing key and the candidate's version link the helpers: the
// tests expect the same values back in the status.
class UpdateStartup : public ::testing::Test {
 protected:
  std::string instance() { return folder.variables["KESTROVA_INSTANCE_ID"]; }

  // A candidate of `version` saved in the data root, signed with `key`.
  void save_candidate(const test_support::MinisignKey& key, std::string version) {
    // A failed ASSERT in this helper returns from the helper only; the calling test goes on with
    // its next line.
    ASSERT_TRUE(core::storage_paths::read_application_identity(desktop.data(), instance()));
    const fs::path program = folder.root / "installer";
    test_support::write_versioned_program(
        test_support::installer_description("Kestrova Acceptance", version, instance(),
                                            test_support::complete_budget_text()),
        program);
    const std::string bytes = test_support::read_file(program).value();
    // The signature covers exactly the bytes read back from the built program, and the record
    // repeats the version and instance written into that program's description, so record and
    // installer agree.
    auto saved = update::update_candidate::save(
        desktop.data(),
        update::CandidateRelease{"修复", instance(), version, key.sign(bytes), key.public_key(), true}, bytes);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  void write_release_config(const test_support::MinisignKey& key) {
    // `{{target}}` is written to the file literally. Only the key is joined in at run time, so the
    // file names the same key that signs the candidate.
    test_support::write_file(folder.program / "desktop-release.json",
                             R"({"update_endpoint":"https://127.0.0.1:8443/desktop/update/{{target}}",)"
                             R"("update_public_key":")" + key.public_key() + "\"}");
  }

  // The start-up's state, without the automatic tasks changing it.
  HeadlessShell& make() {
    HeadlessShell& shell = desktop.make();
    // The tasks object is switched to manual and managed before the test calls start(); automatic
    // work could otherwise move the phase between the wait and the status query.
    auto tasks = std::make_shared<update::UpdateTasks>();
    tasks->automatic = false;
    shell.manage(tasks);
    return shell;
  }

  // Declared before `desktop`, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
};

TEST_F(UpdateStartup, WithoutAFileTheBuiltInConfigurationGivesAnIdleStatus) {
  HeadlessShell& shell = make();
  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
  auto answer = shell_answer(shell.invoke("update_status"));
  ASSERT_TRUE(answer.ok) << answer.value;
  const std::string host(update::release_config::service_host());
  // The whole object is compared, so an added or missing field fails the test, and the empty
  // fields must be present as null.
  EXPECT_EQ(answer.value, (nlohmann::json{{"phase", "idle"},
                                          {"progress", 0},
                                          {"error", nullptr},
                                          {"current", "0.3.3"},
                                          {"available", nullptr},
                                          {"notes", nullptr},
                                          {"checked_at", nullptr},
                                          {"preview", false},
                                          {"history_url", "https://" + host + "/admin/"}}));
  auto updates = shell.state<update::Updates>();
  ASSERT_TRUE(updates);
  ASSERT_TRUE(updates->config().has_value());
  EXPECT_EQ(updates->config()->update_public_key, update::release_config::built_in_public_key());
  EXPECT_EQ(updates->instance(), instance());
}

TEST_F(UpdateStartup, AConfigurationFileThatFailsItsChecksEndsTheStartUpInError) {
  test_support::write_file(folder.program / "desktop-release.json",
                           R"({"update_endpoint":"http://127.0.0.1/","update_public_key":"k"})");
  HeadlessShell& shell = make();
  // start() itself succeeds; the bad configuration shows only in the answer to `startup_wait`.
  ASSERT_TRUE(shell.start());
  auto answer = shell_answer(shell.invoke("startup_wait"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, std::string(kStartupFailed));
  EXPECT_EQ(shell_answer(shell.invoke("startup_status")).value, (nlohmann::json{{"phase", "error"}}));
  EXPECT_FALSE(shell.state<update::Updates>());
  // Even after a failed start-up, closing the main window must end the program with code 0 within
  // ten seconds.
  shell.close_window("main");
  EXPECT_EQ(shell.wait_exit(10s), 0);
}

TEST_F(UpdateStartup, ANewerCandidateOfAnEarlierRunIsReady) {
  test_support::TemporaryFolder keys;
  const test_support::MinisignKey key(keys / "key");
  write_release_config(key);
  // One patch above the running 0.3.3, so the candidate counts as newer.
  save_candidate(key, "0.3.4");
  HeadlessShell& shell = make();
  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
  auto answer = shell_answer(shell.invoke("update_status"));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value.at("phase"), "ready");
  EXPECT_EQ(answer.value.at("progress"), 100);
  EXPECT_EQ(answer.value.at("available"), "0.3.4");
  EXPECT_EQ(answer.value.at("notes"), "修复");
  EXPECT_EQ(answer.value.at("preview"), true);
  EXPECT_EQ(answer.value.at("current"), "0.3.3");
  // Scheme, host and port come from the configured endpoint, while its path gives way to /admin/.
  EXPECT_EQ(answer.value.at("history_url"), "https://127.0.0.1:8443/admin/");
}

TEST_F(UpdateStartup, ADamagedCandidateShowsItsTextAndTheStartUpGoesOn) {
  test_support::TemporaryFolder keys;
  const test_support::MinisignKey key(keys / "key");
  write_release_config(key);
  save_candidate(key, "0.3.4");
  for (const auto& entry : fs::directory_iterator(update::update_candidate::cache_root(desktop.data()))) {
    if (!entry.is_directory()) continue;
    const fs::path installer = entry.path() / "installer.exe";
    std::string bytes = test_support::read_file(installer).value();
    // Flips the lowest bit of one byte, index 1000 in a 3000-byte file. The length stays the same,
    // so only a check of the content can notice.
    bytes[bytes.size() / 3] ^= 1;
    test_support::write_file(installer, bytes);
  }
  HeadlessShell& shell = make();
  ASSERT_TRUE(shell.start());
  // Unlike a bad configuration file, a damaged candidate leaves the start-up successful and
  // appears only in the update status.
  ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
  auto answer = shell_answer(shell.invoke("update_status"));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value.at("phase"), "error");
  EXPECT_EQ(answer.value.at("progress"), 0);
  EXPECT_EQ(answer.value.at("error"), std::string(update::kInstallerDamaged));
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
