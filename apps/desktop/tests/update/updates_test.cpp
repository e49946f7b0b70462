// The update state: its status record as the front end reads it, the spacing of the automatic
// checks on a clock of the test's, starting over, and the sweep of the update cache.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/test_support/golden.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "update/update_commands.hpp"

namespace kestrova::desktop::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::TemporaryFolder;
using test_support::write_file;

// Drives the update state through Updates and the update_commands functions, then reads back its
// status, its check spacing and the files it keeps. Apart from the sweep test, which works on the
// cache folder directly, the tests build an Updates over a temporary folder and feed it outcomes
// with record_check, set_phase or record_failure. The stored status and the answer given to the
// front end differ: the answer also carries the running version and the history address. Time
// comes from an injected clock where spacing matters, and a candidate saved on disk stands for an
// earlier run.
ReleaseConfig config_of(std::string endpoint, std::string key = "k") { return {std::move(endpoint), std::move(key), {}}; }

TEST(Updates, AFreshRecordIsIdleAndNamesTheRunningVersionAndTheReleasePage) {
  TemporaryFolder folder;
  auto updates = Updates::create(folder.path(), "fixture-a",
                                 config_of("https://updates.example.com:8443/desktop/update/{{target}}/{{arch}}/x"),
                                 "1.2.3");
  // The text is compared whole, so the order of the keys and the explicit nulls are part of what
  // is checked. The history address keeps the scheme, host and port 8443 of the endpoint and
  // replaces its whole path with /admin/.
  EXPECT_EQ(base::json::to_string(update_commands::update_status(*updates)),
            R"({"phase":"idle","progress":0,"error":null,"current":"1.2.3","available":null,"notes":null,)"
            R"("checked_at":null,"preview":false,"history_url":"https://updates.example.com:8443/admin/"})");
  // The stored record keeps the two filled-in fields empty.
  EXPECT_EQ(updates->status().current, "");
  EXPECT_EQ(updates->status().history_url, "");

  // Without a ReleaseConfig there is no endpoint to derive the history address from, so it is
  // built from the service host instead.
  auto unconfigured = Updates::create(folder.path(), "fixture-a", std::nullopt, "1.2.3");
  const UpdateStatus status = update_commands::update_status(*unconfigured);
  EXPECT_EQ(status.phase, kPhaseUnconfigured);
  EXPECT_EQ(status.history_url, "https://" + std::string(release_config::service_host()) + "/admin/");
  // A reset must not turn an unconfigured state into an idle one, since there is still nothing to
  // check against.
  update_commands::reset(*unconfigured, true);
  EXPECT_EQ(unconfigured->status().phase, kPhaseUnconfigured);
}

// The answer of each state the front end shows, recorded for its scenarios on a fixed check time.
TEST(Updates, TheStatusAnswerOfEachStateTheWindowShows) {
  TemporaryFolder folder;
  auto updates = Updates::create(folder.path(), "fixture-a",
                                 config_of("https://updates.example.com/desktop/update/{{target}}/{{arch}}/x"), "0.3.3");
  // The answer goes through its JSON text and back, so the recorded value is what a reader of that
  // text gets, not the struct in memory.
  const auto answer = [&] { return nlohmann::json::parse(base::json::to_string(update_commands::update_status(*updates))); };
  const auto record = [&](const std::string& state) {
    const nlohmann::json value = answer();
    test_support::record_golden("update_status/" + state, value);
    return value;
  };
  auto idle = record("idle");
  EXPECT_EQ(idle["phase"], "idle");
  EXPECT_EQ(idle["current"], "0.3.3");
  EXPECT_TRUE(idle["checked_at"].is_null());
  EXPECT_EQ(idle["history_url"], "https://updates.example.com/admin/");

  // A check that found nothing still stamps the present time. The next line puts a fixed time over
  // it, as the recorded answer would otherwise differ on each run.
  update_commands::record_check(*updates, std::nullopt, false);
  updates->change_status([](UpdateStatus& status) { status.checked_at = 1'790'000'000'000; });
  EXPECT_EQ(record("current")["checked_at"], 1'790'000'000'000u);

  // This stamps the time again, so it has to be fixed again before the next recording. The phase
  // is set separately because record_check leaves it alone.
  update_commands::record_check(*updates, FoundUpdate{"0.3.4", "修复若干问题"}, false);
  updates->change_status([](UpdateStatus& status) { status.checked_at = 1'790'000'000'000; });
  update_commands::set_phase(*updates, kPhaseAvailable, 0, std::nullopt);
  auto available = record("available");
  EXPECT_EQ(available["phase"], "available");
  EXPECT_EQ(available["available"], "0.3.4");
  // set_phase changes phase, progress and error only; the version found above is still there when
  // the ready state is read.
  update_commands::set_phase(*updates, kPhaseDownloading, 37, std::nullopt);
  EXPECT_EQ(record("downloading")["progress"], 37);
  update_commands::set_phase(*updates, kPhaseReady, 100, std::nullopt);
  auto ready = record("ready");
  EXPECT_EQ(ready["phase"], "ready");
  EXPECT_EQ(ready["available"], "0.3.4");
  update_commands::set_phase(*updates, kPhaseError, 0, std::string("更新包签名无效"));
  EXPECT_EQ(record("error")["error"], "更新包签名无效");

  auto unconfigured = Updates::create(folder / "other", "fixture-a", std::nullopt, "0.3.3");
  const nlohmann::json without = nlohmann::json::parse(base::json::to_string(update_commands::update_status(*unconfigured)));
  EXPECT_EQ(without["phase"], "unconfigured");
  test_support::record_golden("update_status/unconfigured", without);
}

TEST(Updates, ChecksAreSpacedByTheFailuresBeforeThem) {
  TemporaryFolder folder;
  // The clock lambda holds this variable by reference, so adding to it moves time for updates
  // without any sleeping. It is declared first and therefore outlives the object that reads it.
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  auto updates = Updates::create(folder.path(), "fixture-a", config_of("https://h/p"), "1.0.0", [&] { return now; });
  EXPECT_TRUE(updates->check_due(false)) << "without a last attempt a check is due at once";
  // With no failures the wait is 600 seconds: at 599 a check is not due, at exactly 600 it is.
  updates->set_last_attempt_now();
  now += 599s;
  EXPECT_FALSE(updates->check_due(false));
  now += 1s;
  EXPECT_TRUE(updates->check_due(false));

  // The wait after the nth failure in a row, doubling from one minute: 60 * 2^(n-1), so 240
  // seconds for n = 3.
  const std::chrono::seconds spacing[] = {60s, 120s, 240s, 480s};
  for (int n = 1; n <= 4; ++n) {
    // Before each round the previous wait has already run out, so the refusal below holds only if
    // the failure itself starts a new wait.
    update_commands::record_failure(*updates, "失败");
    EXPECT_EQ(updates->status().phase, kPhaseError);
    EXPECT_EQ(updates->status().error, "失败");
    // Both sides of the limit are tried. For n = 3 the clock moves 239 seconds and the check is
    // refused, then one more second makes it due.
    now += spacing[n - 1] - 1s;
    EXPECT_FALSE(updates->check_due(false)) << n << " failures";
    now += 1s;
    EXPECT_TRUE(updates->check_due(false)) << n << " failures";
  }
  update_commands::record_failure(*updates, "失败");
  now += 100000h;
  EXPECT_FALSE(updates->check_due(false)) << "after five failures only a manual check is due";
  // Asking for a manual check also sets the failure count back to zero. That is why the automatic
  // check, refused just before, is due two lines later without the clock moving.
  EXPECT_TRUE(updates->check_due(true));
  EXPECT_EQ(updates->failures(), 0u);
  EXPECT_TRUE(updates->check_due(false));

  // Clearing forgets the time of the last attempt and also takes the status out of the error phase
  // together with its text.
  update_commands::clear_attempt(*updates);
  EXPECT_FALSE(updates->last_attempt().has_value());
  EXPECT_EQ(updates->status().phase, kPhaseIdle);
  EXPECT_EQ(updates->status().error, std::nullopt);
}

TEST(Updates, RecordedChecksAndPhasesAndTheOneOperationAtATime) {
  TemporaryFolder folder;
  auto updates = Updates::create(folder.path(), "fixture-a", config_of("https://h/p"), "1.0.0");
  // Taken before the check is recorded, so it is a lower bound for checked_at on the real clock.
  const std::uint64_t before = base::now_ms_unsigned();
  update_commands::record_check(*updates, FoundUpdate{"1.1.0", "说明"}, true);
  UpdateStatus status = updates->status();
  EXPECT_EQ(status.phase, kPhaseIdle) << "recording a check leaves the phase";
  EXPECT_EQ(status.available, "1.1.0");
  EXPECT_EQ(status.notes, "说明");
  EXPECT_TRUE(status.preview);
  ASSERT_TRUE(status.checked_at.has_value());
  EXPECT_GE(*status.checked_at, before);
  // A later check without a find must wipe the version, notes and preview mark of the earlier one,
  // or the front end would go on offering it.
  update_commands::record_check(*updates, std::nullopt, false);
  status = updates->status();
  EXPECT_EQ(status.available, std::nullopt);
  EXPECT_EQ(status.notes, std::nullopt);
  EXPECT_FALSE(status.preview);

  // Only these three phases count as an update under way. Ready does not, although its download is
  // complete, and neither does blocked.
  for (std::string_view phase : {kPhaseDownloading, kPhaseVerifying, kPhaseInstalling}) {
    update_commands::set_phase(*updates, phase, 100, std::nullopt);
    EXPECT_TRUE(update_commands::update_in_progress(*updates)) << phase;
  }
  for (std::string_view phase : {kPhaseIdle, kPhaseReady, kPhaseBlocked, kPhaseError, kPhaseAvailable}) {
    update_commands::set_phase(*updates, phase, 0, std::nullopt);
    EXPECT_FALSE(update_commands::update_in_progress(*updates)) << phase;
  }

  // The permit is held for as long as the optional has a value. A second request gets nothing
  // rather than waiting, and reset gives the operation free.
  auto permit = updates->try_operation();
  ASSERT_TRUE(permit.has_value());
  EXPECT_FALSE(updates->try_operation().has_value());
  permit.reset();
  EXPECT_TRUE(updates->try_operation().has_value());
}

TEST(Updates, ACandidateOfAnEarlierRunIsReadyAndAResetDiscardsIt) {
  TemporaryFolder folder;
  const fs::path root = folder / "data";
  fs::create_directories(root / "config");
  const test_support::MinisignKey key(folder / "key");
  const fs::path program = folder / "installer";
  test_support::write_versioned_program(test_support::installer_description("Kestrova Acceptance", "1.1.0", "fixture-a",
                                                                             test_support::complete_budget_text()),
                                        program);
  // The signature is made over exactly these bytes, and the same bytes are handed to save.
  const std::string bytes = read_file(program).value();
  {
    // The saved object goes out of scope before Updates is created, as it would when an earlier
    // run ends; only the files carry the candidate over.
    auto saved = update_candidate::save(
        root, CandidateRelease{"说明", "fixture-a", "1.1.0", key.sign(bytes), key.public_key(), true}, bytes);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  auto updates = Updates::create(root, "fixture-a", config_of("https://h/p", key.public_key()), "1.0.0");
  UpdateStatus status = updates->status();
  EXPECT_EQ(status.phase, kPhaseReady);
  EXPECT_EQ(status.progress, 100);
  EXPECT_EQ(status.available, "1.1.0");
  EXPECT_EQ(status.notes, "说明");
  EXPECT_TRUE(status.preview);
  ASSERT_TRUE(updates->candidate());
  // The path is copied out now because the reset drops the candidate it is read from.
  const fs::path directory = updates->candidate()->directory.path();

  update_commands::reset(*updates, false);
  EXPECT_FALSE(updates->candidate());
  EXPECT_FALSE(fs::exists(root / "config" / "update.json"));
  EXPECT_FALSE(fs::exists(directory));
  status = updates->status();
  // The whole record is compared, so a leftover version, note, check time or preview mark would
  // show up here.
  EXPECT_EQ(status, (UpdateStatus{std::string(kPhaseIdle), 0, {}, "", {}, {}, {}, false, ""}));

  // A candidate that no longer verifies: "error" with its text; nothing is held.
  {
    auto saved = update_candidate::save(
        root, CandidateRelease{std::nullopt, "fixture-a", "1.1.0", key.sign(bytes), key.public_key(), false}, bytes);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    std::string changed = bytes;
    // One flipped bit keeps the length the same, so only a check of the content can notice it. It
    // is written after save, when the signature has already been stored for the original bytes.
    changed[10] ^= 1;
    write_file(saved->installer(), changed);
  }
  auto damaged = Updates::create(root, "fixture-a", config_of("https://h/p", key.public_key()), "1.0.0");
  EXPECT_EQ(damaged->status().phase, kPhaseError);
  EXPECT_EQ(damaged->status().error, std::string(kInstallerDamaged));
  EXPECT_FALSE(damaged->candidate());
}

TEST(Updates, TheSweepRemovesFoldersIdleForADayUnlessSetupIsUnfinished) {
  TemporaryFolder folder;
  const fs::path root = folder / "data";
  fs::create_directories(root / "config");
  const fs::path cache = update_candidate::cache_root(root);
  // Makes a cache folder and gives up its lease, since a leased folder survives the sweep. An old
  // one gets a last use 25 * 3,600,000 ms ago, one hour beyond the day allowed.
  const auto make = [&](std::string identity, bool old) {
    auto lease = core::storage_paths::ensure_cache_directory(cache, identity, false);
    EXPECT_TRUE(lease.has_value());
    const fs::path path = lease->path();
    lease->release();
    if (old) {
      core::Record record = core::storage_paths::read_cache_record(path).value();
      record.last_used_ms = base::now_ms_unsigned() - 25 * 3'600'000ULL;
      EXPECT_TRUE(core::write_json_atomically(core::storage_paths::cache_record_path(path).value(), record));
    }
    return path;
  };
  const fs::path old = make("old", true);
  const fs::path fresh = make("fresh", false);
  const fs::path held_path = make("held", true);
  // This folder is as old as the first one, so only the lease can save it; held must live until
  // the last sweep is over.
  auto held = core::storage_paths::ensure_cache_path(held_path);
  ASSERT_TRUE(held.has_value());

  write_file(root / "config" / "setup.json", "\"/tmp/setup\"");
  update_commands::sweep_update_cache(root);
  EXPECT_TRUE(fs::exists(old)) << "an unfinished install stops the sweep";

  // Nothing but setup.json changes between the two sweeps, so its presence alone is what kept the
  // old folder the first time.
  fs::remove(root / "config" / "setup.json");
  update_commands::sweep_update_cache(root);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(held_path));
}

}  // namespace
}  // namespace kestrova::desktop::update
