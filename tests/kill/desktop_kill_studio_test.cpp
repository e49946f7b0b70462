// The desktop killed with SIGKILL at any moment of its studio's jobs and
// started again on the same data root, which must finish the same job and
// leave only what the data root's records name (desktop_kill_harness.hpp,
// desktop_kill_cases.hpp): the account's studio set up from the bundled
// release, with its research environment synced by uv from the seeded
// package cache, until the research room's list answers; and an official
// research update from its download through the merge, the build, the
// checks and the activation. Beside them, the window closed while that
// update builds: from the close request on the desktop starts no process,
// and its whole process tree has ended when the ordered exit is done.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "desktop_kill_cases.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "studio/studio_runtime.hpp"
#include "kestrova/test_support/research_package.hpp"

namespace kestrova::kill_desktop {
namespace {

// The kills of each case, spread over its workers.
constexpr int kStudioSetUpKills = 40;
// A whole update runs about 15 s (the merge, the build, the candidate's
// environment and checks): one worker, one chain of kills.
constexpr int kOfficialUpdateKills = 6;
constexpr int kOfficialUpdateWorkers = 1;

// The packed official releases of the suite's run, and the version the update goes to.
const fs::path kReleases = fs::path(KESTROVA_RESEARCH_RELEASES);
constexpr std::string_view kUpdateVersion = "1.1.0";

std::string release_id(std::string_view version) {
  return json::parse(read_text(kReleases / version / "release.json")).at("id").get<std::string>();
}

// The one short folder below `root` (an account's folder).
fs::path only_folder(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    if (entry.is_directory() && core::storage_paths::is_short_name(entry.path().filename().string())) {
      found.push_back(entry.path());
    }
  }
  EXPECT_EQ(found.size(), 1u) << root;
  return found.empty() ? root / "missing" : found.front();
}

// What `command` prints on its standard output.
std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
    ::pclose(pipe);
  }
  return output;
}

// One process of a tree: its pid and start time (a pid used again is
// another process), its state letter and its command line.
struct TreeProcess {
  pid_t pid = 0;
  unsigned long long start = 0;
  char state = '?';
  std::string command;
  auto key() const { return std::pair(pid, start); }
};

// A file of /proc, empty when it cannot be read: its process may end while
// it is read.
std::string proc_text(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// The processes below `root` in the process table now, by their parents in
// /proc/<pid>/stat. Those that ended before they were read are left out.
std::vector<TreeProcess> descendants(pid_t root) {
  std::map<pid_t, std::vector<TreeProcess>> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat = proc_text(fs::path("/proc") / entry->d_name / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, ppid, then 17 fields up to the start time.
    std::istringstream fields(stat.substr(close + 1));
    TreeProcess process;
    process.pid = static_cast<pid_t>(pid);
    pid_t parent = 0;
    fields >> process.state >> parent;
    std::string skipped;
    for (int field = 0; field < 17; ++field) fields >> skipped;
    fields >> process.start;
    if (!fields) continue;
    std::string command = proc_text(fs::path("/proc") / entry->d_name / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    process.command = command.empty() ? stat.substr(0, close + 1) : command;
    children[parent].push_back(std::move(process));
  }
  ::closedir(proc);
  std::vector<TreeProcess> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (const TreeProcess& child : children[parent]) {
      found.push_back(child);
      pending.push_back(child.pid);
    }
  }
  return found;
}

// Whether any of `processes` still runs (an ended one waits as a zombie until
// its parent takes its status).
bool any_running(const std::vector<TreeProcess>& processes) {
  return std::any_of(processes.begin(), processes.end(), [](const TreeProcess& p) { return p.state != 'Z'; });
}

class StudioKills : public DesktopKills {
 protected:
  StudioKills() { on_disk_ = true; }

  // The release list of the packed `versions`, each served on the release
  // host as the fixture account service serves a folder of packed releases.
  json release_list(const std::vector<std::string>& versions) {
    const std::string base(desktop::studio::release_settings::kDownloadBase);
    json list = json::array();
    for (const std::string& version : versions) {
      const std::string name = "MirvResearch-" + version + ".zip";
      const std::string bytes = read_text(kReleases / name);
      const std::string url = base + "v" + version + "/" + name;
      services().releases().put_asset(url, bytes);
      list.push_back({{"tag_name", "v" + version},
                      {"draft", false},
                      {"prerelease", version.find('-') != std::string::npos},
                      {"body", "研究发布 " + version},
                      {"assets", json::array({{{"name", name},
                                               {"size", bytes.size()},
                                               {"digest", "sha256:" + base::sha256_hex(bytes)},
                                               {"browser_download_url", url}}})}});
    }
    return list;
  }

  // The signed-in account's folders in the data root.
  static fs::path research(const Worker& worker) { return only_folder(worker.folder.data() / "accounts") / "research"; }
  static fs::path research_cache(const Worker& worker) {
    return only_folder(worker.folder.data() / "cache" / "accounts") / "research";
  }
  static json state_file(const Worker& worker, std::string_view name) {
    return json::parse(read_text(research(worker) / "state" / name), nullptr, false);
  }

  // The account's package caches filled from those of scripts/setup, npm
  // offline, as a window check does it: no build asks the package index.
  static void seed_package_caches(const Worker& worker) {
    const fs::path cache = research_cache(worker);
    for (const char* tool : {"npm", "uv"}) test_support::research_package::seed_package_cache(cache, tool);
    std::ofstream(cache / "npmrc", std::ios::trunc) << "offline=true\n";
  }

  // The studio as the sign-in left it, taken away with what it made (its
  // research location, results, logs and caches), the package caches kept:
  // the account as it stands before its studio's first set-up.
  static void before_the_studio(const Worker& worker) {
    const fs::path cache = research_cache(worker);
    const fs::path account = research(worker).parent_path();
    std::error_code error;
    for (const fs::path& gone : {account / "research", account / "library",
                                 only_folder(worker.folder.data() / "logs") / "research"}) {
      fs::remove_all(gone, error);
      ASSERT_FALSE(error) << gone << ": " << error.message();
    }
    for (const auto& entry : fs::directory_iterator(cache)) {
      if (entry.path().filename() == "packages" || entry.path().filename() == "npmrc") continue;
      fs::remove_all(entry.path(), error);
      ASSERT_FALSE(error) << entry.path() << ": " << error.message();
    }
  }

  static std::string value_text(const json& answer, std::string_view key) {
    const json value = answer.value("value", json::object());
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
  }

  // The desktop started signed in, its account's studio ready.
  JobResult studio_ready(HostProcess& host, std::optional<json>& status) {
    KILL_STEP(ready, started(host));
    KILL_STEP(scope, host.call("profile_scope"));
    if (scope->value("value", json()) == "guest") return JobResult::failed("the desktop came back as the guest");
    status = poll(host, "studio_status", [](const json& answer) {
      const std::string phase = value_text(answer, "phase");
      return value_text(answer, "mode") == "account" && (phase == "ready" || phase == "error");
    });
    if (!status) return JobResult::ended();
    if (value_text(*status, "phase") != "ready") return JobResult::failed("the studio: " + status->dump());
    return JobResult::finished();
  }

  // The account's studio set up from the bundled release until the
  // research room's list answers (which starts the research service in its
  // environment).
  JobResult studio_set_up(HostProcess& host, Worker&) {
    std::optional<json> status;
    if (JobResult ready = studio_ready(host, status); ready.ran != Ran::finished || !ready.failure.empty()) return ready;
    KILL_STEP(list, host.call("studio_publications"));
    auto code = host.exit();
    if (!code) return JobResult::ended();
    return JobResult::finished();
  }

  // An official research update to kUpdateVersion as a user makes it: the
  // studio's check, then its installation of the offered release, which
  // downloads it and selects it; the studio merges it into the account's
  // source, builds and checks the candidate and activates it. A run that
  // comes back after a kill finds the update where the kill left it and
  // only asks for what is still missing.
  JobResult official_update(HostProcess& host, Worker&) {
    std::optional<json> status;
    if (JobResult ready = studio_ready(host, status); ready.ran != Ran::finished || !ready.failure.empty()) return ready;
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    // While the update holds the account's runtime, its commands ask to be
    // tried again later, as the front end then does.
    const auto updating = [](const json& answer) {
      return !answer.value("ok", false) && answer.value("value", json()) == std::string(runtime::kLeaseUpdating);
    };
    for (bool checked = false;; std::this_thread::sleep_for(50ms)) {
      KILL_STEP(studio, host.call("studio_status"));
      auto online = host.call("studio_online_status");
      if (!online) return JobResult::ended();
      if (updating(*online)) continue;
      if (!online->value("ok", false)) return JobResult::failed("studio_online_status: " + online->dump());
      const json state = online->value("value", json::object());
      const std::string phase = value_text(*studio, "phase");
      if (value_text(*online, "current") == kUpdateVersion && !state.value("requested", false) && phase == "ready") break;
      if (phase == "error" || std::chrono::steady_clock::now() >= deadline) {
        return JobResult::failed("the update: " + studio->dump() + " " + online->dump());
      }
      // Nothing under way: the user checks, then installs what the check offers.
      if (state.value("phase", "").empty() && !state.value("requested", false)) {
        const bool offered = value_text(*online, "available") == kUpdateVersion && state.value("error", json()).is_null();
        if (offered || !checked) {
          auto answer = host.call(offered ? "studio_install_update" : "studio_check_update",
                                  offered ? json{{"version", kUpdateVersion}} : json::object());
          if (!answer) return JobResult::ended();
          if (!answer->value("ok", false) && !updating(*answer) &&
              answer->value("value", json()) != std::string(desktop::studio::kUpdateBusy)) {
            return JobResult::failed(std::string(offered ? "the installation: " : "the check: ") + answer->dump());
          }
          checked = checked || !offered;
        }
      }
    }
    auto code = host.exit();
    if (!code) return JobResult::ended();
    return JobResult::finished();
  }

  // The studio's check for updates, then its installation of `version` once
  // the check offers it (which downloads and selects it: the watch's official
  // update starts).
  JobResult install_update(HostProcess& host, std::string_view version) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (bool checked = false;; std::this_thread::sleep_for(50ms)) {
      if (std::chrono::steady_clock::now() >= deadline) return JobResult::failed("no update offered");
      auto online = host.call("studio_online_status");
      if (!online) return JobResult::ended();
      if (!online->value("ok", false)) continue;  // the runtime is busy: again
      const json state = online->value("value", json::object());
      if (!state.value("phase", "").empty() || state.value("requested", false)) continue;
      const bool offered = value_text(*online, "available") == version && state.value("error", json()).is_null();
      if (!offered && checked) continue;
      auto answer = host.call(offered ? "studio_install_update" : "studio_check_update",
                              offered ? json{{"version", version}} : json::object());
      if (!answer) return JobResult::ended();
      if (offered && answer->value("ok", false)) return JobResult::finished();
      checked = checked || !offered;
    }
  }

  // What a studio that is ready on `version` leaves in the data root: the
  // active state naming the release's stored folder and a build with its
  // manifest, the environment of the account's source marked ready, and no
  // folder left over from a job cut short.
  void check_studio(const Worker& worker, std::string_view version) {
    const std::string id = release_id(version);
    const json active = state_file(worker, "active.json");
    ASSERT_TRUE(active.is_object()) << read_text(research(worker) / "state" / "active.json");
    EXPECT_EQ(active.value("baseline", ""), id);
    const fs::path cache = research_cache(worker);
    auto release = core::storage_paths::release_dir(
        core::ResearchPaths::create(research(worker).parent_path(), cache.parent_path(), fs::path()), id);
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(json::parse(read_text(*release / "release.json"), nullptr, false).value("id", ""), id);
    const fs::path build = cache / "builds" / active.value("build", "");
    const json manifest = json::parse(read_text(build / "build.json"), nullptr, false);
    EXPECT_TRUE(manifest.is_object() && manifest.contains("research.js")) << build;
    EXPECT_EQ(state_file(worker, "status.json").value("phase", ""), "ready")
        << read_text(research(worker) / "state" / "status.json");
    // The environment the research service ran in.
    int ready = 0;
    for (const auto& entry : fs::directory_iterator(cache / "environments")) {
      if (!entry.is_directory()) continue;
      if (fs::is_regular_file(entry.path() / ".ready") && fs::is_regular_file(entry.path() / "environment/bin/python")) {
        ++ready;
      }
    }
    EXPECT_GE(ready, 1) << "no environment marked ready";
    // The account's repository: every work tree it lists is whole (a check-out
    // that git was killed in stays locked "initializing") and stands where it
    // says, and no check-out of a switch is left in the state folder.
    const fs::path repository = research(worker) / "repository.git";
    const std::string listing = command_output("/usr/bin/git --git-dir=" + repository.string() + " worktree list --porcelain");
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with("locked") || line.starts_with("prunable")) << listing;
      if (line.starts_with("worktree ") && line.substr(9) != repository.string()) {
        EXPECT_TRUE(fs::is_regular_file(fs::path(line.substr(9)) / ".git")) << listing;
      }
    }
    for (const auto& entry : fs::directory_iterator(research(worker) / "state")) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE((name.starts_with("activation-") && name != "activation-queue") || name.starts_with("projection-"))
          << entry.path() << " is left";
    }
    // Every switch and activation settled, and the source is the account branch's commit.
    for (const char* record : {"git-activation.json", "database-activation.json"}) {
      EXPECT_FALSE(fs::exists(research(worker) / "state" / record)) << record << " is left";
    }
    EXPECT_EQ(command_output("/usr/bin/git -C " + (research(worker) / "source").string() +
                             " status --porcelain --untracked-files=no 2>&1"),
              "");
    EXPECT_EQ(command_output("/usr/bin/git -C " + (research(worker) / "source").string() + " rev-parse HEAD"),
              command_output("/usr/bin/git --git-dir=" + repository.string() + " rev-parse refs/heads/account"));
    // No lock of a killed git.
    for (const auto& entry : fs::recursive_directory_iterator(repository)) {
      EXPECT_NE(entry.path().extension(), ".lock") << entry.path() << " is left";
    }
    // Nor of a check of an official commit's files.
    if (fs::is_directory(research(worker) / "pending" / "verifications")) {
      for (const auto& entry : fs::directory_iterator(research(worker) / "pending" / "verifications")) {
        EXPECT_FALSE(entry.is_directory()) << entry.path() << " is left of a check";
      }
    }
    // Once the desktop has ended nobody holds a job's folder of its own. (A
    // build cut short stays, never reused, as a failed one does, until the
    // cache retention takes it.)
    for (const auto& root : fs::directory_iterator(cache)) {
      if (!root.is_directory() || root.path().filename() == "packages") continue;
      for (const auto& entry : fs::directory_iterator(root.path())) {
        if (!entry.is_directory() || !core::storage_paths::is_short_name(entry.path().filename().string())) continue;
        auto record = core::storage_paths::read_cache_record(entry.path());
        EXPECT_TRUE(record && !record->ephemeral) << entry.path() << " is left of a job";
      }
    }
  }
};

TEST_F(StudioKills, TheAccountsStudioSetUpFromTheBundledReleaseUntilTheRoomsListAnswers) {
  Case which;
  which.name = "studio set-up";
  which.kills = kStudioSetUpKills;
  which.prepare = [&](Worker& worker) {
    prepared_by(which, worker, [this](HostProcess& host, Worker& w) { return sign_in(host, w); });
    if (::testing::Test::HasFailure()) return;
    before_the_studio(worker);
    seed_package_caches(worker);
  };
  which.job = [this](HostProcess& host, Worker& worker) { return studio_set_up(host, worker); };
  which.check = [this](Worker& worker) { check_studio(worker, "1.0.0"); };
  run_case(which);
}

TEST_F(StudioKills, AnOfficialResearchUpdateFromItsDownloadToItsActivation) {
  // The releases are listed once every worker's base stands on 1.0.0.
  std::latch listed(kOfficialUpdateWorkers);
  std::once_flag list;
  Case which;
  which.name = "official update";
  which.kills = kOfficialUpdateKills;
  which.workers = kOfficialUpdateWorkers;
  // The switch of the account's source (the reset that writes it, the check-out of the commit
  // beside it and its removal, the branch's move) and the clean-up of its check-outs.
  which.git_moments = {"*reset --hard *", "*worktree add --detach */state/activation-*",
                       "*worktree remove */state/activation-*", "*update-ref refs/heads/account * *"};
  which.prepare = [&](Worker& worker) {
    struct Arrive {
      std::latch& latch;
      ~Arrive() { latch.arrive_and_wait(); }
    } arrive{listed};
    prepared_by(which, worker, [this](HostProcess& host, Worker& w) { return sign_in(host, w); });
    if (::testing::Test::HasFailure()) return;
    seed_package_caches(worker);
    prepared_by(which, worker, [this](HostProcess& host, Worker& w) { return studio_set_up(host, w); });
  };
  which.job = [&](HostProcess& host, Worker& worker) {
    std::call_once(list, [this] { services().releases().set_list(release_list({"1.0.0", "1.1.0"})); });
    return official_update(host, worker);
  };
  which.check = [this](Worker& worker) { check_studio(worker, kUpdateVersion); };
  run_case(which);
  services().releases().set_list(json::array());
}

// The window closed while the official update's front end builds: the
// managed Node of the run holds the bundle step in a sleep, then goes on with
// it; the close request comes while that sleep runs. From then on no process
// starts below the desktop (neither the bundle, nor the candidate's uv and
// Python checks), and by the time the ordered exit is done none is left.
TEST_F(StudioKills, ClosingTheWindowWhileAnOfficialUpdateBuildsStartsNoProcessAndEndsTheTree) {
  Case which;
  which.name = "close during an update";
  Worker worker = make_worker(0);
  prepared_by(which, worker, [this](HostProcess& host, Worker& w) { return sign_in(host, w); });
  ASSERT_FALSE(HasFailure());
  seed_package_caches(worker);
  prepared_by(which, worker, [this](HostProcess& host, Worker& w) { return studio_set_up(host, w); });
  ASSERT_FALSE(HasFailure());

  // The run's managed Node: the real one, held for a while before the bundle
  // step. npm is found from the Node's folder: its lib folder goes beside it.
  const fs::path managed = test_support::research_package::managed_node();
  const fs::path node = worker.folder.root / "held-node" / "bin" / "node";
  fs::create_directories(node.parent_path());
  fs::create_directory_symlink(managed.parent_path().parent_path() / "lib", node.parent_path().parent_path() / "lib");
  std::ofstream(node) << "#!/bin/sh\ncase \"$*\" in *vite.js*) /bin/sleep 5 ;; esac\nexec " << managed.string()
                      << " \"$@\"\n";
  fs::permissions(node, fs::perms::owner_all);
  worker.environment["KESTROVA_NODE_BIN"] = node.string();
  services().releases().set_list(release_list({"1.0.0", "1.1.0"}));
  struct Unlist {
    Services& services;
    ~Unlist() { services.releases().set_list(json::array()); }
  } unlist{services()};

  HostProcess host({worker.environment, {}, {}, {}, worker.folder.root / "host.log", {}}, *worker.zygote);
  std::optional<json> status;
  const JobResult ready = studio_ready(host, status);
  ASSERT_TRUE(ready.ran == Ran::finished && ready.failure.empty()) << ready.failure;
  const JobResult installed = install_update(host, kUpdateVersion);
  ASSERT_TRUE(installed.ran == Ran::finished && installed.failure.empty()) << installed.failure;

  // The update's merge, its dependencies and type check, up to the held bundle step.
  const auto held = [&] {
    const auto tree = descendants(host.pid());
    return std::any_of(tree.begin(), tree.end(),
                       [](const TreeProcess& p) { return p.state != 'Z' && p.command.starts_with("/bin/sleep"); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (!held()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_text(worker.folder.root / "host.log");
    auto answer = host.call("studio_status");
    ASSERT_TRUE(answer);
    ASSERT_NE(value_text(*answer, "phase"), "error") << answer->dump();
    std::this_thread::sleep_for(10ms);
  }

  // The tree sampled from the close request until the exit is done (what the
  // sampler found is read once it has been joined).
  std::set<std::pair<pid_t, unsigned long long>> before;
  for (const TreeProcess& p : descendants(host.pid())) before.insert(p.key());
  std::vector<TreeProcess> started_after;
  std::optional<std::chrono::steady_clock::duration> emptied;
  const auto requested = std::chrono::steady_clock::now();
  std::jthread sampler([&](std::stop_token stop) {
    std::set<std::pair<pid_t, unsigned long long>> known = before;
    while (!stop.stop_requested()) {
      const auto tree = descendants(host.pid());
      for (const TreeProcess& p : tree) {
        if (known.insert(p.key()).second) started_after.push_back(p);
      }
      if (!emptied && !any_running(tree)) emptied = std::chrono::steady_clock::now() - requested;
      std::this_thread::sleep_for(2ms);
    }
  });
  const std::optional<int> code = host.exit();
  const auto answered = std::chrono::steady_clock::now() - requested;
  const auto left = descendants(host.pid());
  sampler.request_stop();
  sampler.join();
  const HostProcess::End end = host.wait();

  EXPECT_EQ(code, 0);
  EXPECT_FALSE(end.killed);
  std::string started;
  for (const TreeProcess& p : started_after) started += "\n  " + p.command;
  EXPECT_TRUE(started_after.empty()) << "started after the close request:" << started;
  std::string running;
  for (const TreeProcess& p : left) running += p.state != 'Z' ? "\n  " + p.command : std::string();
  EXPECT_FALSE(any_running(left)) << "still running when the exit was done:" << running;
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "close during an update: the tree ended " << (emptied ? std::to_string(ms(*emptied)) : "-")
            << " ms and the exit was done " << ms(answered) << " ms after the close request\n";
}

}  // namespace
}  // namespace kestrova::kill_desktop
