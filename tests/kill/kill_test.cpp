// Each writer runs in a child process that writes with the system's own
// functions until it is killed with SIGKILL at a random moment. After each
// kill the file is, byte for byte, one of the contents a write may have left,
// and a temporary file left behind does not stop the next write.

#include <gtest/gtest.h>

#include <kestrova/base/json.hpp>
#include <kestrova/codex/state_dir.hpp>
#include <kestrova/core/storage/atomic_files.hpp>
#include <kestrova/core/storage/project_git.hpp>
#include <kestrova/core/storage/short_directories.hpp>
#include <kestrova/runtime/gateway/catalog_remote.hpp>
#include <kestrova/test_support/update_fixture.hpp>
#include <update/update_candidate.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 120;

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/kestrova-kill-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> leftovers(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (core::is_leftover_temporary_name(name)) names.insert(name);
  }
  return names;
}

// Whether a kill left a temporary file that was not there before it.
bool new_leftover(const fs::path& folder, std::set<std::string>& seen) {
  bool found = false;
  for (const auto& name : leftovers(folder)) found = seen.insert(name).second || found;
  return found;
}

// How long one call of `write` takes, so that the kills spread over it.
std::chrono::microseconds write_time(const std::function<void()>& write) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) write();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 3;
}

// Starts `write_forever` in a child process, kills it after a random delay
// of up to `spread` and answers once it is gone. The child never returns.
void kill_during(const std::function<void()>& write_forever, std::mt19937& random,
                 std::chrono::microseconds spread) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_forever();
    ::_exit(0);
  }
  // A fork and a first write at least; a loaded machine takes some
  // milliseconds to fork, and kills that all land before the child writes
  // check nothing.
  const auto most = std::max<std::int64_t>(spread.count(), 20000);
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(100, most)(random)));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own: it failed";
}

// Two large JSON values that differ everywhere.
struct Big {
  std::vector<std::string> rows;
};

}  // namespace
}  // namespace kestrova

template <>
struct kestrova::base::json::Describe<kestrova::Big> {
  using T = kestrova::Big;
  static constexpr std::string_view name = "Big";
  static constexpr auto fields = std::tuple{field("rows", &T::rows)};
};

namespace kestrova {
namespace {

Big big_value(char fill) {
  Big value;
  for (int i = 0; i < 1500; ++i) value.rows.push_back(std::string(200, fill) + "回测" + std::to_string(i));
  return value;
}

// The kills land at random moments of a loop of writes of contents that
// alternate; `write` writes one of them and fails the child if it fails.
void check_alternating_writer(const char* what, const fs::path& target,
                              const std::function<bool(const fs::path&, int)>& write,
                              const std::vector<std::string>& contents) {
  std::mt19937 random(20261217);
  const fs::path folder = target.parent_path();
  ASSERT_TRUE(write(target, 0));
  // The child's first write starts at once: the kills spread over about two writes.
  const auto spread = 2 * write_time([&] { write(target, 0); });
  std::set<std::string> seen;
  int inside = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    kill_during(
        [&] {
          for (int i = 1;; ++i) {
            if (!write(target, i % 2)) ::_exit(3);
          }
        },
        random, spread);
    const std::string now = read_all(target);
    ASSERT_TRUE(now == contents[0] || now == contents[1])
        << what << ": after kill " << kill << " the file holds " << now.size() << " bytes of neither content";
    if (new_leftover(folder, seen)) ++inside;
    // A temporary file left behind stops nothing.
    ASSERT_TRUE(write(target, kill % 2)) << what << ": the write after kill " << kill << " failed";
    ASSERT_EQ(read_all(target), contents[kill % 2]);
  }
  std::cout << what << ": " << kKills << " kills, " << inside << " inside a write\n";
  EXPECT_GT(inside, 0) << what << ": no kill landed inside a write; the check saw nothing";
}

TEST(KillDuringWrites, AnAtomicJsonFileIsTheOldOrTheNewOne) {
  Scratch scratch;
  const Big values[] = {big_value('a'), big_value('b')};
  const std::vector<std::string> contents = {base::json::to_indented_string(values[0]),
                                             base::json::to_indented_string(values[1])};
  check_alternating_writer(
      "atomic JSON file", scratch.path() / "state.json",
      [&](const fs::path& target, int which) { return core::write_json_atomically(target, values[which]).has_value(); },
      contents);
}

TEST(KillDuringWrites, TheEngineConfigurationAndItsMarkerAreTheOldOrTheNewOnes) {
  Scratch scratch;
  std::string config[2];
  for (int i = 0; i < 2; ++i) {
    for (int line = 0; line < 3000; ++line) {
      config[i] += "[mcp_servers.s" + std::to_string(line) + "]\ncommand = \"" + std::string(40, i ? 'y' : 'x') + "\"\n";
    }
  }
  const std::vector<std::string> configs = {config[0], config[1]};
  check_alternating_writer(
      "config.toml", scratch.path() / "config.toml",
      [&](const fs::path& target, int which) { return codex::write_state_file(target, configs[which]).has_value(); },
      configs);
  const std::vector<std::string> markers = {"0.164.0\n", "0.164.0 concurrent\n"};
  check_alternating_writer(
      "engine marker", scratch.path() / ".engine-0.164.0",
      [&](const fs::path& target, int which) { return codex::write_state_file(target, markers[which]).has_value(); },
      markers);
}

// The provider catalog's offline cache, in a data root of its own: after the
// kills, and the next write, the folder holds the cache file alone.
TEST(KillDuringWrites, TheProviderCatalogCacheIsTheOldOrTheNewOneAndNothingStaysBesideIt) {
  Scratch scratch;
  const fs::path root = scratch.path() / "data";
  const fs::path cache = runtime::catalog_remote::cache_path(root, "https://account.example.test");
  std::vector<std::string> contents;
  for (char fill : {'a', 'b'}) {
    std::string text = "{\"providers\": [";
    for (int i = 0; i < 3000; ++i) text += (i ? ", \"" : "\"") + std::string(60, fill) + std::to_string(i) + "\"";
    contents.push_back(text + "]}");
  }
  check_alternating_writer(
      "provider catalog cache", cache,
      [&](const fs::path& target, int which) {
        return runtime::catalog_remote::write_cache(target, contents[static_cast<std::size_t>(which)]).has_value();
      },
      contents);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{cache.filename().string()});
}

// The record of short directories only grows: every name a child was given
// before it was killed is still recorded, unchanged, and the record reads.
TEST(KillDuringWrites, TheShortDirectoryRecordKeepsEveryNameGiven) {
  Scratch scratch;
  const fs::path root = scratch.path() / "threads";
  std::mt19937 random(17);
  std::map<std::string, std::string> given;  // identity -> short name, as the children reported them
  int counter = 0;
  const auto spread = 3 * write_time([&] {
    (void)core::storage_paths::allocate_short_directory(root, "timing-" + std::to_string(counter++));
  });
  std::set<std::string> seen;
  int inside = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    kill_during(
        [&] {
          ::close(pipe_fds[0]);
          for (int i = 0;; ++i) {
            const std::string identity = "k" + std::to_string(kill) + "-" + std::to_string(i);
            auto path = core::storage_paths::allocate_short_directory(root, identity);
            if (!path) ::_exit(3);
            const std::string line = identity + " " + path->filename().string() + "\n";
            if (::write(pipe_fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
          }
        },
        random, spread);
    ::close(pipe_fds[1]);
    std::string reported;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) reported.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    std::istringstream lines(reported);
    for (std::string identity, name; lines >> identity >> name;) given[identity] = name;

    if (new_leftover(root, seen)) ++inside;
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(root)) entries.insert(entry.path().filename().string());
    auto map = core::storage_paths::load_directory_map(root, entries);
    ASSERT_TRUE(map) << "after kill " << kill << ": " << map.error();
    for (const auto& [identity, name] : given) {
      const auto found = map->find(identity);
      ASSERT_TRUE(found != map->end() && found->second == name) << "after kill " << kill << " " << identity << " is lost";
    }
    // The next allocation works, and an identity given before keeps its name.
    auto again = core::storage_paths::allocate_short_directory(root, given.empty() ? "fresh" : given.begin()->first);
    ASSERT_TRUE(again) << again.error();
    if (!given.empty()) {
      EXPECT_EQ(again->filename().string(), given.begin()->second);
    }
  }
  std::cout << "short directories: " << kKills << " kills, " << inside << " inside a write, " << given.size()
            << " names given\n";
  EXPECT_GT(given.size(), 0u);
}

// Saving an update candidate, killed at any moment, leaves the pointer on a candidate whose
// installer and record were complete: the candidate of the save before, or the new one, and it
// loads and verifies. The next save works.
TEST(KillDuringWrites, ASavedUpdateCandidateIsTheOldOrTheNewOne) {
  Scratch scratch;
  const fs::path root = scratch.path() / "data";
  fs::create_directories(root / "config");
  const test_support::MinisignKey key(scratch.path() / "key");
  struct Release {
    desktop::update::CandidateRelease release;
    std::string bytes;
  };
  std::vector<Release> releases;
  for (const std::string version : {"1.1.0", "1.2.0"}) {
    const fs::path program = scratch.path() / ("installer-" + version);
    test_support::write_versioned_program(
        test_support::installer_description("Kestrova Acceptance", version, "fixture-kill",
                                            test_support::complete_budget_text()),
        program);
    std::string bytes = read_all(program);
    releases.push_back({{"说明", "fixture-kill", version, key.sign(bytes), key.public_key(), false}, bytes});
  }
  const auto save = [&](int which) {
    const Release& chosen = releases[static_cast<std::size_t>(which)];
    auto saved = desktop::update::update_candidate::save(root, chosen.release, chosen.bytes);
    if (!saved) std::cerr << "save: " << saved.error() << '\n';
    return saved.has_value();
  };
  ASSERT_TRUE(save(0));
  auto spread = 2 * write_time([&] { save(0); });
  std::mt19937 random(20261219);
  int inside = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    // A loaded machine may take the forked writer longer than the measured
    // save to finish its first one: while no kill has landed after a save,
    // the delays reach further every 10 kills (up to 2 s).
    if (inside == 0 && kill > 0 && kill % 10 == 0) spread = std::min(2 * spread, std::chrono::microseconds(2000000));
    const std::string before = read_all(root / "config" / "update.json");
    kill_during(
        [&] {
          for (int i = 1;; ++i) {
            if (!save(i % 2)) ::_exit(3);
          }
        },
        random, spread);
    const std::string after = read_all(root / "config" / "update.json");
    if (after != before) ++inside;
    auto loaded = desktop::update::update_candidate::load(root, "fixture-kill", key.public_key(), "1.0.0");
    ASSERT_TRUE(loaded.has_value()) << "after kill " << kill << ": " << loaded.error();
    ASSERT_TRUE(loaded->has_value()) << "after kill " << kill << " no candidate is named";
    const std::string version = (*loaded)->saved.version;
    ASSERT_TRUE(version == "1.1.0" || version == "1.2.0") << version;
    loaded->reset();
    ASSERT_TRUE(save(kill % 2)) << "the save after kill " << kill << " failed";
  }
  std::cout << "update candidate: " << kKills << " kills, " << inside << " moved the pointer\n";
  EXPECT_GT(inside, 0) << "no kill landed after a save; the check saw nothing";
}

// The git runner's first run in a process removes the temporary folders of
// runs killed with their processes. That sweep, killed at any moment, leaves
// nothing that a later sweep does not take: a folder whose lock file a
// killed removal had already deleted stayed for good (empty, of a temporary
// name, no longer ours by its looks).
TEST(KillDuringSweeps, TheTemporaryFoldersOfKilledGitRunsGoAlsoWhenTheirSweepIsKilled) {
  Scratch scratch;
  const fs::path temporary = scratch.path() / "tmp";
  fs::create_directories(temporary);
  // Another program's folder of the same form, which no sweep takes.
  fs::create_directories(temporary / ".tmpNotOur");
  std::ofstream(temporary / ".tmpNotOur" / "notes") << "somebody else's";
  int made = 0;
  // What killed runs leave: their folders with the lock file and some files.
  const auto leave_runs = [&] {
    for (int run = 0; run < 3; ++run) {
      const fs::path folder = temporary / (".tmpK" + std::to_string(100000 + made++).substr(1));
      fs::create_directories(folder / "hooks");
      std::ofstream(folder / ".kestrova-held") << "";
      for (int file = 0; file < 200; ++file) std::ofstream(folder / ("f" + std::to_string(file))) << "x";
    }
  };
  // One process's first git run, which sweeps first.
  const auto sweep = [&] {
    ::setenv("TMPDIR", temporary.c_str(), 1);
    (void)core::project_git::run("/bin/true", scratch.path(), {"status"});
  };
  const auto sweep_in_child = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      sweep();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  };
  const auto ours = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(temporary)) {
      const std::string name = entry.path().filename().string();
      if (name != ".tmpNotOur") names.insert(name);
    }
    return names;
  };
  // A git child that the killed process had just started holds the run's
  // folder (its lock among the descriptors it has not closed yet) until it
  // ends too, and a sweep leaves a held folder alone: the orphans come back
  // here, and the next sweep starts once every one of them has ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto await_orphans = [] {
    for (;;) {
      if (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) continue;
      break;
    }
  };
  leave_runs();
  const auto start = std::chrono::steady_clock::now();
  sweep_in_child();
  const auto spread = 2 * std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(ours().empty());
  std::mt19937 random(20270101);
  int cut_short = 0;
  // Fewer than the writers': each kill leaves three runs' folders behind.
  constexpr int kSweepKills = 40;
  for (int kill = 0; kill < kSweepKills; ++kill) {
    leave_runs();
    kill_during([&] { sweep(); ::pause(); }, random, spread);
    await_orphans();
    if (!ours().empty()) ++cut_short;
    sweep_in_child();
    ASSERT_TRUE(ours().empty()) << "after kill " << kill << ": " << testing::PrintToString(ours());
  }
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(fs::exists(temporary / ".tmpNotOur" / "notes"));
  std::cout << "git runs' temporary folders: " << kSweepKills << " kills, " << cut_short << " inside a sweep\n";
  EXPECT_GT(cut_short, 0) << "no kill landed inside a sweep; the check saw nothing";
}

}  // namespace
}  // namespace kestrova
