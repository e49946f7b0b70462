// The setup program killed with SIGKILL at random moments of inspect, prepare, commit, cancel,
// recover and uninstall: right before a file-system call drawn at random from all those the run
// makes (a preloaded library counts them, tests/kill/fs_call_killer.c), so that every moment
// between two calls can be hit, not only the setup program's own durable steps. After each kill
// the front end's next move: recover (or the uninstall run again), then a fresh install into the
// same folders. Every time the program folder, the data root and the market folder hold only what
// the install record and the data root's records name: no probe or temporary file, no empty
// folder a rollback or a removal left, no half-made identity; and the next install is accepted.

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/credentials.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::setup {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::SetupPackageSpec;
using test_support::SetupRun;
using test_support::SetupRunner;
using test_support::write_file;

constexpr std::string_view kInstance = "fixture-randomkill";
// Kills per case: nine cases of six commands make at least 2000 kills in the suite's run. A few
// runs may end before their kill (the D-Bus talk of a credential clean-up varies in its calls,
// more so on a starved machine): after the usual attempts, more follow, up to a bound, until the
// case has its kills.
constexpr int kAttemptsPerCase = 240;
constexpr int kKillsPerCase = 223;
constexpr int kMostAttemptsPerCase = 320;

SetupPackageSpec random_v1() {
  SetupPackageSpec spec;
  spec.instance = std::string(kInstance);
  spec.files = {{"kestrova-desktop", "#!/bin/sh\necho 'Kestrova 1.0.0'\n"},
                {"docs/a/guide.txt", "a nested folder only this version has\n"},
                {"resources/app.txt", "application resources\n"}};
  return spec;
}

SetupPackageSpec random_v2() {
  SetupPackageSpec spec = random_v1();
  spec.version = "1.1.0";
  spec.files["kestrova-desktop"] = "#!/bin/sh\necho 'Kestrova 1.1.0'\n";
  spec.files.erase("docs/a/guide.txt");
  spec.files["notes/b/new.txt"] = "a nested folder new in 1.1.0\n";
  return spec;
}

std::optional<nlohmann::json> json_file(const fs::path& file) {
  const auto text = read_file(file);
  if (!text) return std::nullopt;
  return nlohmann::json::parse(*text, nullptr, false);
}

// Every entry below `root`, folders with a trailing "/", as relative paths.
std::set<std::string> entries_below(const fs::path& root) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().lexically_relative(root).generic_string() + (it->is_directory() ? "/" : ""));
  }
  return names;
}

// The entries a program folder holds for the install record in it: its files and their folders.
std::set<std::string> recorded_program(const nlohmann::json& record) {
  std::set<std::string> names{".kestrova-install.json"};
  for (const auto& [key, entry] : record.at("package").at("files").items()) {
    names.insert(key);
    for (fs::path folder = fs::path(key).parent_path(); !folder.empty(); folder = folder.parent_path()) {
      names.insert(folder.generic_string() + "/");
    }
  }
  return names;
}

std::vector<std::string> with_command(std::string command, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), std::move(command));
  return arguments;
}

// Market data as the data service leaves it: objects named by their digest and the manifest that
// lists them, named by its own.
void write_market_data(const fs::path& market, const std::vector<std::string>& objects) {
  nlohmann::json files = nlohmann::json::array();
  for (const std::string& object : objects) {
    const std::string digest = base::sha256_hex(object);
    write_file(market / "objects" / (digest + ".parquet"), object);
    files.push_back({{"sha256", digest}, {"size_bytes", object.size()}});
  }
  const std::string manifest = nlohmann::json{{"datasets", {{{"files", files}}}}}.dump();
  write_file(market / "manifests" / (base::sha256_hex(manifest) + ".json"), manifest);
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + " ";
  return text;
}

class RandomSetupKills : public ::testing::Test {
 protected:
  enum class After { recover, uninstall, uninstall_all_data };

  fs::path root() const { return scratch_.path() / "run"; }
  fs::path chosen() const { return root() / "chosen"; }

  void save(const std::string& name) {
    const fs::path saved = scratch_.path() / "saved" / name;
    fs::remove_all(saved);
    fs::create_directories(saved);
    fs::copy(chosen(), saved / "chosen", fs::copy_options::recursive);
    if (fs::exists(runner_.registry_folder())) fs::copy(runner_.registry_folder(), saved / "registry", fs::copy_options::recursive);
  }
  void restore(const std::string& name) {
    const fs::path saved = scratch_.path() / "saved" / name;
    fs::remove_all(chosen());
    fs::remove_all(runner_.registry_folder());
    fs::copy(saved / "chosen", chosen(), fs::copy_options::recursive);
    if (fs::exists(saved / "registry")) fs::copy(saved / "registry", runner_.registry_folder(), fs::copy_options::recursive);
  }

  fs::path package(const SetupPackageSpec& spec) {
    const fs::path folder = scratch_.path() / "packages" / spec.version;
    if (!fs::exists(folder)) test_support::build_setup_package(folder, spec);
    return folder / "setup-package.json";
  }

  std::vector<std::string> folder_arguments(const SetupPackageSpec& spec) {
    return {"--package", package(spec).string(), "--program", folders_.program.string(), "--application",
            folders_.application.string(), "--market", folders_.market.string()};
  }
  std::vector<std::string> uninstall_arguments(bool all_data) const {
    std::vector<std::string> arguments{"uninstall", "--program", folders_.program.string(), "--instance",
                                       std::string(kInstance)};
    if (all_data) arguments.emplace_back("--all-data");
    return arguments;
  }

  // Prepare and stage; answers the job.
  fs::path prepared(const SetupPackageSpec& spec) {
    const auto run = front_end_.prepare(package(spec), folders_);
    const auto result = run.result();
    EXPECT_TRUE(result && result->at("status") == "ok") << run.error();
    if (!result || !result->contains("job")) return {};
    test_support::SetupFrontEnd::stage(package(spec), fs::path(result->at("stage")));
    return fs::path(result->at("job"));
  }

  // The setup program with the call counter preloaded. A sanitized build accepts it ahead of
  // its runtime.
  SetupRunner counted_runner() const {
    SetupRunner counted = runner_;
    counted.environment["LD_PRELOAD"] = KESTROVA_FS_CALL_KILLER_PATH;
    const char* options = std::getenv("ASAN_OPTIONS");
    counted.environment["ASAN_OPTIONS"] =
        (options != nullptr && *options != '\0' ? std::string(options) + ":" : "") + "verify_asan_link_order=0";
    return counted;
  }

  // How many counted calls a whole run of `arguments` makes from the state `base`.
  long calls_of(const std::string& base, const std::vector<std::string>& arguments) {
    restore(base);
    SetupRunner counter = counted_runner();
    counter.environment["KESTROVA_COUNT_CALLS_FILE"] = (scratch_.path() / "calls").string();
    const auto run = counter.run_with_result(arguments);
    EXPECT_EQ(run.exit_code, 0) << run.error();
    return std::stol(read_file(scratch_.path() / "calls").value_or("0"));
  }

  // `arguments` from the state `base`, killed right before its counted call `at`.
  SetupRun killed_at(const std::string& base, const std::vector<std::string>& arguments, long at) {
    restore(base);
    SetupRunner killer = counted_runner();
    killer.environment["KESTROVA_KILL_AT_CALL"] = std::to_string(at);
    return killer.run_with_result(arguments);
  }

  // The phase of the job the pointer names, or none.
  std::optional<std::string> open_phase() const {
    const auto job = json_file(folders_.application / "config" / "setup.json");
    if (!job || !job->is_string()) return std::nullopt;
    const auto transaction = json_file(fs::path(job->get<std::string>()) / "transaction.json");
    if (!transaction) return std::nullopt;
    return transaction->at("phase").get<std::string>();
  }

  // Saves as `name` the state of a commit of `job` from `base` killed as late as possible while
  // the job is applying.
  void save_applying(const std::string& base, const fs::path& job, const std::string& name) {
    const std::vector<std::string> commit{"commit", "--job", job.string()};
    const long calls = calls_of(base, commit);
    for (long at = calls; at > 0; at -= std::max(1L, calls / 60)) {
      const auto run = killed_at(base, commit, at);
      if (run.signal && open_phase() == "applying") {
        save(name);
        return;
      }
    }
    FAIL() << "no kill of the commit left it applying";
  }

  // A digest of what the state holds: names (temporary names alike) and sizes, and the registry.
  std::string shape() const {
    std::string text;
    for (const fs::path& top : {chosen(), runner_.registry_folder()}) {
      std::error_code error;
      for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().lexically_relative(top).generic_string();
        if (core::is_leftover_temporary_name(it->path().filename().string())) name = name.substr(0, name.size() - 6) + "*";
        text += name + (it->is_directory() ? "/" : "=" + std::to_string(it->file_size())) + "\n";
      }
    }
    return base::sha256_hex(text);
  }

  // No temporary file of any writer or probe anywhere in the chosen folders.
  void expect_no_temporary_files(const std::string& where) {
    for (const auto& name : entries_below(chosen())) {
      EXPECT_FALSE(core::is_leftover_temporary_name(fs::path(name).filename().string())) << where << ": " << name;
    }
  }

  // The program folder holds exactly what its install record names (and the user's own file of an
  // installation laid out with one), or nothing without a record.
  void expect_program_as_recorded(const std::string& where) {
    const auto record = json_file(folders_.program / ".kestrova-install.json");
    std::set<std::string> expected;
    if (record) {
      expected = recorded_program(*record);
      expected.insert(user_files_.begin(), user_files_.end());
    }
    EXPECT_EQ(joined(entries_below(folders_.program)), joined(expected)) << where;
    auto registered = install::registration::read_registration(*registry_, kInstance);
    EXPECT_TRUE(registered && registered->has_value() == record.has_value()) << where;
  }

  // The data root and the market folder hold only their identities, the runtime lock, the market
  // records, the job folders' record with the folders it names (an interrupted prepare's job holds
  // at most an empty stage and its transaction file), and the user's own data.
  void expect_data_as_recorded(const std::string& where) {
    std::set<std::string> allowed{".storage.lock", "config/", "config/storage.json", "config/runtime.lock",
                                  "config/market.json", "config/market-roots.json", "temp/", "temp/setup/",
                                  "temp/setup/.directories.json", "temp/setup/.directories.lock"};
    allowed.insert(user_data_.begin(), user_data_.end());
    if (const auto jobs = json_file(folders_.application / "temp" / "setup" / ".directories.json")) {
      for (const auto& [id, short_name] : jobs->items()) {
        const std::string job = "temp/setup/" + short_name.get<std::string>();
        for (const std::string& name : {job + "/", job + "/stage/", job + "/transaction.json"}) allowed.insert(name);
      }
    }
    for (const auto& name : entries_below(folders_.application)) EXPECT_TRUE(allowed.contains(name)) << where << ": " << name;
    for (const auto& name : entries_below(folders_.market)) {
      EXPECT_TRUE(name == ".storage.lock" || name == "storage.json" || user_market_.contains(name)) << where << ": " << name;
    }
  }

  // The front end's install sequence into the chosen folders goes through, and leaves them as
  // recorded.
  void expect_fresh_install(const SetupPackageSpec& spec, const std::string& where) {
    const auto install = front_end_.install(package(spec), folders_);
    ASSERT_TRUE(install.ok()) << where << ": the next install: " << install.error() << "; program folder: "
                              << joined(entries_below(folders_.program)) << "; data root: "
                              << joined(entries_below(folders_.application));
    expect_program_as_recorded(where + ", then installed");
    expect_data_as_recorded(where + ", then installed");
    expect_no_temporary_files(where + ", then installed");
  }

  // Kills `arguments` from `base` at `kills` random calls; after each, the front end's next move
  // and the checks, once for each state a kill left.
  void kill_randomly(const std::string& what, const std::string& base, const std::vector<std::string>& arguments,
                     After after, const SetupPackageSpec& next) {
    const long calls = calls_of(base, arguments);
    ASSERT_GT(calls, 10) << what;
    // Every call once in a random order, as far as the kills go; then calls drawn at random.
    std::vector<long> order(static_cast<std::size_t>(calls));
    std::iota(order.begin(), order.end(), 1L);
    std::shuffle(order.begin(), order.end(), random_);
    std::uniform_int_distribution<long> draw(1, calls);
    int kills = 0, states = 0;
    for (int attempt = 0;
         attempt < kAttemptsPerCase || (kills < kKillsPerCase && attempt < kMostAttemptsPerCase); ++attempt) {
      const std::size_t next_in_order = static_cast<std::size_t>(attempt);
      const long at = next_in_order < order.size() ? order[next_in_order] : draw(random_);
      const std::string where = what + " killed before call " + std::to_string(at) + " of " + std::to_string(calls);
      const auto run = killed_at(base, arguments, at);
      if (!run.signal) continue;
      ASSERT_EQ(run.signal, SIGKILL) << where;
      ++kills;
      if (!seen_.insert(what + shape()).second) continue;
      ++states;
      if (after == After::recover) {
        const auto recover = front_end_.recover(folders_.application, kInstance);
        ASSERT_EQ(recover.exit_code, 0) << where << ": recover: " << recover.error();
        expect_program_as_recorded(where + ", then recovered");
        if (HasFailure()) return;
      } else {
        // The uninstall, run again to its end, unless it had finished but for its last listing.
        if (fs::exists(folders_.program / ".kestrova-install.json") ||
            fs::exists(folders_.program / ".kestrova-uninstall.json")) {
          const auto again = runner_.run_with_result(uninstall_arguments(after == After::uninstall_all_data));
          ASSERT_EQ(again.exit_code, 0) << where << ": resumed: " << again.error();
          const auto result = again.result();
          ASSERT_TRUE(result) << where;
          EXPECT_EQ(result->at("retained"), "") << where << ": resumed";
        }
        EXPECT_EQ(joined(entries_below(chosen())), joined(uninstalled_)) << where << ", then resumed";
        expect_program_as_recorded(where + ", then resumed");
        if (HasFailure()) return;
      }
      // Many kills lead to one state once recovered: the install is made once from each.
      if (!seen_.insert(what + " recovered " + shape()).second) continue;
      expect_fresh_install(next, where);
      if (HasFailure()) return;
    }
    std::cout << what << ": " << calls << " calls, " << kills << " kills, " << states << " states\n";
    EXPECT_GE(kills, kKillsPerCase) << what << ": runs ended before their kill";
  }

  void lay_out_first_install();
  fs::path lay_out_staged_first_install();
  fs::path lay_out_staged_upgrade();
  void lay_out_installed(bool all_data);
  std::vector<std::string> recover_arguments() const;

  test_support::TemporaryFolder scratch_{"kestrova-random-kill", true};
  SetupRunner runner_{KESTROVA_SETUP_PATH, root() / "work"};
  test_support::SetupFrontEnd front_end_{runner_};
  test_support::SetupFolders folders_{chosen() / "program", chosen() / "data", chosen() / "market"};
  std::unique_ptr<install::registry_access::Registry> registry_ =
      install::registry_access::store_registry(runner_.registry_folder());
  std::mt19937 random_{20261230};
  std::set<std::string> seen_;
  std::set<std::string> user_files_, user_data_, user_market_;
  std::set<std::string> uninstalled_;
};

// The base states of the cases below.
// A first install into an empty program folder, as the front end makes it.
void RandomSetupKills::lay_out_first_install() {
  fs::create_directories(folders_.program);
  save("empty");
}

fs::path RandomSetupKills::lay_out_staged_first_install() {
  lay_out_first_install();
  const fs::path job = prepared(random_v1());
  save("staged");
  return job;
}

fs::path RandomSetupKills::lay_out_staged_upgrade() {
  fs::create_directories(chosen());
  EXPECT_TRUE(front_end_.install(package(random_v1()), folders_).ok());
  write_file(folders_.program / "mine.txt", "the user's own\n");
  write_file(folders_.application / "notes" / "mine.txt", "the user's data\n");
  user_files_ = {"mine.txt"};
  user_data_ = {"notes/", "notes/mine.txt"};
  const fs::path job = prepared(random_v2());
  save("staged");
  return job;
}

// An installation with account data, a cache and market data; `uninstalled_` and the data kept
// become what a whole uninstall with the choice leaves.
void RandomSetupKills::lay_out_installed(bool all_data) {
  fs::create_directories(chosen());
  ASSERT_TRUE(front_end_.install(package(random_v1()), folders_).ok());
  auto account = core::storage_paths::account_dir(folders_.application, "account-1");
  ASSERT_TRUE(account) << account.error();
  write_file(*account / "client.sqlite", "conversations\n");
  write_file(*account / "research" / "notes.md", "research\n");
  write_file(folders_.application / "cache" / "page.bin", "cached\n");
  write_market_data(folders_.market, {"rows of a day\n", "rows of another day\n"});
  save("installed");
  const auto whole = runner_.run_with_result(uninstall_arguments(all_data));
  ASSERT_EQ(whole.exit_code, 0) << whole.error();
  uninstalled_ = entries_below(chosen());
  EXPECT_EQ(joined(entries_below(folders_.program)), "");
  // What the data root keeps without all data stays so after the next install.
  if (!all_data) {
    user_data_ = entries_below(folders_.application);
    user_market_ = entries_below(folders_.market);
  }
}

std::vector<std::string> RandomSetupKills::recover_arguments() const {
  return {"recover", "--application", folders_.application.string(), "--instance", std::string(kInstance)};
}

TEST_F(RandomSetupKills, InspectOfAFirstInstall) {
  lay_out_first_install();
  kill_randomly("inspect of a first install", "empty", with_command("inspect", folder_arguments(random_v1())),
                After::recover, random_v1());
}

TEST_F(RandomSetupKills, PrepareOfAFirstInstall) {
  lay_out_first_install();
  kill_randomly("prepare of a first install", "empty", with_command("prepare", folder_arguments(random_v1())),
                After::recover, random_v1());
}

TEST_F(RandomSetupKills, CommitOfAFirstInstall) {
  const fs::path job = lay_out_staged_first_install();
  ASSERT_FALSE(job.empty());
  kill_randomly("commit of a first install", "staged", {"commit", "--job", job.string()}, After::recover, random_v1());
}

TEST_F(RandomSetupKills, CancelOfAnApplyingFirstInstall) {
  const fs::path job = lay_out_staged_first_install();
  ASSERT_FALSE(job.empty());
  save_applying("staged", job, "applying");
  if (HasFatalFailure()) return;
  kill_randomly("cancel of an applying first install", "applying", {"cancel", "--job", job.string()}, After::recover,
                random_v1());
}

TEST_F(RandomSetupKills, RecoverOfAnApplyingFirstInstall) {
  const fs::path job = lay_out_staged_first_install();
  ASSERT_FALSE(job.empty());
  save_applying("staged", job, "applying");
  if (HasFatalFailure()) return;
  kill_randomly("recover of an applying first install", "applying", recover_arguments(), After::recover, random_v1());
}

TEST_F(RandomSetupKills, CommitOfAnUpgrade) {
  const fs::path job = lay_out_staged_upgrade();
  ASSERT_FALSE(job.empty());
  kill_randomly("commit of an upgrade", "staged", {"commit", "--job", job.string()}, After::recover, random_v2());
}

TEST_F(RandomSetupKills, RecoverOfAnApplyingUpgrade) {
  const fs::path job = lay_out_staged_upgrade();
  ASSERT_FALSE(job.empty());
  save_applying("staged", job, "applying");
  if (HasFatalFailure()) return;
  kill_randomly("recover of an applying upgrade", "applying", recover_arguments(), After::recover, random_v2());
}

TEST_F(RandomSetupKills, UninstallOfTheProgramOnly) {
  lay_out_installed(false);
  if (HasFatalFailure()) return;
  kill_randomly("uninstall of the program only", "installed", uninstall_arguments(false), After::uninstall,
                random_v1());
}

TEST_F(RandomSetupKills, UninstallOfAllData) {
  lay_out_installed(true);
  if (HasFatalFailure()) return;
  kill_randomly("uninstall of all data", "installed", uninstall_arguments(true), After::uninstall_all_data,
                random_v1());
}

}  // namespace
}  // namespace kestrova::setup
