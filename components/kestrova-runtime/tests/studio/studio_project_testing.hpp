#pragma once

// A profile runtime over a real store whose research project is laid out by
// the shared fixture, with the managed git a wrapper of the system's git that
// notes every command (what follows the runner's forced settings) and, while
// a hold file exists, stops inside "worktree add" until the file is gone.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../profiles/runtime_testing.hpp"
#include "../research/research_project_testing.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/submissions.hpp"

namespace kestrova::runtime::studio_testing {

namespace fs = std::filesystem;
using nlohmann::json;
using profiles_testing::read_file;

using profiles_testing::put_file;

class StudioProject : public ::testing::Test {
 public:  // also for the arrangements of case tables
  void SetUp() override {
    write_git_wrapper();
    open();
    project = research_testing::lay_out_project(*runtime);
  }

  // (Re)opens the runtime of the profile; `adjust` changes its config or
  // table first.
  void open(const std::function<void(ProfileConfig&)>& adjust_config = {},
            const std::function<void(RuntimeFunctions&)>& adjust_table = {}) {
    runtime.reset();
    ProfileConfig config = runtime_testing::account_config(dir.path());
    config.private_git_path = git_wrapper();
    if (adjust_config) adjust_config(config);
    RuntimeFunctions table = doubles.table(loop);
    if (adjust_table) adjust_table(table);
    auto opened = ProfileRuntime::open(config, runtime_testing::provider_list(), std::move(table));
    if (!opened) throw std::runtime_error(opened.error());
    runtime = *opened;
  }

  fs::path research() const { return core::storage_paths::research_dir(runtime->config().profile_dir); }
  fs::path git_wrapper() const { return dir.path() / "git-wrapper"; }
  fs::path git_log() const { return dir.path() / "git.log"; }
  fs::path git_hold() const { return dir.path() / "git.hold"; }

  // The commands the wrapper saw since the last call, one text each.
  std::vector<std::string> take_git_commands() {
    std::vector<std::string> lines;
    std::ifstream in(git_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    in.close();
    fs::remove(git_log());
    return lines;
  }

  // git in the project repository, trimmed output; fails the test on error.
  std::string git(const std::vector<std::string>& args) {
    auto repository = runtime->managed_git();
    EXPECT_TRUE(repository) << repository.error();
    auto out = core::project_git::run_in_repository(*repository, args);
    EXPECT_TRUE(out) << out.error();
    return out.value_or("");
  }

  // A queued run in a new thread, or in `thread` (whose earlier runs must
  // have ended).
  core::Run queue_run(std::optional<std::string> thread = std::nullopt) {
    core::ComposerRequest request = runtime_testing::new_thread_request();
    request.thread_id = thread;
    auto created = runtime->with_store([&](core::Store& store) {
      return core::accept_submission(store, request, core::ModelProfile{"m", "kestrova", "", "", "v"});
    });
    if (!created) throw std::runtime_error(created.error().display());
    return created->run;
  }

  void set_status(const core::Run& run, std::string_view status) {
    auto done = runtime->with_store([&](core::Store& store) {
      return store.connection().execute("UPDATE runs SET status=?2 WHERE id=?1", run.id, std::string(status));
    });
    if (!done) throw std::runtime_error(done.error().display());
  }

  void move_to_thread(const core::Run& run, std::string_view thread) {
    auto done = runtime->with_store([&](core::Store& store) {
      return store.connection().execute("UPDATE runs SET thread_id=?2 WHERE id=?1", run.id, std::string(thread));
    });
    if (!done) throw std::runtime_error(done.error().display());
  }

  std::optional<core::Session> session_of(std::string_view thread) {
    auto loaded = core::project_session::load_session(research(), thread);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }

  fs::path area_of(std::string_view thread) {
    auto area = core::storage_paths::worktree_dir(research(), thread);
    if (!area) throw std::runtime_error(area.error());
    return *area;
  }

  // Every file below `root` with its bytes, by relative path.
  static std::map<std::string, std::string> tree_bytes(const fs::path& root) {
    std::map<std::string, std::string> found;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) found[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
    return found;
  }

  profiles_testing::TempDir dir;
  runtime_testing::Loop loop;
  runtime_testing::Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
  research_testing::LaidOutProject project;

 private:
  void write_git_wrapper() {
    const std::size_t forced = core::project_git::forced_arguments("/hooks", "x").size();
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "i=0\nline=\n"
           << "for a in \"$@\"; do i=$((i+1)); if [ $i -gt " << forced << " ]; then line=\"$line $a\"; fi; done\n"
           << "line=${line# }\n"
           << "echo \"$line\" >> '" << git_log().string() << "'\n"
           << "case \" $line \" in *' worktree add '*)\n"
           << "  if [ -e '" << git_hold().string() << "' ]; then\n"
           << "    : > '" << git_hold().string() << ".entered'\n"
           << "    while [ -e '" << git_hold().string() << "' ]; do /bin/sleep 0.01; done\n"
           << "  fi;;\n"
           << "esac\n"
           << "exec /usr/bin/git \"$@\"\n";
    put_file(git_wrapper(), script.str());
    fs::permissions(git_wrapper(), fs::perms::owner_all);
  }
};

}  // namespace kestrova::runtime::studio_testing
