#include <cstdio>
#include <string>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/test_support/installed_copy.hpp"
#include "shell/instance.hpp"
#include "window/single_instance.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

struct RefusalCase {
  const char* name;
  std::map<std::string, std::string> variables;
  const char* program_file;  // written beside the program
  std::string expected;
};

TEST(DataRoot, RefusalsGiveTheirTexts) {
  const std::string long_id(129, 'a');
  const std::vector<RefusalCase> cases = {
      {"data dir alone", {{"KESTROVA_DATA_DIR", "@/d"}}, nullptr, std::string(kIsolationRefused)},
      {"instance alone", {{"KESTROVA_INSTANCE_ID", "a1"}}, nullptr, std::string(kIsolationRefused)},
      {"product instance", {{"KESTROVA_DATA_DIR", "@/d"}, {"KESTROVA_INSTANCE_ID", "kestrova"}}, nullptr,
       std::string(kIsolationRefused)},
      {"underscore", {{"KESTROVA_DATA_DIR", "@/d"}, {"KESTROVA_INSTANCE_ID", "a_b"}}, nullptr,
       std::string(core::storage_paths::kInvalidInstanceMessage)},
      {"129 characters", {{"KESTROVA_DATA_DIR", "@/d"}, {"KESTROVA_INSTANCE_ID", long_id}}, nullptr,
       std::string(core::storage_paths::kInvalidInstanceMessage)},
      {"uninstall marker", {}, ".kestrova-uninstall.json", std::string(kUninstallUnfinished)},
      {"damaged installation record", {}, ".kestrova-install.json", std::string(kInstallRecordDamaged)},
  };
  for (const auto& c : cases) {
    HostFolder folder;
    for (auto [key, value] : c.variables) {
      if (value.starts_with("@")) value = (folder.root / value.substr(2)).string();
      folder.variables[key] = value;
    }
    if (c.program_file) shell_write(folder.program / c.program_file, "{}");
    auto resolved = resolve_data_root(folder.host());
    ASSERT_FALSE(resolved) << c.name;
    EXPECT_EQ(resolved.error(), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(folder.root / "d" / "config" / "runtime.lock")) << c.name;
  }
}

TEST(DataRoot, WithoutVariablesTheProductRootUnderTheLocalDataFolder) {
  HostFolder folder;
  auto resolved = resolve_data_root(folder.host());
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->root, folder.root / "share" / "Kestrova");
  EXPECT_EQ(resolved->instance, "kestrova");
  EXPECT_TRUE(fs::is_regular_file(resolved->root / "config" / "storage.json"));
  EXPECT_TRUE(fs::is_regular_file(resolved->root / "config" / "runtime.lock"));
  EXPECT_EQ(apply_instance_identity(folder.host(), "app.kestrova.desktop"), "app.kestrova.desktop");
}

TEST(DataRoot, LocalDataFolderFollowsTheVariables) {
  HostFolder folder;
  folder.variables.erase("XDG_DATA_HOME");
  folder.variables["HOME"] = (folder.root / "home").string();
  EXPECT_EQ(*folder.host().local_data(), folder.root / "home" / ".local" / "share");
  folder.variables.erase("HOME");
  EXPECT_EQ(folder.host().local_data().error(), kLocalDataUnavailable);
}

TEST(DataRoot, AnIsolatedPairGivesItsRootAndIdentifier) {
  HostFolder folder;
  folder.variables["KESTROVA_DATA_DIR"] = (folder.root / "isolated").string();
  folder.variables["KESTROVA_INSTANCE_ID"] = "qa-1.x";
  auto resolved = resolve_data_root(folder.host());
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->root, folder.root / "isolated");
  EXPECT_EQ(resolved->instance, "qa-1.x");
  EXPECT_EQ(apply_instance_identity(folder.host(), "app.kestrova.desktop"), "app.kestrova.desktop.qa-1.x");
  EXPECT_FALSE(fs::exists(folder.root / "share" / "Kestrova"));
}

// A data root below a link (a home folder on another disk, a local data folder kept by a link, a
// data directory named through one) is taken at its real path, and the desktop's files go there;
// a link inside the data root is still refused.
TEST(DataRoot, ARootBelowALinkIsTakenAtItsRealPathAndALinkInsideItIsRefused) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;  // "@" is the test folder
    const char* real_root;                          // below the test folder
  };
  const std::vector<Case> cases = {
      {"data directory", {{"KESTROVA_DATA_DIR", "@/link/data"}, {"KESTROVA_INSTANCE_ID", "qa-1"}}, "real/data"},
      {"local data folder", {{"XDG_DATA_HOME", "@/link"}}, "real/Kestrova"},
      {"home folder", {{"XDG_DATA_HOME", ""}, {"HOME", "@/link"}}, "real/.local/share/Kestrova"},
  };
  for (const auto& c : cases) {
    HostFolder folder;
    fs::create_directories(folder.root / "real");
    fs::create_directory_symlink(folder.root / "real", folder.root / "link");
    for (auto [key, value] : c.variables) {
      if (value.empty()) {
        folder.variables.erase(key);
        continue;
      }
      if (value.starts_with("@")) value = (folder.root / value.substr(2)).string();
      folder.variables[key] = value;
    }
    const fs::path real = folder.root / c.real_root;
    auto resolved = resolve_data_root(folder.host());
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error();
    EXPECT_EQ(resolved->root, real) << c.name;
    EXPECT_TRUE(fs::is_regular_file(real / "config" / "storage.json")) << c.name;
    EXPECT_TRUE(fs::is_regular_file(real / "config" / "runtime.lock")) << c.name;
    resolved->runtime_reference.reset();

    // A link in place of the data root's own folder is refused, and nothing goes where it leads.
    fs::create_directories(folder.root / "elsewhere");
    fs::rename(real / "config", real / "config-moved");
    fs::create_directory_symlink(folder.root / "elsewhere", real / "config");
    auto linked = resolve_data_root(folder.host());
    ASSERT_FALSE(linked) << c.name;
    EXPECT_EQ(linked.error(), core::kLinkRefusedMessage) << c.name;
    EXPECT_TRUE(fs::is_empty(folder.root / "elsewhere")) << c.name;
  }
}

// A data root an earlier version made with the mask 022 is closed at the start: the root and the
// folders of its layout, not what lies deeper (nobody else reaches it now), nor what a link there
// leads to.
TEST(DataRoot, ARootLeftOpenByAnEarlierVersionIsClosedWithoutFollowingItsLinks) {
  HostFolder folder;
  const fs::path root = folder.root / "isolated";
  folder.variables["KESTROVA_DATA_DIR"] = root.string();
  folder.variables["KESTROVA_INSTANCE_ID"] = "qa-1";
  ASSERT_TRUE(resolve_data_root(folder.host()));
  for (const char* made : {"config", "logs/research", "accounts/a1", "cache/accounts"}) fs::create_directories(root / made);
  fs::create_directories(folder.root / "market");
  fs::create_directory_symlink(folder.root / "market", root / "market-data");
  const auto open_to_others = fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& path : {root, root / "config", root / "logs", root / "logs" / "research", root / "accounts",
                               root / "accounts" / "a1", root / "cache", folder.root / "market"}) {
    fs::permissions(path, open_to_others, fs::perm_options::add);
  }
  ASSERT_TRUE(resolve_data_root(folder.host()));
  const auto others = [](const fs::path& path) {
    return (fs::symlink_status(path).permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none;
  };
  for (const fs::path& path : {root, root / "config", root / "logs", root / "accounts", root / "cache"}) {
    EXPECT_FALSE(others(path)) << path;
  }
  EXPECT_TRUE(others(root / "logs" / "research")) << "deeper folders are not walked";
  EXPECT_TRUE(others(root / "accounts" / "a1"));
  EXPECT_TRUE(others(folder.root / "market")) << "a link's target outside the root is not touched";
}

// The instance text enters the identifier as it stands; what the window shell
// keys by the identifier never sees its raw text.
TEST(DataRoot, AnUncheckedInstanceReachesTheGuardOnlyAsADigest) {
  HostFolder folder;
  folder.variables["KESTROVA_INSTANCE_ID"] = "../x y\n";
  const std::string identifier = apply_instance_identity(folder.host(), "app.kestrova.desktop");
  EXPECT_EQ(identifier, "app.kestrova.desktop.../x y\n");
  const std::string name = window::SingleInstanceGuard::socket_name(identifier);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-0123456789"), std::string::npos) << name;
  EXPECT_FALSE(resolve_data_root(folder.host())) << "the data root still refuses it";
}

// An installed copy, as the setup program's writers leave it beside the
// program: the record names the data root and the instance.
TEST(DataRoot, AnInstalledCopyRunsOnTheDataRootOfItsRecord) {
  HostFolder folder;
  const auto copy = test_support::install_with_writers(test_support::setup_package_v1("fixture-installed"),
                                                       folder.program, folder.root / "installed-data");
  auto resolved = resolve_data_root(folder.host());
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->root, copy.application);
  EXPECT_EQ(resolved->instance, "fixture-installed");
  EXPECT_EQ(apply_instance_identity(folder.host(), "app.kestrova.desktop"), "app.kestrova.desktop.fixture-installed");
  EXPECT_FALSE(fs::exists(folder.root / "share" / "Kestrova"));
  resolved->runtime_reference.reset();

  const auto renamed = DesktopHost::with(folder.variables, folder.program / "kestrova-desktop-old");
  EXPECT_EQ(resolve_data_root(renamed).error(), kProgramRecordMismatch);
  EXPECT_EQ(apply_instance_identity(renamed, "app.kestrova.desktop"), "app.kestrova.desktop");

  shell_write(copy.application / "config" / "setup.json", "\"/job\"");
  EXPECT_EQ(resolve_data_root(folder.host()).error(), install::kSetupUnfinished);
  fs::remove(copy.application / "config" / "setup.json");

  // A record that belongs to another folder is refused by the record check itself.
  auto moved = copy.record;
  moved.program = (folder.root / "elsewhere").string();
  ASSERT_TRUE(install::install_record::write_install_record(folder.program / install::kInstallRecordFile, moved));
  EXPECT_EQ(resolve_data_root(folder.host()).error(), install::kInstallIdentityMismatch);
}

TEST(DataRoot, UnfinishedSetupWorkInTheDataRootIsRefused) {
  HostFolder folder;
  ASSERT_TRUE(resolve_data_root(folder.host()));
  shell_write(folder.root / "share" / "Kestrova" / "config" / "setup.json", "{}");
  auto resolved = resolve_data_root(folder.host());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), install::kSetupUnfinished);
}

TEST(DataRoot, ASecondProcessHoldingTheLockExclusivelyKeepsTheDesktopOut) {
  HostFolder folder;
  const fs::path root = folder.root / "share" / "Kestrova";
  ASSERT_TRUE(resolve_data_root(folder.host()));  // the root and its identity exist; that reference is gone again
  // A classic record lock of another process conflicts with our open-file lock.
  const fs::path done = folder.root / "done";
  const std::string script =
      "import fcntl,os,sys,time\nf=open(sys.argv[1],'r+')\nfcntl.lockf(f,fcntl.LOCK_EX)\nprint('locked',flush=True)\n"
      "end=time.time()+30\nwhile not os.path.exists(sys.argv[2]) and time.time()<end: time.sleep(0.01)\n";
  const std::string command =
      "exec python3 -c \"" + script + "\" '" + (root / "config" / "runtime.lock").string() + "' '" + done.string() + "'";
  FILE* holder = popen(command.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  ASSERT_EQ(std::string(line), "locked\n");
  auto resolved = resolve_data_root(folder.host());
  shell_write(done, "");
  pclose(holder);
  // Once the other process has gone, the desktop takes the lock again.
  EXPECT_TRUE(resolve_data_root(folder.host()));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), install::kRuntimeInUse);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
