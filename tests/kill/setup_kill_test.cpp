// Installs through the setup program ended with SIGKILL after each of its durable steps in turn
// (the kestrova-setup-kill build counts them), and at random moments of a long copy. After every
// kill, and after the recovery that follows it: a desktop cannot start while the job is open; the
// recovery leaves the old installation or the new one, byte for byte, with its record and
// registration, and no job; the data root keeps its identity; and the next install completes.
// The recovery is an explicit recover or, after the commit's kills, also the inspect or the prepare
// of an installer that knows nothing of the kill, and the commands that judge an installation from
// its program folder.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::setup {
namespace {

namespace fs = std::filesystem;
using test_support::file_tree;
using test_support::read_file;
using test_support::SetupPackageSpec;
using test_support::SetupRun;
using test_support::write_file;
using core::TextResult;

constexpr std::string_view kKillInstance = "fixture-kill";

// A small program: few files, so that the steps stay few, one of them nested.
SetupPackageSpec kill_v1() {
  SetupPackageSpec spec;
  spec.instance = std::string(kKillInstance);
  spec.files = {{"kestrova-desktop", "#!/bin/sh\necho 'Kestrova 1.0.0'\n"},
                {"resources/app.txt", "application resources\n"},
                {"obsolete.txt", "dropped by the next version\n"}};
  return spec;
}

SetupPackageSpec kill_v2() {
  SetupPackageSpec spec = kill_v1();
  spec.version = "1.1.0";
  spec.files["kestrova-desktop"] = "#!/bin/sh\necho 'Kestrova 1.1.0'\n";
  spec.files.erase("obsolete.txt");
  spec.files["resources/new.txt"] = "new in 1.1.0\n";
  return spec;
}

std::optional<nlohmann::json> kill_json(const fs::path& file) {
  const auto text = read_file(file);
  if (!text) return std::nullopt;
  return nlohmann::json::parse(*text);
}

class SetupKills : public ::testing::Test {
 protected:
  struct Scenario {
    const char* name;
    std::optional<SetupPackageSpec> old;  // installed before the job
    SetupPackageSpec next;                // what the job installs
    std::optional<SetupPackageSpec> then = std::nullopt;  // installed after the recovery; else `next`
  };

  fs::path root() const { return scratch_.path() / "run"; }
  fs::path pointer() const { return folders_.application / "config" / "setup.json"; }

  // The whole state of an installation: its folders and the registry store.
  void save(const std::string& name) {
    const fs::path saved = scratch_.path() / "saved" / name;
    fs::remove_all(saved);
    fs::create_directories(saved);
    fs::copy(root() / "chosen", saved / "chosen", fs::copy_options::recursive);
    if (fs::exists(runner_.registry_folder())) fs::copy(runner_.registry_folder(), saved / "registry", fs::copy_options::recursive);
  }
  void restore(const std::string& name) {
    const fs::path saved = scratch_.path() / "saved" / name;
    fs::remove_all(root() / "chosen");
    fs::remove_all(runner_.registry_folder());
    fs::copy(saved / "chosen", root() / "chosen", fs::copy_options::recursive);
    if (fs::exists(saved / "registry")) fs::copy(saved / "registry", runner_.registry_folder(), fs::copy_options::recursive);
  }

  fs::path package(const SetupPackageSpec& spec) {
    const fs::path folder = scratch_.path() / "packages" / (spec.version + "-" + std::to_string(spec.files.size()));
    if (!fs::exists(folder)) test_support::build_setup_package(folder, spec);
    return folder / "setup-package.json";
  }

  SetupRun killed(const std::string& variable, long step, const std::function<SetupRun()>& run) {
    killer_.environment[variable] = std::to_string(step);
    SetupRun done = run();
    killer_.environment.erase(variable);
    return done;
  }

  // The folders as the scenario starts: its old installation with files of the user beside it.
  void lay_out(const Scenario& scenario) {
    fs::remove_all(root() / "chosen");
    fs::remove_all(runner_.registry_folder());
    fs::create_directories(root() / "chosen");
    if (scenario.old) {
      const auto done = front_end_.install(package(*scenario.old), folders_);
      ASSERT_TRUE(done.ok()) << done.error();
      write_file(folders_.program / "notes.txt", "the user's own\n");
      write_file(folders_.application / "notes" / "mine.txt", "the user's data\n");
    }
    save("base");
  }

  // Prepare and stage without a kill; answers the job.
  fs::path prepared(const Scenario& scenario) {
    const auto run = front_end_.prepare(package(scenario.next), folders_);
    const auto result = run.result();
    EXPECT_TRUE(result && result->at("status") == "ok") << run.error();
    if (!result || !result->contains("job")) return {};
    test_support::SetupFrontEnd::stage(package(scenario.next), fs::path(result->at("stage")));
    return fs::path(result->at("job"));
  }

  std::optional<std::string> storage_id() const {
    const auto identity = kill_json(folders_.application / "config" / "storage.json");
    if (!identity) return std::nullopt;
    return identity->at("storage_id").get<std::string>();
  }

  // The phase of the job the pointer names, or none.
  std::optional<std::string> open_phase() const {
    const auto job = kill_json(pointer());
    if (!job) return std::nullopt;
    const auto transaction = kill_json(fs::path(job->get<std::string>()) / "transaction.json");
    if (!transaction) return std::nullopt;
    return transaction->at("phase").get<std::string>();
  }

  // Right after a kill: an open job keeps a desktop out.
  void expect_desktop_kept_out(const std::string& where) {
    if (!fs::exists(pointer())) return;
    const auto lock = install::install_record::acquire_runtime_lock(folders_.application, install::LockMode::shared);
    EXPECT_EQ(lock ? std::string("granted") : lock.error(), install::kSetupUnfinished) << where;
  }

  // After a recovery: the old installation or the new one, whole, and no job. Answers whether it is
  // the new one.
  // A kill between a job's transaction file and its pointer (a prepare before it writes the
  // pointer, a finish after it removed it) leaves a job that nothing names: it may stay, but never
  // one that has begun to apply.
  // With `job_open`, a prepare that recovered has just opened the next job, which the pointer names.
  bool expect_settled(const Scenario& scenario, const std::string& where, bool job_open = false) {
    if (!job_open) {
      EXPECT_FALSE(fs::exists(pointer())) << where;
    }
    const fs::path jobs = folders_.application / "temp" / "setup";
    if (fs::exists(jobs)) {
      for (const auto& entry : fs::recursive_directory_iterator(jobs)) {
        if (entry.path().filename() != "transaction.json") continue;
        const auto left = kill_json(entry.path());
        EXPECT_TRUE(left && left->at("phase") != "applying") << where << ": " << entry.path();
      }
    }
    const auto record = kill_json(folders_.program / ".kestrova-install.json");
    const bool is_next = record && record->at("package").at("version") == scenario.next.version;
    const SetupPackageSpec* expected = is_next ? &scenario.next : scenario.old ? &*scenario.old : nullptr;
    auto tree = file_tree(folders_.program);
    tree.erase(".kestrova-install.json");
    auto registered = install::registration::read_registration(*registry_, kKillInstance);
    if (!expected) {
      EXPECT_FALSE(record) << where;
      EXPECT_EQ(tree, (std::map<std::string, std::string>{})) << where << ": the first install is gone";
      EXPECT_EQ(registered, TextResult<std::optional<fs::path>>(std::nullopt)) << where;
      return false;
    }
    auto files = test_support::setup_program_tree(*expected);
    if (scenario.old) {
      files["notes.txt"] = "the user's own\n";
      EXPECT_EQ(read_file(folders_.application / "notes" / "mine.txt"), "the user's data\n") << where;
    }
    EXPECT_TRUE(record) << where;
    EXPECT_EQ(tree, files) << where << ": version " << expected->version;
    EXPECT_EQ(registered, TextResult<std::optional<fs::path>>(folders_.program)) << where;
    return is_next;
  }

  // A digest of the whole state: every folder and file of the installation, and the registry.
  std::string state_digest() const {
    std::string text;
    for (const fs::path& top : {root() / "chosen", runner_.registry_folder()}) {
      if (!fs::exists(top)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        text += entry.path().string() + (entry.is_directory() ? "/" : "=" + read_file(entry.path()).value_or("?")) + "\n";
      }
    }
    return base::sha256_hex(text);
  }

  // The next install goes through and the data root keeps one market folder. A state that an
  // earlier kill already left was checked so once (the install does the same from the same state).
  // With `recovering`, the state is the kill's own: prepare settles it first, and the installation
  // it then prepares over is the old one or the new one, whole.
  void expect_next_install(const Scenario& scenario, const std::optional<std::string>& identity, const std::string& where,
                           bool recovering = false) {
    if (!checked_states_.insert(state_digest()).second) return;
    const SetupPackageSpec next = then(scenario);
    // The front end's sequence; prepare runs the inspection itself.
    const auto prepare = front_end_.prepare(package(next), folders_);
    const auto prepared = prepare.result();
    ASSERT_TRUE(prepared && prepared->at("status") == "ok") << where << ": " << prepare.error();
    if (recovering) {
      EXPECT_EQ(prepared->at("previous"), installed_version(expect_settled(scenario, where + ", prepared", true), scenario))
          << where;
    }
    test_support::SetupFrontEnd::stage(package(next), fs::path(prepared->at("stage")));
    const auto commit = front_end_.commit(fs::path(prepared->at("job")));
    EXPECT_EQ(commit.exit_code, 0) << where << ": " << commit.error();
    const auto roots = kill_json(folders_.application / "config" / "market-roots.json");
    EXPECT_TRUE(roots && roots->size() == 1) << where;
    if (identity) {
      EXPECT_EQ(storage_id(), identity) << where << ": the data root keeps its identity";
    }
    const auto record = kill_json(folders_.program / ".kestrova-install.json");
    EXPECT_TRUE(record && record->at("package").at("version") == next.version) << where;
  }

  static SetupPackageSpec then(const Scenario& scenario) { return scenario.then ? *scenario.then : scenario.next; }
  // The version an inspection reports as installed once the job is settled: the new one, the old
  // one, or none.
  static std::string installed_version(bool is_next, const Scenario& scenario) {
    if (is_next) return scenario.next.version;
    return scenario.old ? scenario.old->version : std::string();
  }

  // What the front end runs first after a kill: recover; or, as an installer that knows nothing of
  // the kill does, inspect or straight away prepare, which settle what the kill left themselves.
  enum class Road { recover, inspect, prepare };

  // After a kill: the desktop is kept out, the road's first run settles, the next install completes.
  void after_kill(const Scenario& scenario, const std::string& where, std::optional<std::string> identity,
                  Road road = Road::recover) {
    expect_desktop_kept_out(where);
    if (!identity) identity = storage_id();
    if (road == Road::prepare) {
      expect_next_install(scenario, identity, where + ", then prepared", true);
      return;
    }
    std::optional<test_support::SetupResult> inspected;
    if (road == Road::inspect) {
      const auto inspect = front_end_.inspect(package(then(scenario)), folders_);
      EXPECT_EQ(inspect.exit_code, 0) << where << ": inspect: " << inspect.error();
      if (auto result = inspect.result()) inspected = *result;
    } else {
      const auto recover = front_end_.recover(folders_.application, kKillInstance);
      EXPECT_EQ(recover.exit_code, 0) << where << ": " << recover.error();
    }
    if (!identity) identity = storage_id();
    const bool is_next = expect_settled(scenario, where);
    if (inspected) {
      EXPECT_EQ(inspected->at("previous"), installed_version(is_next, scenario)) << where << ": inspected";
      EXPECT_EQ(inspected->at("program"), folders_.program.string()) << where;
    }
    if (storage_id() || identity) {
      EXPECT_EQ(storage_id(), identity) << where;
    }
    expect_next_install(scenario, identity, where);
  }

  std::set<std::string> checked_states_;
  test_support::TemporaryFolder scratch_{"kestrova-setup-kill", true};
  test_support::SetupRunner runner_{KESTROVA_SETUP_PATH, root() / "work"};
  test_support::SetupRunner killer_{KESTROVA_SETUP_KILL_PATH, root() / "work"};
  test_support::SetupFrontEnd front_end_{runner_};
  test_support::SetupFrontEnd kill_front_end_{killer_};
  test_support::SetupFolders folders_{root() / "chosen" / "program", root() / "chosen" / "data",
                                      root() / "chosen" / "market"};
  std::unique_ptr<install::registry_access::Registry> registry_ =
      install::registry_access::store_registry(runner_.registry_folder());

  // The steps of prepare, commit and recover, each killed in turn; then the cases that need a job
  // stopped part-way. Answers the job of the commit's kills.
  void run_matrix(const Scenario& scenario, fs::path& job);
};

void SetupKills::run_matrix(const Scenario& scenario, fs::path& job) {
  {
    lay_out(scenario);
    if (HasFatalFailure()) return;
    const auto base_identity = storage_id();

    long steps = 0;
    for (long n = 1;; ++n) {
      restore("base");
      const std::string where = std::string(scenario.name) + ", prepare killed at step " + std::to_string(n);
      const auto run = killed("KESTROVA_SETUP_KILL_AT", n, [&] { return kill_front_end_.prepare(package(scenario.next), folders_); });
      if (!run.signal) {
        EXPECT_EQ(run.exit_code, 0) << where << ": " << run.error();
        steps = n - 1;
        break;
      }
      ASSERT_EQ(run.signal, SIGKILL) << where;
      after_kill(scenario, where, base_identity);
      if (HasFailure()) return;
    }
    EXPECT_GE(steps, 3) << scenario.name;

    restore("base");
    job = prepared(scenario);
    ASSERT_FALSE(job.empty());
    const auto identity = storage_id();
    save("prepared");
    long first_applying = 0, last_applying = 0;
    bool committed_saved = false;
    for (long n = 1;; ++n) {
      restore("prepared");
      const std::string where = std::string(scenario.name) + ", commit killed at step " + std::to_string(n);
      const auto run = killed("KESTROVA_SETUP_KILL_AT", n, [&] { return kill_front_end_.commit(job); });
      if (!run.signal) {
        EXPECT_EQ(run.exit_code, 0) << where << ": " << run.error();
        steps = n - 1;
        break;
      }
      ASSERT_EQ(run.signal, SIGKILL) << where;
      const auto phase = open_phase();
      if (phase == "applying") {
        if (first_applying == 0) first_applying = n;
        last_applying = n;
        save("applying");
      }
      if (phase == "committed" && !committed_saved) {
        save("committed");
        committed_saved = true;
      }
      // The front end's three roads in turn.
      constexpr Road roads[] = {Road::recover, Road::inspect, Road::prepare};
      after_kill(scenario, where, identity, roads[n % 3]);
      if (HasFailure()) return;
    }
    std::cout << scenario.name << ": commit has " << steps << " steps, \"applying\" from " << first_applying
              << " to " << last_applying << "\n";
    ASSERT_GT(first_applying, 0);
    ASSERT_TRUE(committed_saved);

    // The most that a rollback has to undo, with recover killed at each of its steps.
    bool cancelled_refused = false;
    for (long m = 1;; ++m) {
      restore("applying");
      const std::string where = std::string(scenario.name) + ", recover killed at step " + std::to_string(m);
      const auto run = killed("KESTROVA_SETUP_KILL_AT", m, [&] { return kill_front_end_.recover(folders_.application, kKillInstance); });
      if (!run.signal) {
        EXPECT_EQ(run.exit_code, 0) << where << ": " << run.error();
        EXPECT_FALSE(expect_settled(scenario, where)) << "the applying job is rolled back";
        break;
      }
      ASSERT_EQ(run.signal, SIGKILL) << where;
      // A job whose rollback is done but not yet cleared can never be applied again.
      if (open_phase() == "cancelled" && !cancelled_refused) {
        const auto before = file_tree(root() / "chosen");
        EXPECT_EQ(front_end_.commit(job).error(), "安装任务已结束或正在恢复，不能提交") << where;
        EXPECT_EQ(file_tree(root() / "chosen"), before) << where;
        cancelled_refused = true;
      }
      after_kill(scenario, where, identity);
      if (HasFailure()) return;
    }
    EXPECT_TRUE(cancelled_refused) << scenario.name;

    // A failed step of the apply rolls the commit back at once.
    for (long n : {first_applying + 1, last_applying}) {
      restore("prepared");
      const std::string where = std::string(scenario.name) + ", commit failing at step " + std::to_string(n);
      const auto run = killed("KESTROVA_SETUP_FAIL_AT", n, [&] { return kill_front_end_.commit(job); });
      EXPECT_EQ(run.error(), "安装失败，已恢复原程序：磁盘读写出错 (os error 5)") << where;
      EXPECT_FALSE(expect_settled(scenario, where)) << where;
    }

    // cancel of a committed job keeps the new installation.
    restore("committed");
    const auto cancel = front_end_.cancel(job);
    EXPECT_EQ(cancel.exit_code, 0) << cancel.error();
    EXPECT_TRUE(expect_settled(scenario, std::string(scenario.name) + ", committed job cancelled"));
  }
}

TEST_F(SetupKills, EveryStepOfAFirstInstall) {
  fs::path job;
  run_matrix({"first install", std::nullopt, kill_v1()}, job);
}

TEST_F(SetupKills, EveryStepOfAnUpgrade) {
  fs::path job;
  run_matrix({"upgrade", kill_v1(), kill_v2()}, job);
  if (HasFatalFailure()) return;

  const Scenario upgrade{"upgrade", kill_v1(), kill_v2()};
  // The commands that judge an installation from its program folder meet the job the killed commit
  // left first: they answer for the old installation, rolled back.
  const std::vector<std::string> program_options{"--program", folders_.program.string(), "--instance",
                                                 std::string(kKillInstance)};
  const auto with = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), program_options.begin(), program_options.end());
    return arguments;
  };
  struct Judge {
    std::vector<std::string> arguments;
    std::function<void(const test_support::SetupResult&)> check;
  };
  const Judge judges[] = {
      {with({"uninstall-inspect"}),
       [&](const test_support::SetupResult& result) {
         EXPECT_EQ(result.at("application"), folders_.application.string());
         EXPECT_FALSE(expect_settled(upgrade, "uninstall-inspect after the kill"));
       }},
      {with({"shortcut", "--desktop"}),
       [&](const test_support::SetupResult&) {
         EXPECT_FALSE(expect_settled(upgrade, "shortcut after the kill"));
         EXPECT_EQ(kill_json(folders_.program / ".kestrova-install.json")->at("desktop_shortcut"), true);
       }},
      {with({"uninstall"}),
       [&](const test_support::SetupResult& result) {
         EXPECT_EQ(result.at("retained"), (folders_.program / "notes.txt").string());
         EXPECT_FALSE(fs::exists(pointer())) << "no job is left to bring the old version back";
         EXPECT_EQ(file_tree(folders_.program), (std::map<std::string, std::string>{{"notes.txt", "the user's own\n"}}));
         EXPECT_EQ(install::registration::read_registration(*registry_, kKillInstance),
                   TextResult<std::optional<fs::path>>(std::nullopt));
       }},
  };
  for (const Judge& judge : judges) {
    restore("applying");
    const auto run = runner_.run_with_result(judge.arguments);
    EXPECT_EQ(run.exit_code, 0) << judge.arguments.front() << ": " << run.error();
    if (const auto result = run.result()) judge.check(*result);
  }

  // A file of the new version that the user changed stops the rollback until it is mended.
  restore("applying");
  write_file(folders_.program / "resources" / "new.txt", "changed by the user\n");
  EXPECT_EQ(front_end_.recover(folders_.application, kKillInstance).error(),
            "保留安装过程中被修改的文件：resources/new.txt");
  EXPECT_EQ(read_file(folders_.program / "resources" / "new.txt"), "changed by the user\n");
  expect_desktop_kept_out("a changed file kept");
  EXPECT_TRUE(fs::exists(pointer()));
  write_file(folders_.program / "resources" / "new.txt", kill_v2().files.at("resources/new.txt"));
  EXPECT_EQ(front_end_.recover(folders_.application, kKillInstance).exit_code, 0);
  EXPECT_FALSE(expect_settled(upgrade, "the changed file mended"));
}

// A commit of a package with a 16 MiB file, killed at random moments; some kills land inside the
// copy of that file, and leave its temporary file behind for the recovery.
TEST_F(SetupKills, RandomMomentsOfALongCommit) {
  SetupPackageSpec big = kill_v1();
  std::string content(16 * 1024 * 1024, '\0');
  std::mt19937 random(20261219);
  for (char& c : content) c = static_cast<char>(random() & 0xFF);
  big.files["data/big.bin"] = std::move(content);
  const Scenario scenario{"big first install", std::nullopt, big, kill_v2()};
  lay_out(scenario);
  const fs::path job = prepared(scenario);
  ASSERT_FALSE(job.empty());
  const auto identity = storage_id();
  save("prepared");

  // How long a whole commit takes here, so that the kills spread over it.
  const auto start = std::chrono::steady_clock::now();
  const auto whole = front_end_.commit(job);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(whole.exit_code, 0) << whole.error();

  int kills = 0, inside_copy = 0;
  for (int attempt = 0; attempt < 80 && (kills < 20 || inside_copy < 3); ++attempt) {
    restore("prepared");
    platform::SpawnOptions options;
    options.program = KESTROVA_SETUP_PATH;
    options.args = {"--result", (root() / "work" / "result.ini").string(), "commit", "--job", job.string()};
    for (const auto& [name, value] : runner_.environment) options.environment.set(name, value);
    options.stdin_file = "/dev/null";
    options.stdout_file = "/dev/null";
    options.stderr_file = "/dev/null";
    auto child = platform::spawn_process(options);
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(took.count(), 1000))(random)));
    ASSERT_TRUE(child->process.kill());
    auto status = child->process.wait();
    ASSERT_TRUE(status);
    if (!status->signal) continue;  // it ended before the kill
    ++kills;
    const std::string where = "random kill " + std::to_string(kills);
    if (fs::is_directory(folders_.program / "data")) {
      for (const auto& entry : fs::directory_iterator(folders_.program / "data")) {
        if (core::is_leftover_temporary_name(entry.path().filename().string())) {
          ++inside_copy;
          break;
        }
      }
    }
    after_kill(scenario, where, identity);
    if (HasFailure()) return;
  }
  std::cout << kills << " kills of a commit of " << took.count() / 1000 << " ms, " << inside_copy
            << " inside the copy of the 16 MiB file\n";
  EXPECT_GE(kills, 20);
  EXPECT_GT(inside_copy, 0);
}

}  // namespace
}  // namespace kestrova::setup
