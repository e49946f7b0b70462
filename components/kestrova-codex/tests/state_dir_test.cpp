// The engine state directory: its guards, its markers and its two lock modes.

#include <gtest/gtest.h>

#include "engine_setup_fixture.hpp"
#include "kestrova/codex/engine_config.hpp"
#include "kestrova/codex/state_dir.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/locks.hpp"

namespace kestrova::codex {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each test gets its own temporary folder and an empty desktop environment, so the guards are
// handed no HOME or CODEX_HOME but those a test sets. The File that prepare returns holds the lock
// on the root until it is closed or destroyed.
class StateDir : public ::testing::Test {
 protected:
  EngineLaunch request(const fs::path& root, bool concurrent = false, bool with_model = false) {
    EngineLaunch launch("/unused/codex", root);
    launch.concurrent = concurrent;
    if (with_model) launch.model = ModelSetup{"m1", "B1", "", "key", std::nullopt, false, std::nullopt};
    return launch;
  }

  // Takes the launch by reference because the preparation writes the canonical root back into
  // launch.state_root. The overload below works on a launch of its own and drops it, so a test
  // that reads the resulting root has to use this one.
  EngineResult<platform::File> prepare(EngineLaunch& launch) { return prepare_state_directory(launch, desktop); }

  EngineResult<platform::File> prepare(const fs::path& root, bool concurrent = false, bool with_model = false) {
    EngineLaunch launch = request(root, concurrent, with_model);
    return prepare(launch);
  }

  TempDir temp;
  platform::Environment desktop = platform::Environment::empty();
};

TEST_F(StateDir, AFreshRootIsCreatedMarkedAndMadeCanonical) {
  fs::create_directories(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");
  // "agent" does not exist yet and its parent is a link, so the link has to be resolved first:
  // link/agent becomes real/agent. Paths are compared as written, which means that temp.path()
  // itself must hold no link.
  EngineLaunch launch = request(temp.path() / "link" / "agent");
  auto lock = prepare(launch);
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_EQ(launch.state_root, temp.path() / "real" / "agent");
  EXPECT_EQ(read_file(launch.state_root / ".kestrova-owned"), "kestrova-spike-v1\n");
  for (const char* folder : {"codex-home", "sqlite", "workspace"}) {
    EXPECT_TRUE(fs::is_directory(launch.state_root / folder)) << folder;
  }
  EXPECT_TRUE(fs::is_regular_file(launch.state_root / ".kestrova-lock"));
  EXPECT_FALSE(fs::exists(launch.state_root / ".concurrent-config-0.164.0"));
}

TEST_F(StateDir, EverydayEngineDataIsRefused) {
  const fs::path everyday = temp.path() / "home" / ".codex";
  fs::create_directories(everyday / "sessions");
  const std::string refused = "配置错误：状态目录不能指向或包含日常 Codex 数据";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> environment;
    fs::path root;
    bool refused;
  };
  // The guard works in both directions: a root inside the everyday folder is refused, and so is
  // one that contains it. .codex-kestrova is accepted although its name begins with .codex, and a
  // CODEX_HOME that does not exist is ignored even when it would lie inside the root.
  for (const Case& c : std::vector<Case>{
           {"~/.codex itself", {{"HOME", (temp.path() / "home").string()}}, everyday, true},
           {"inside ~/.codex", {{"HOME", (temp.path() / "home").string()}}, everyday / "sessions" / "agent", true},
           {"containing ~/.codex", {{"HOME", (temp.path() / "home").string()}}, temp.path() / "home", true},
           {"CODEX_HOME elsewhere", {{"CODEX_HOME", everyday.string()}}, everyday / "x", true},
           {"CODEX_SQLITE_HOME", {{"CODEX_SQLITE_HOME", everyday.string()}}, everyday, true},
           {"a missing CODEX_HOME guards nothing", {{"CODEX_HOME", (temp.path() / "box" / "none").string()}},
            temp.path() / "box", false},
           {"a sibling sharing a name prefix", {{"HOME", (temp.path() / "home").string()}},
            temp.path() / "home" / ".codex-kestrova", false},
       }) {
    SCOPED_TRACE(c.name);
    // Without this reset the HOME of the first cases would still guard the folder, and the
    // CODEX_HOME and CODEX_SQLITE_HOME cases would pass without their own variable doing anything.
    desktop = platform::Environment::empty();
    for (const auto& [name, value] : c.environment) desktop.set(name, value);
    auto lock = prepare(c.root);
    if (c.refused) {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().display(), refused);
      EXPECT_FALSE(fs::exists(c.root / ".kestrova-owned"));
    } else {
      EXPECT_TRUE(lock) << lock.error().display();
    }
  }
}

TEST_F(StateDir, AForeignNonEmptyRootIsRefusedOnlyForAModel) {
  const fs::path root = temp.path() / "foreign";
  write_file(root / "notes.txt", "mine");
  auto refused = prepare(root, false, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "配置错误：真实模型验证需要空目录或已有 Kestrova 专属状态目录");
  EXPECT_FALSE(fs::exists(root / ".kestrova-lock"));

  // The returned lock is a temporary that ends with this statement; were it still held, the
  // exclusive launch two lines down would be refused for the lock.
  ASSERT_TRUE(prepare(root, false, false));  // no model: accepted and marked
  EXPECT_TRUE(fs::exists(root / ".kestrova-owned"));
  EXPECT_TRUE(prepare(root, false, true));  // marked now

  const fs::path leftover = temp.path() / "interrupted";
  write_file(leftover / ".tmpAb12Cd", "kestrova-spike");  // a first marker write that never finished
  EXPECT_TRUE(prepare(leftover, false, true));
}

TEST_F(StateDir, ALaunchCutShortAfterTheGuardLeavesARootAModelTakesAgain) {
  // The first launch gets no further than the lock (another process holds it, or the launch is
  // killed there): the lock file it made must not turn our own root into a foreign one.
  const fs::path root = temp.path() / "agent";
  fs::create_directories(root);
  auto holder = platform::File::open_or_create(root / ".kestrova-lock");
  ASSERT_TRUE(holder);
  // The test plays the other process through a handle of its own. The lock is exclusive, so even
  // the shared lock a concurrent launch asks for is refused.
  ASSERT_TRUE(platform::lock_file(*holder, platform::LockKind::exclusive, platform::LockWait::fail_now));
  auto cut_short = prepare(root, true, false);
  ASSERT_FALSE(cut_short);
  holder->close();
  auto again = prepare(root, true, true);
  EXPECT_TRUE(again) << again.error().display();
}

TEST_F(StateDir, WhatEnginesOfAKilledProgramLeftGoesWhileNoEngineHoldsTheRoot) {
  const fs::path root = temp.path() / "agent";
  auto running = prepare(root, true);
  ASSERT_TRUE(running) << running.error().display();
  // Two config folders of the same kind: this one has a live holder, the one written next has
  // none. The hold on the folder decides, not the lock on the root, which is why this one outlives
  // both clean-ups.
  auto held = core::HeldFolder::create(root, kProcessConfigPrefix);
  ASSERT_TRUE(held) << held.error();
  write_file(root / "process-config-Ab12Cd" / "models.json", "{}");  // its engine was killed
  const fs::path arg0 = root / "codex-home" / "tmp" / "arg0-linux" / ".tmpAb12Cd";
  write_file(arg0 / "apply_patch", "");
  // An object of the engine's memories store cut short, beside whole ones.
  const fs::path objects = root / "codex-home" / "memories" / ".git" / "objects";
  write_file(objects / ".tmpq2av6S", "half");
  write_file(objects / "ab" / ".tmpZz9Yy8", "half");
  write_file(objects / "ab" / "cdef0123456789", "whole");
  write_file(objects / "info" / "packs", "");

  // First pass with the shared lock still held by `running`: of the files set up here just the
  // unheld config folder goes, because the temporary files under codex-home could belong to the
  // running engine.
  remove_abandoned_engine_files(root);
  EXPECT_FALSE(fs::exists(root / "process-config-Ab12Cd"));
  EXPECT_TRUE(fs::exists(held->path()));
  EXPECT_TRUE(fs::exists(arg0));  // an engine runs: its own temporary files stay
  EXPECT_TRUE(fs::exists(objects / ".tmpq2av6S"));

  // With the root free, tmp goes as a whole, while in the object store the names starting with
  // .tmp go, both directly in objects and in ab; the finished object and info/packs stay.
  running->close();
  remove_abandoned_engine_files(root);
  EXPECT_FALSE(fs::exists(root / "codex-home" / "tmp"));
  EXPECT_FALSE(fs::exists(objects / ".tmpq2av6S"));
  EXPECT_FALSE(fs::exists(objects / "ab" / ".tmpZz9Yy8"));
  EXPECT_TRUE(fs::exists(objects / "ab" / "cdef0123456789"));
  EXPECT_TRUE(fs::exists(objects / "info" / "packs"));
  EXPECT_TRUE(fs::exists(held->path()));
  EXPECT_TRUE(prepare(root, true, true));
}

TEST_F(StateDir, AnExclusiveEngineExcludesEveryOtherLaunch) {
  const fs::path root = temp.path() / "agent";
  auto first = prepare(root);
  ASSERT_TRUE(first);
  // A shared request is refused as well as an exclusive one, and at once: waiting would hang the
  // test, since this thread holds the lock.
  for (bool concurrent : {false, true}) {
    auto second = prepare(root, concurrent);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "配置错误：状态目录正在执行独占维护，请稍后重试");
  }
  first->close();
  EXPECT_TRUE(prepare(root));
}

TEST_F(StateDir, ConcurrentEnginesShareTheRootUntilAnExclusiveOneTakesItBack) {
  const fs::path root = temp.path() / "agent";
  const fs::path marker = root / ".concurrent-config-0.164.0";
  write_file(root / "codex-home" / "config.toml",
             "model = \"old\"\n[[skills.config]]\npath = \"/skills/a/SKILL.md\"\nenabled = true\nname = \"a\"\n");
  write_file(root / ".kestrova-owned", "kestrova-spike-v1\n");

  auto first = prepare(root, true);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(read_file(marker), "process configuration is passed as CLI overrides\n");
  // The saved file is cut down to its skill entry: the model line goes, and of the entry just
  // enabled and path remain, written in that order.
  EXPECT_EQ(read_file(root / "codex-home" / "config.toml"),
            "[[skills.config]]\nenabled = true\npath = \"/skills/a/SKILL.md\"\n");
  EXPECT_TRUE(fs::exists(root / ".engine-0.164.0"));  // the backup step ran with the preparation

  auto second = prepare(root, true);
  ASSERT_TRUE(second) << second.error().display();
  auto exclusive = prepare(root);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error().display(), "配置错误：状态目录正在执行独占维护，请稍后重试");

  // One shared holder is enough to keep an exclusive launch out, so the root is free after the
  // second close and not after the first.
  first->close();
  EXPECT_FALSE(prepare(root));
  second->close();
  auto back = prepare(root);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(StateDir, TheSharedConfigurationIsEmptyWithoutSavedSkills) {
  auto lock = prepare(temp.path() / "agent", true);
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_EQ(read_file(temp.path() / "agent" / "codex-home" / "config.toml"), "");
}

TEST_F(StateDir, FileSystemFailuresAreTransportErrors) {
  write_file(temp.path() / "file", "not a folder");
  // A regular file stands where the root folder should be, so this fails in the file system and
  // not in a guard.
  auto lock = prepare(temp.path() / "file");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), AgentError::Kind::Transport);
}

}  // namespace
}  // namespace kestrova::codex
