#pragma once

// What the desktop's kill tests share: the fixture services of the test's
// process, the workers that each run chains of killed runs on a data root of
// their own, and the steps of the jobs that later jobs start from.

#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_kill_harness.hpp"
#include "kestrova/runtime/profiles/environment.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/data_service.hpp"
#include "kestrova/test_support/market_objects.hpp"
#include "kestrova/test_support/release_service.hpp"
#include "studio/release_settings.hpp"
#include "update/release_config.hpp"

namespace kestrova::kill_desktop {

using test_support::FixtureAccountService;
using test_support::FixtureDataService;
using test_support::FixtureReleaseService;

// A job run's step that needs an answer: the answer, or the process's end.
#define KILL_STEP(name, expression)                            \
  auto name = (expression);                                    \
  if (!name) return JobResult::ended();                        \
  if (!name->value("ok", false)) return JobResult::failed(#expression ": " + name->dump())

// The fixture account service, with the SMS codes it tells kept by phone;
// its data service with the free plan of the committed Parquet objects on
// the build's dataset host; its release service on the build's release and
// update hosts. All on loopback, shared by every worker.
class Services {
 public:
  Services()
      : account_(options()),
        data_(account_, data_options()),
        releases_(account_, release_host(), release_redirects(),
                  std::string(desktop::update::release_config::service_host())) {
    data_.set_free(test_support::market_objects::free_datasets());
  }

  std::string base_url() const { return account_.base_url(); }
  FixtureAccountService& account() { return account_; }
  FixtureDataService& data() { return data_; }
  FixtureReleaseService& releases() { return releases_; }

  // The last code told for `phone`.
  std::string code_for(const std::string& phone) {
    std::lock_guard lock(mutex_);
    return codes_[phone];
  }

 private:
  FixtureAccountService::Options options() {
    FixtureAccountService::Options options;
    options.announce = [this](const std::string& line) {
      const std::string prefix = "短信验证码 ";
      if (!line.starts_with(prefix)) return;
      const std::string rest = line.substr(prefix.size());
      const auto colon = rest.find("：");
      if (colon == std::string::npos) return;
      std::lock_guard lock(mutex_);
      codes_[rest.substr(0, colon)] = rest.substr(colon + std::string_view("：").size());
    };
    return options;
  }

  static FixtureDataService::Options data_options() {
    FixtureDataService::Options options;
    options.dataset_host = runtime::ObjectHosts::build().dataset_host;
    return options;
  }
  static std::string release_host() {
    return base::parse_url(std::string(desktop::studio::release_settings::kDownloadBase))->host.value_or("");
  }
  static std::vector<std::string> release_redirects() {
    const auto& hosts = desktop::studio::release_settings::kRedirectHosts;
    return {hosts.begin(), hosts.end()};
  }

  std::mutex mutex_;
  std::map<std::string, std::string> codes_;
  FixtureAccountService account_;
  FixtureDataService data_;
  FixtureReleaseService releases_;
};

// One chain's worker: a folder with the data root, its own instance and homes.
struct Worker {
  int number = 0;
  ChainFolder folder;
  std::string phone;
  std::map<std::string, std::string> environment;
  fs::path program_folder;  // empty: the build's desktop folder
  std::shared_ptr<Zygote> zygote = std::make_shared<Zygote>();
  fs::path git_folder;  // the stand-in private git and its moments, for a case with git moments
};

// What a case does: its base state (made once per worker and put back before
// each chain), the job itself, and what a finished job must have left.
struct Case {
  std::string name;
  int kills = 0;    // at least this many, spread over the workers
  int workers = 3;  // chains at once
  int chain = 6;    // kills before the run that must finish
  // Each chain under an instance of its own: the job makes what the
  // keyring keeps by instance (a sign-in), which putting the data root back
  // would not take away.
  bool fresh_instance = false;
  // Commands of the desktop's git (fnmatch patterns of their arguments): half of the kills come
  // at a call of the first git of the run that matches one of them, drawn from the calls it made
  // in the whole run, while the desktop's git runs through the stand-in of git_moment.c.
  std::vector<std::string> git_moments;
  std::function<void(Worker&)> prepare;
  std::function<JobResult(HostProcess&, Worker&)> job;
  std::function<void(Worker&)> check;
};

class DesktopKills : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A request written to a desktop that was just killed fails; it must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    services_ = new Services();
  }
  static void TearDownTestSuite() {
    delete services_;
    services_ = nullptr;
  }

  void SetUp() override {
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
    // A memory file system where there is room on one: the runs make and
    // remove thousands of files, which costs a disk's file system far more.
    std::string pattern = ((on_disk_ ? fs::path("/tmp") : scratch_parent()) / "kestrova-desktop-kill-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // KESTROVA_KEEP_KILL_FOLDERS=1 keeps them after a pass as well.
    const bool keep = HasFailure() || std::getenv("KESTROVA_KEEP_KILL_FOLDERS") != nullptr;
    if (!scratch_.empty() && !keep) fs::remove_all(scratch_, ignored);
    if (keep) std::cerr << "kept for a look: " << scratch_ << "\n";
  }

  Services& services() { return *services_; }

  // Cases whose workers link the machine's package caches in keep their
  // folders on the caches' own file system.
  bool on_disk_ = false;

  static fs::path scratch_parent() {
    struct statvfs room {};
    constexpr unsigned long long kEnough = 4ULL << 30;
    if (::statvfs("/dev/shm", &room) == 0 && static_cast<unsigned long long>(room.f_bavail) * room.f_frsize >= kEnough &&
        ::access("/dev/shm", W_OK) == 0) {
      return "/dev/shm";
    }
    return "/tmp";
  }

  Worker make_worker(int number) {
    Worker worker;
    worker.number = number;
    worker.folder.root = scratch_ / ("worker-" + std::to_string(number));
    worker.folder.instance = "kill-" + std::to_string(::getpid()) + "-" + std::to_string(number);
    worker.phone = "1390000" + std::to_string(1000 + number);
    fs::create_directories(worker.folder.root);
    std::map<std::string, std::string>& env = worker.environment;
    for (const char* name : {"PATH", "HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "KESTROVA_PRIVATE_KEYRING",
                             "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    const fs::path& root = worker.folder.root;
    env["LANG"] = "C.UTF-8";
    env["NO_PROXY"] = "127.0.0.1,localhost";
    env["XDG_DATA_HOME"] = (root / "share").string();
    env["XDG_CONFIG_HOME"] = worker.folder.config().string();
    env["XDG_CACHE_HOME"] = (root / "cache-home").string();
    env["TMPDIR"] = (root / "tmp").string();
    env["KESTROVA_DATA_DIR"] = worker.folder.data().string();
    env["KESTROVA_INSTANCE_ID"] = worker.folder.instance;
    env["KESTROVA_GIT_BIN"] = "/usr/bin/git";
    env["KESTROVA_SERVER_URL"] = services().base_url();
    // The dataset host, the release hosts and the update host lead to the fixtures.
    env["KESTROVA_DATA_CA_FILE"] = services().data().ca_file().string();
    env["KESTROVA_DATA_CONNECT_TO"] = services().data().connect_to();
    env["KESTROVA_RELEASE_CA_FILE"] = services().releases().ca_file().string();
    env["KESTROVA_RELEASE_CONNECT_TO"] = services().releases().connect_to();
    for (const char* folder : {"share", "config", "cache-home", "tmp"}) fs::create_directories(root / folder);
    return worker;
  }

  // The folders a run may change, saved and put back.
  static std::vector<std::string> run_folders() { return {"data", "config", "share", "cache-home", "tmp"}; }
  static void save(Worker& worker) {
    for (const std::string& folder : run_folders()) {
      copy_tree(worker.folder.root / folder, worker.folder.saved() / folder);
    }
  }
  static void restore(Worker& worker) {
    for (const std::string& folder : run_folders()) {
      copy_tree(worker.folder.saved() / folder, worker.folder.root / folder);
    }
  }

  // One run of `job`; the run's log goes beside the data root.
  // How a run is killed: right before a counted call, right after a folder made, or at a time.
  struct Kill {
    std::optional<long> at_call;
    std::optional<long> after_made;
    std::optional<std::chrono::milliseconds> after_time;
    std::optional<std::pair<long, std::string>> in_git;  // at this call of the first git matching
    std::string text() const {
      if (in_git) return "killed at call " + std::to_string(in_git->first) + " of git " + in_git->second;
      if (at_call) return "killed at call " + std::to_string(*at_call);
      if (after_made) return "killed after folder " + std::to_string(*after_made);
      if (after_time) return "killed at " + std::to_string(after_time->count()) + " ms";
      return "not killed";
    }
  };

  JobResult run(const Case& which, Worker& worker, const Kill& kill, std::optional<fs::path> count = std::nullopt) {
    HostProcess::Options options{worker.environment, kill.at_call, kill.after_made, count, worker.folder.root / "host.log",
                                 worker.program_folder};
    const std::optional<std::chrono::milliseconds> kill_after = kill.after_time;
    HostProcess host(options, *worker.zygote);
    std::jthread timer;
    if (kill_after) {
      // Asleep until the moment or the job's end, whichever comes first.
      timer = std::jthread([&host, delay = *kill_after](std::stop_token stop) {
        const auto until = std::chrono::steady_clock::now() + delay;
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        if (!woken.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested()) host.kill_now();
      });
    }
    JobResult result = which.job(host, worker);
    if (timer.joinable()) {
      timer.request_stop();
      timer.join();
    }
    const HostProcess::End end = host.wait();
    if (!result.failure.empty()) return result;
    // Killed on its way out, after the job was done: a kill like the others.
    if (result.ran == Ran::finished && end.killed) return JobResult::ended();
    if (result.ran == Ran::finished && end.code != 0) {
      return JobResult::failed("the job finished but the desktop ended with " + std::to_string(end.code));
    }
    if (result.ran == Ran::ended && !end.killed) {
      return JobResult::failed("the desktop ended on its own with " + std::to_string(end.code) + " before the job finished");
    }
    return result;
  }

  // The git moments of the next run: lines "<call> <pattern>" (none: every git runs as it is).
  static void arm_git(const Worker& worker, const std::vector<std::pair<long, std::string>>& moments) {
    if (worker.git_folder.empty()) return;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(worker.git_folder, error)) {
      if (entry.path().filename().string().starts_with("git-moments")) fs::remove(entry.path(), error);
    }
    if (moments.empty()) return;
    std::ofstream file(worker.git_folder / "git-moments");
    for (const auto& [call, pattern] : moments) file << call << ' ' << pattern << '\n';
  }

  // The calls the git of each moment made in the run just ended (0 when none ran).
  static std::vector<long> git_calls(const Worker& worker, std::size_t moments) {
    std::vector<long> calls(moments, 0);
    for (std::size_t i = 0; i < moments; ++i) {
      std::istringstream(read_text(worker.git_folder / ("git-moments." + std::to_string(i) + ".count"))) >> calls[i];
    }
    return calls;
  }

  // The whole case: each worker makes its base, measures a whole run, then
  // runs chains of killed runs, each ended by one that must finish.
  // KESTROVA_KILL_SCALE multiplies every case's kills (the longer run of docs/BUILD.md).
  // KESTROVA_KILL_SEED moves every worker's draws (other kills than the suite's).
  static unsigned kill_seed() {
    const char* seed = std::getenv("KESTROVA_KILL_SEED");
    return seed != nullptr ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 0U;
  }

  static int kills_wanted(const Case& which) {
    const char* scale = std::getenv("KESTROVA_KILL_SCALE");
    const double factor = scale != nullptr ? std::atof(scale) : 1.0;
    return std::max(1, static_cast<int>(which.kills * (factor > 0 ? factor : 1.0)));
  }

  void run_case(const Case& which) {
    const int wanted = kills_wanted(which);
    std::atomic<int> kills{0};
    std::atomic<bool> failed{false};
    std::mutex report;
    std::vector<std::string> failures;
    const auto fail = [&](const Worker& worker, const std::string& text) {
      std::lock_guard lock(report);
      failures.push_back("worker " + std::to_string(worker.number) + ": " + text);
      failed = true;
    };
    std::vector<std::thread> threads;
    for (int number = 0; number < which.workers; ++number) {
      threads.emplace_back([&, number] {
        Worker worker = make_worker(number);
        if (which.prepare) which.prepare(worker);
        if (::testing::Test::HasFailure()) {
          fail(worker, "its base could not be made");
          return;
        }
        save(worker);
#ifdef KESTROVA_GIT_MOMENT_PATH
        if (!which.git_moments.empty()) {
          worker.git_folder = worker.folder.root / "git";
          fs::create_directories(worker.git_folder);
          fs::copy_file(KESTROVA_GIT_MOMENT_PATH, worker.git_folder / "git", fs::copy_options::overwrite_existing);
          worker.environment["KESTROVA_GIT_BIN"] = (worker.git_folder / "git").string();
          // Folders kept for a look also tell which git commands each run made.
          if (std::getenv("KESTROVA_KEEP_KILL_FOLDERS") != nullptr) std::ofstream(worker.git_folder / "git-commands");
        }
#endif
        std::vector<std::pair<long, std::string>> counting;
        for (const std::string& pattern : which.git_moments) counting.emplace_back(0, pattern);
        arm_git(worker, counting);
        // A whole run from the base: how many calls it makes and how long it takes.
        const fs::path counted = worker.folder.root / "calls";
        const auto started = std::chrono::steady_clock::now();
        JobResult whole = run(which, worker, Kill{}, counted);
        const auto took = std::chrono::steady_clock::now() - started;
        std::vector<long> git_calls_made;
        if (!worker.git_folder.empty()) git_calls_made = git_calls(worker, which.git_moments.size());
        std::vector<std::size_t> git_moments;
        for (std::size_t i = 0; i < git_calls_made.size(); ++i) {
          if (git_calls_made[i] > 0) git_moments.push_back(i);
        }
        arm_git(worker, {});
        if (!whole.failure.empty() || whole.ran != Ran::finished) {
          fail(worker, "a whole run: " + whole.failure);
          return;
        }
        long calls = 0;
        long made = 0;
        std::istringstream(read_text(counted)) >> calls >> made;
        {
          std::lock_guard lock(report);
          std::cout << which.name << ": worker " << number << "'s whole run makes " << calls << " calls and " << made
                    << " folders in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
          for (std::size_t i = 0; i < git_calls_made.size(); ++i) {
            std::cout << which.name << ": its git " << which.git_moments[i] << " makes " << git_calls_made[i]
                      << " calls\n";
          }
        }
        std::mt19937 random(static_cast<unsigned>(number * 7919 + 17 + kill_seed()));
        int chains = 0;
        while (!failed && kills < wanted) {
          restore(worker);
          if (which.fresh_instance) {
            worker.environment["KESTROVA_INSTANCE_ID"] = worker.folder.instance + "-" + std::to_string(++chains);
          }
          for (int link = 0; link < which.chain && !failed; ++link) {
            // Two of five right before a counted call, two right after a folder was made (before
            // the step that records it), one at a time.
            Kill kill;
            const auto draw = random() % 5;
            if (!git_moments.empty() && random() % 2 == 0) {
              const std::size_t moment = git_moments[random() % git_moments.size()];
              const long at = std::uniform_int_distribution<long>(1, git_calls_made[moment])(random);
              kill.in_git = std::pair(at, which.git_moments[moment]);
            } else if (draw < 2) {
              kill.at_call = std::uniform_int_distribution<long>(1, std::max(1L, calls))(random);
            } else if (draw < 4) {
              kill.after_made = std::uniform_int_distribution<long>(1, std::max(1L, made))(random);
            } else {
              const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
              kill.after_time = std::chrono::milliseconds(std::uniform_int_distribution<long>(1, std::max<long>(2, span))(random));
            }
            arm_git(worker, kill.in_git ? std::vector{*kill.in_git} : std::vector<std::pair<long, std::string>>{});
            JobResult killed = run(which, worker, kill);
            arm_git(worker, {});
            if (!killed.failure.empty()) {
              fail(worker, "after " + std::to_string(link) + " kills in the chain, the run " + kill.text() + ": " +
                               killed.failure);
              return;
            }
            if (killed.ran == Ran::finished) break;  // it got past its kill
            ++kills;
            if (kill.in_git) {
              std::lock_guard lock(report);
              std::cout << which.name << ": worker " << number << " " << kill.text() << "\n";
            }
          }
          JobResult last = run(which, worker, Kill{});
          if (!last.failure.empty() || last.ran != Ran::finished) {
            fail(worker, "the run after the kills did not finish the job: " + last.failure);
            return;
          }
          const auto stray = stray_entries(worker.folder.data());
          if (!stray.empty()) {
            std::string text = "left behind:";
            for (const auto& entry : stray) text += "\n  " + entry;
            fail(worker, text);
            return;
          }
          // The test's failures are counted for all workers at once: the
          // checks run one at a time, so that each sees only its own.
          if (which.check) {
            std::lock_guard checking(check_mutex_);
            const int before = failed_parts();
            which.check(worker);
            if (failed_parts() > before) {
              fail(worker, "the finished job's check failed");
              return;
            }
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (const std::string& text : failures) ADD_FAILURE() << which.name << ": " << text;
    EXPECT_GE(kills.load(), wanted) << which.name;
    std::cout << which.name << ": " << kills.load() << " kills\n";
  }

  // ---- the jobs' steps -----------------------------------------------------

  // The start-up, until the desktop answers its commands.
  static std::optional<json> started(HostProcess& host) { return host.call("startup_wait"); }

  // Waits (at most `limit`) until `done` holds, asking `command` every 20 ms;
  // none once the process ended, else the last answer.
  static std::optional<json> poll(HostProcess& host, const std::string& command, const std::function<bool(const json&)>& done,
                                  std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto answer = host.call(command);
      if (!answer) return std::nullopt;
      if (done(*answer) || std::chrono::steady_clock::now() >= deadline) return answer;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The execution environment's record, as the runtime of an account keeps it.
  static json environment_record(const Worker& worker) {
    return json::parse(read_text(worker.folder.data() / "execution-environment.json"), nullptr, false);
  }

  // The runtime checks its environment when it opens. One that a kill cut short says so
  // ("上次环境检查未完成，请重新检查"), and the user checks again. Finished once it is ready.
  static JobResult environment_ready(HostProcess& host) {
    for (bool asked = false;;) {
      auto environment = poll(host, "bootstrap", [](const json& answer) {
        const std::string status = answer.value("value", json::object()).value("environment", json::object()).value("status", "");
        return status == "ready" || status == "failed";
      });
      if (!environment) return JobResult::ended();
      const json state = environment->value("value", json::object()).value("environment", json::object());
      if (state.value("status", "") == "ready") return JobResult::finished();
      if (state.value("message", json()) != std::string(runtime::kEnvironmentInterrupted) || asked) {
        return JobResult::failed("the execution environment: " + environment->dump());
      }
      KILL_STEP(again, host.call("check_environment"));
      asked = true;
    }
  }

  // A sign-in by phone, unless the desktop came back signed in, and the
  // account's runtime open with its execution environment checked.
  JobResult sign_in(HostProcess& host, Worker& worker) {
    KILL_STEP(ready, started(host));
    KILL_STEP(scope, host.call("profile_scope"));
    if (scope->value("value", json()) == "guest") {
      KILL_STEP(challenge, host.call("account_send_code", {{"phone", worker.phone}}));
      KILL_STEP(login, host.call("account_login", {{"challengeId", challenge->at("value").at("challenge_id")},
                                                   {"code", services().code_for(worker.phone)}}));
    }
    if (JobResult checked = environment_ready(host); checked.ran != Ran::finished || !checked.failure.empty()) {
      return checked;
    }
    KILL_STEP(signed_in, host.call("profile_scope"));
    if (signed_in->value("value", json()) == "guest") return JobResult::failed("still the guest");
    auto code = host.exit();
    if (!code) return JobResult::ended();
    return JobResult::finished();
  }

  // The desktop's own first sync of the free plan after the start, until the
  // data is ready.
  JobResult market_sync(HostProcess& host, Worker&) {
    KILL_STEP(ready, started(host));
    auto status = poll(host, "data_status", [](const json& answer) {
      const json value = answer.value("value", json::object());
      return (value.value("initial_ready", false) && !value.value("running", true)) ||
             (!value.value("error", json()).is_null() && !value.value("running", true));
    });
    if (!status) return JobResult::ended();
    const json value = status->value("value", json::object());
    if (!value.value("initial_ready", false)) return JobResult::failed("the market data: " + status->dump());
    auto code = host.exit();
    if (!code) return JobResult::ended();
    return JobResult::finished();
  }

  // Makes the worker's base: `job` run once without a kill; fails the test otherwise.
  void prepared_by(const Case& which, Worker& worker, const std::function<JobResult(HostProcess&, Worker&)>& job) {
    Case before = which;
    before.job = job;
    const JobResult result = run(before, worker, Kill{});
    ASSERT_TRUE(result.failure.empty() && result.ran == Ran::finished) << result.failure;
  }

  // The failed assertions of the running test so far.
  static int failed_parts() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed();
    return failed;
  }

  fs::path scratch_;
  std::mutex check_mutex_;
  static inline Services* services_ = nullptr;
};

}  // namespace kestrova::kill_desktop
