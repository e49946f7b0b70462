// The research release check and download through the desktop's commands:
// the fixture account service's release list, the fixture release host over
// real TLS (the build's own host names, reached through connect-to), real
// release packages with real git bundles.

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../shell/command_modules_testing.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/test_support/golden.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "kestrova/test_support/release_service.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_online.hpp"
#include "studio/studio_runtime.hpp"
#include "studio_testing.hpp"
#include "update/automatic_updates.hpp"
#include "shell/release_service.hpp"
#include "shell/update_checks.hpp"
#include "update/update_tasks.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::ReleaseAssetFault;
using test_support::release_packer::PackedRelease;
using test_support::release_packer::ReleasePacker;
namespace download = studio::studio_download;

// Takes the host name out of the official download address. Both dereferences assume that the
// constant is a valid address with a host; there is no error path.
std::string download_host() { return *base::parse_url(download::official_location().download_base)->host; }

// Runs the desktop's commands against two fixture services: the account service, which answers the
// release list, and the release host, which serves the packages. The setup leaves 1.0.0 active and
// 1.1.0 on offer. A derived fixture has to change sign_in or development before this setup runs,
// since they are read once, when the desktop starts.
class StudioOnlineCommands : public CommandModuleTest {
 protected:
  void SetUp() override {
    auto endpoint = runtime::account::service_endpoint(account.base_url(), std::nullopt);
    ASSERT_TRUE(endpoint) << endpoint.error();
    const runtime::account::AccountClient client("release-root", *endpoint);
    // The download client's development settings, among the desktop's variables.
    folder.variables["KESTROVA_RELEASE_CA_FILE"] = releases.ca_file().string();
    folder.variables["KESTROVA_RELEASE_CONNECT_TO"] = releases.connect_to();
    module_testing::Options options;
    options.sign_in = sign_in;
    options.account = client;
    options.private_git = "/usr/bin/git";
    if (development) {
      // The path is copied into the callback, so the callback does not depend on the fixture's
      // member when the configuration is made.
      options.config = [source = *development](runtime::ProfileConfig& config) { config.research_source_path = source; };
    }
    start(options);
    // The states the commands and tests look up by type are handed to the shell here, before the
    // first command is called.
    desktop.shell().manage(std::make_shared<update::UpdateChecks>());
    desktop.shell().manage(std::make_shared<update::ReleaseService>(client));
    // The lookup given to the studio answers every name with nothing, so no variable of the
    // machine running the tests can reach it this way.
    desktop.shell().manage(studio::Studio::create(folder.program, [](std::string_view) { return std::nullopt; }));
    paths = runtime::studio_paths::research_layout(*rt);
    fs::create_directories(paths.research / "state");
    // The active release 1.0.0, and 1.1.0 on offer.
    const PackedRelease current = pack("1.0.0");
    auto manifest = download::read_release_manifest(current.folder);
    ASSERT_TRUE(manifest) << manifest.error();
    // The release is put into the store before active.json names it as baseline. The commands'
    // "current" of 1.0.0 comes from this pair: the file holds the id, the stored release the
    // version.
    ASSERT_TRUE(studio::studio_activation::install_release(paths, current.folder, *manifest));
    write_state("active.json", "{\"build\": \"b\", \"source\": \"\", \"baseline\": \"" + current.id + "\"}");
    offered = pack("1.1.0");
    // Set before list_release is called, which copies this address into the list. The package is
    // served under the same address, so what the list offers can be fetched.
    asset_url = download::official_location().download_base + "v1.1.0/" + offered.package_name;
    releases.put_asset(asset_url, offered.package);
    list_release(offered, "sha256:" + base::sha256_hex(offered.package));
  }
  // Each version gets its own version file, so the packages differ in content and their digests
  // differ too.
  PackedRelease pack(const std::string& version) {
    auto source = ReleasePacker::minimal_source();
    source["backend/version.py"] = "VERSION = '" + version + "'\n";
    return packer.pack(version, source, ReleasePacker::minimal_build());
  }
  // Puts a list with one release on the service and also returns it, for a test that needs the
  // same text as the body of a prepared answer. The size is taken from the real package while the
  // digest comes from the caller, so a wrong digest can be offered with everything else in order.
  json list_release(const PackedRelease& release, const std::string& digest, std::string notes = "更新说明") {
    json list = json::array({{{"tag_name", "v" + release.version},
                                    {"draft", false},
                                    {"prerelease", false},
                                    {"body", notes},
                                    {"assets", json::array({{{"name", release.package_name},
                                                             {"size", release.package.size()},
                                                             {"digest", digest},
                                                             {"browser_download_url", asset_url}}})}}});
    releases.set_list(list);
    return list;
  }
  // Replaces the whole file, without a line end. The temporary stream closes it within the
  // statement, so a command called next sees the full text.
  void write_state(std::string_view name, std::string_view text) {
    std::ofstream(paths.research / "state" / name, std::ios::binary | std::ios::trunc) << text;
  }
  // A missing file reads as an empty string, so a test that cares about the difference checks for
  // existence itself.
  std::string state_text(std::string_view name) {
    std::ifstream in(paths.research / "state" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Counts by exact path, so the account service's other requests, such as those of a sign-in, do
  // not disturb the number.
  std::size_t list_requests() {
    std::size_t count = 0;
    for (const auto& request : account.requests()) count += request.path == "research/releases";
    return count;
  }
  // Two checks of which the second overtook the first: once both answered,
  // the held list request is let go; the first answers unchecked, the
  // second the release on offer.
  void expect_overtaken_then_checked(std::future<InvokeOutcome>& first, std::future<InvokeOutcome>& second) {
    // Both answers are awaited while the first list request is still held. The first check
    // therefore cannot have answered because its list arrived; it answered because it was
    // overtaken. Releasing the list before these two lines would lose that proof.
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    releases.release_list();
    const InvokeOutcome one = first.get();
    const InvokeOutcome two = second.get();
    // Being overtaken is not a failure of the command: the call succeeds and just the checked
    // field tells the two apart.
    ASSERT_TRUE(one.ok && two.ok) << one.value.dump() << two.value.dump();
    EXPECT_EQ(one.value["checked"], false);
    EXPECT_EQ(two.value["checked"], true);
    EXPECT_EQ(two.value["available"], "1.1.0");
  }

  bool sign_in = true;
  // The profiles' bound development source, when set.
  std::optional<fs::path> development;
  test_support::FixtureAccountService account;
  // Built from the account fixture, so it must stay declared after it. The redirect hosts are the
  // ones the download code itself accepts.
  test_support::FixtureReleaseService releases{account, download_host(), download::official_location().redirect_hosts};
  ReleasePacker packer{folder.root / "packer", download::official_location().repository};
  core::ResearchPaths paths;
  PackedRelease offered;
  std::string asset_url;
};

TEST_F(StudioOnlineCommands, ACheckOffersTheNewerReleaseAndTheInstallSelectsIt) {
  const InvokeOutcome checked = call("studio_check_update");
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value["current"], "1.0.0");
  EXPECT_EQ(checked.value["available"], "1.1.0");
  EXPECT_EQ(checked.value["notes"], "更新说明");
  EXPECT_EQ(checked.value["checked"], true);
  EXPECT_EQ(checked.value["phase"], "");
  EXPECT_TRUE(checked.value["error"].is_null());
  // This compares text, including the blank after the colon, so it depends on how the file is
  // formatted as well as on its content.
  EXPECT_NE(state_text("available-release.json").find("\"tag_name\": \"v1.1.0\""), std::string::npos);
  const InvokeOutcome offered_status = call("studio_online_status");
  ASSERT_TRUE(offered_status.ok) << offered_status.value.dump();
  EXPECT_EQ(offered_status.value["available"], "1.1.0");
  test_support::record_golden("studio_online_status/available", offered_status.value);

  // Another version than the one offered: check again.
  const InvokeOutcome other = call("studio_install_update", {{"version", "1.2.0"}});
  ASSERT_FALSE(other.ok);
  EXPECT_EQ(other.value, "请重新检查更新");

  const InvokeOutcome installed = call("studio_install_update", {{"version", "1.1.0"}});
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_EQ(installed.value["requested"], true);
  EXPECT_EQ(installed.value["phase"], "");
  EXPECT_EQ(installed.value["progress"], 0);
  test_support::record_golden("studio_online_status/requested", installed.value);
  EXPECT_TRUE(installed.value["error"].is_null());
  // The selection is stored as a JSON string, so the id stands in quotation marks.
  EXPECT_EQ(state_text("selected-release.json"), "\"" + offered.id + "\"");
  auto selected = studio::studio_activation::selected_release_dir(paths);
  // The first test is for a readable selection, the second for one that names a stored release.
  ASSERT_TRUE(selected && *selected);
  // The unpacked copy went with its lease.
  std::size_t left = 0;
  if (fs::exists(paths.cache / "downloads")) {
    for (const auto& entry : fs::directory_iterator(paths.cache / "downloads")) left += entry.is_directory();
  }
  EXPECT_EQ(left, 0u);
  const auto log = releases.requests();
  // One request covers the whole test: the check reads its list through the account service, so
  // the release host sees just the package download.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers.find("user-agent")->second, "Kestrova-research-updater");
  EXPECT_EQ(log[0].headers.find("x-github-api-version")->second, "2022-11-28");
}

TEST_F(StudioOnlineCommands, ADownloadThatFailsItsChecksEndsInTheRetryText) {
  // A digest in capitals passes the release check and the download alike.
  std::string digits = base::sha256_hex(offered.package);
  // The unsigned char parameter matters, as toupper is undefined for negative values other than
  // end of file.
  std::transform(digits.begin(), digits.end(), digits.begin(), [](unsigned char c) { return std::toupper(c); });
  list_release(offered, "sha256:" + digits);
  ASSERT_TRUE(call("studio_check_update").ok);
  // One fault is queued for one request. It breaks the first install, and the later one gets the
  // package whole.
  releases.fault_asset(asset_url, {{ReleaseAssetFault::Kind::cut, 0, 0, 100}});
  const InvokeOutcome failed = call("studio_install_update", {{"version", "1.1.0"}});
  // A failed download is reported inside a successful answer, as text in the error field. The
  // command itself fails for a refused request, such as a version that is not on offer.
  ASSERT_TRUE(failed.ok) << failed.value.dump();
  EXPECT_EQ(failed.value["error"], "研究更新下载或校验失败，将自动重试。");
  EXPECT_EQ(failed.value["requested"], false);
  EXPECT_FALSE(fs::exists(paths.research / "state" / "selected-release.json"));

  // The next check clears the error; the capital digest then downloads.
  ASSERT_TRUE(call("studio_check_update").ok);
  const InvokeOutcome installed = call("studio_install_update", {{"version", "1.1.0"}});
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_TRUE(installed.value["error"].is_null()) << installed.value.dump();
  EXPECT_EQ(installed.value["requested"], true);
}

TEST_F(StudioOnlineCommands, ACheckOvertakenByALaterOneAnswersUncheckedAndTheLaterOneAnswersTheRelease) {
  // The first check's list request is held at the service while the second
  // one starts: the first answers at once, unchecked, and the second asks
  // again and answers the release.
  releases.hold_list();
  // Started without waiting for the result, so that the second check can begin while this one is
  // in flight.
  auto first = invoke_in_process(desktop.shell(), "studio_check_update", CommandPayload::of(json::object()));
  // The second check must not start before the service holds the first one's request; otherwise it
  // would not be certain which of them overtakes the other.
  ASSERT_TRUE(releases.wait_list_held(20s));
  auto second = invoke_in_process(desktop.shell(), "studio_check_update", CommandPayload::of(json::object()));
  // A fatal assertion inside a helper leaves the helper alone, so this wrapper is needed to end
  // the test before it goes on with futures in an unknown state.
  ASSERT_NO_FATAL_FAILURE(expect_overtaken_then_checked(first, second));
  EXPECT_EQ(list_requests(), 2u);

  // A string identity in available-release.json names a stored release:
  // nothing is downloaded.
  auto manifest = download::read_release_manifest(offered.folder);
  ASSERT_TRUE(manifest);
  // The release is stored first, so that the bare identity written next can be resolved locally.
  // The empty request log at the end shows that the install used this copy.
  ASSERT_TRUE(studio::studio_activation::install_release(paths, offered.folder, *manifest));
  write_state("available-release.json", "\"" + offered.id + "\"");
  const InvokeOutcome installed = call("studio_install_update", {{"version", "1.1.0"}});
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_EQ(installed.value["requested"], true);
  EXPECT_TRUE(releases.requests().empty());
}

TEST_F(StudioOnlineCommands, ALaterCheckWaitsForAnOverTakenOneStillWritingDownThatItGaveWay) {
  // The first check's wrap-up is held (the check lock, under which it writes
  // that it gave way) past the second one's request wait, as a busy machine
  // may hold it: the second waits for the update lock instead of answering
  // busy, while a download asked for meanwhile is still refused at once.
  auto checks = desktop.shell().state<update::UpdateChecks>();
  auto studio = desktop.shell().state<studio::Studio>();
  ASSERT_TRUE(checks && studio);
  releases.hold_list();
  auto first = invoke_in_process(desktop.shell(), "studio_check_update", CommandPayload::of(json::object()));
  ASSERT_TRUE(releases.wait_list_held(20s));
  // Taken once the first check is waiting for its list, and held by the test itself. If an
  // assertion below ends the test early, the lock is released on the way out and the checks can
  // finish.
  std::unique_lock wrap_up(checks->check_lock);
  auto second = invoke_in_process(desktop.shell(), "studio_check_update", CommandPayload::of(json::object()));
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // Ends when a waiter shows up, when the second check has answered, or after 20 seconds. Waiting
  // on the future for 10 ms also paces the loop. An early busy answer thus reaches the assertion
  // below at once instead of using up the time.
  while (studio->update_lock().waiting() == 0 && second.wait_for(10ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit) {
  }
  ASSERT_EQ(studio->update_lock().waiting(), 1u) << "the later check did not wait for the update lock";
  // The install goes to the same lock the second check is queued for, but is turned away with the
  // busy text instead of joining the queue.
  const InvokeOutcome download = call("studio_install_update", {{"version", "1.1.0"}});
  ASSERT_FALSE(download.ok);
  EXPECT_EQ(download.value, "正在检查或准备更新");
  // This has to come before the answers are awaited: both checks depend on this lock being let go.
  wrap_up.unlock();
  expect_overtaken_then_checked(first, second);
}

TEST_F(StudioOnlineCommands, AChannelSwitchWhileTheListIsAskedForLeavesTheCheckToBeRepeated) {
  // Counts afresh on each call, so a number can be taken before and after a step.
  const auto online_changes = [&] {
    std::size_t count = 0;
    for (const auto& event : desktop.shell().events()) count += event.name == "studio-online-changed";
    return count;
  };
  releases.hold_list();
  auto checking = invoke_in_process(desktop.shell(), "studio_check_update", CommandPayload::of(json::object()));
  ASSERT_TRUE(releases.wait_list_held(20s));
  // The user turns the preview channel on while the answer is on its way.
  const InvokeOutcome settings = call("general_get");
  ASSERT_TRUE(settings.ok) << settings.value.dump();
  // The settings are read and written back whole with one field changed, so the switch of channel
  // is the sole difference.
  json preview = settings.value;
  preview["preview_updates"] = true;
  const InvokeOutcome saved = call("general_set", {{"value", preview}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // Counted after the settings were saved, so events caused by the switch itself are not laid to
  // the check that ends below.
  const std::size_t changes = online_changes();
  releases.release_list();
  ASSERT_EQ(checking.wait_for(20s), std::future_status::ready);
  const InvokeOutcome superseded = checking.get();
  ASSERT_TRUE(superseded.ok) << superseded.value.dump();
  // An attempt time of 0 means no check has been made. Had the overtaken check left its time here,
  // the next pass could have rested on an answer for the old channel.
  EXPECT_EQ(superseded.value["attempted_at"], 0);
  EXPECT_EQ(superseded.value["phase"], "");
  EXPECT_EQ(superseded.value["checked"], false);
  EXPECT_TRUE(superseded.value["available"].is_null());
  // The stored state has to agree with the answer, because the next pass goes by the file.
  auto stored = core::read_json_text<studio::OnlineStatus>(state_text("online.json"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->attempted_at, 0u);
  EXPECT_EQ(stored->phase, "");
  EXPECT_EQ(online_changes(), changes);
  // The list did arrive, but it was asked for on the old channel, so its offer is not written
  // down.
  EXPECT_FALSE(fs::exists(paths.research / "state" / "available-release.json"));
  // The next pass checks again at once, on the new channel.
  ASSERT_TRUE(call("studio_auto_update").ok);
  // One request from the superseded check and one from this pass.
  EXPECT_EQ(list_requests(), 2u);
  auto again = core::read_json_text<studio::OnlineStatus>(state_text("online.json"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->preview);
}

TEST_F(StudioOnlineCommands, TheAutomaticPassChecksDownloadsAndThenRests) {
  // One pass does both steps, one list request and one download, and answers null: its outcome is
  // read from the state files and the services' logs.
  const InvokeOutcome first = call("studio_auto_update");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_TRUE(first.value.is_null());
  EXPECT_EQ(list_requests(), 1u);
  EXPECT_EQ(releases.requests().size(), 1u);
  EXPECT_TRUE(fs::exists(paths.research / "state" / "selected-release.json"));
  // A done download: nothing more is asked.
  const InvokeOutcome again = call("studio_auto_update");
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_TRUE(again.value.is_null());
  EXPECT_EQ(list_requests(), 1u);
  EXPECT_EQ(releases.requests().size(), 1u);
}

TEST_F(StudioOnlineCommands, ThePassWaitsWhileASourceVersionIsPendingButNotForOneAlreadyMerged) {
  auto repository = rt->managed_git();
  ASSERT_TRUE(repository) << repository.error();
  // An official update waiting for review.
  const auto update = studio::testing::pending_official_update(*repository, paths.research, folder.root);
  const InvokeOutcome waiting = call("studio_auto_update");
  ASSERT_TRUE(waiting.ok) << waiting.value.dump();
  EXPECT_TRUE(waiting.value.is_null());
  // The pass gives way before it asks the service anything, so not even the list is requested.
  EXPECT_EQ(list_requests(), 0u);

  // Once its incoming side is in the account branch it is no longer pending,
  // though its record still reads unresolved: the pass checks.
  studio::testing::commit_readme(*repository, folder.root, "merged\n", update.theirs, "refs/heads/account");
  auto stored = core::project_review::load_pending(paths.research);
  // Makes sure the case is the intended one: the record is still there and unresolved, so the pass
  // must have looked at the branch and not at this mark.
  ASSERT_TRUE(stored && stored->size() == 1u && !stored->front().resolved);
  const InvokeOutcome checked = call("studio_auto_update");
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(list_requests(), 1u);
  // The command that lists pending sources follows the same rule as the pass and leaves the merged
  // one out.
  EXPECT_EQ(call("studio_pending_sources").value, json::array());
}

TEST_F(StudioOnlineCommands, TheResearchTaskPassesAtOnceAndNeverTwoAtOnce) {
  // The list answers slowly: passes every 100 ms that overlapped would
  // supersede each other and ask again.
  test_support::AccountOverride slow;
  // At a period of 100 ms about 15 passes would come due during this one answer, so overlapping
  // passes would show up as further list requests.
  slow.head_delay = 1500ms;
  slow.body = list_release(offered, "sha256:" + base::sha256_hex(offered.package)).dump();
  account.queue("GET", "research/releases", slow);
  auto tasks = std::make_shared<update::UpdateTasks>();
  // The period is set before the tasks are handed over and started, so the first round already
  // uses it.
  tasks->research_period = 100ms;
  desktop.shell().manage(tasks);
  update::automatic_updates::start_tasks(desktop.shell());
  const fs::path selected = paths.research / "state" / "selected-release.json";
  // Waits up to 60 seconds (6000 times 10 ms) for the selection, the last thing a complete pass
  // leaves behind. The existence check after the loop tells success from a timeout.
  for (int i = 0; i < 6000 && !fs::exists(selected); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(selected));
  EXPECT_EQ(list_requests(), 1u);
  EXPECT_EQ(releases.requests().size(), 1u);
  // The exit's part ends the task.
  asio::co_spawn(desktop.runtime().executor(), update::automatic_updates::stop_tasks(desktop.shell()),
                 asio::use_future)
      .get();
  EXPECT_EQ(list_requests(), 1u);
}

TEST_F(StudioOnlineCommands, APackageThatFailedItsDigestIsNotFetchedAgainAtOnce) {
  // A digest of the right form that does not fit the package: the release check accepts the offer,
  // and the download fails once the bytes have been hashed.
  list_release(offered, "sha256:" + std::string(64, 'a'));
  ASSERT_TRUE(call("studio_auto_update").ok);
  EXPECT_EQ(releases.requests().size(), 1u);
  EXPECT_NE(state_text("online.json").find("将自动重试"), std::string::npos);
  // Once the retry is due the check runs again, but the same package waits.
  auto stored = core::read_json_text<studio::OnlineStatus>(state_text("online.json"));
  ASSERT_TRUE(stored);
  // An attempt this long ago makes the retry due without waiting for it. The rest of the record is
  // written back as read, the error included.
  stored->attempted_at = 1;
  ASSERT_TRUE(core::write_json_atomically(paths.research / "state" / "online.json", *stored));
  ASSERT_TRUE(call("studio_auto_update").ok);
  // The list is asked for a second time while the download count stays at one: what is remembered
  // is this package's failure, not a ban on checking.
  EXPECT_EQ(list_requests(), 2u);
  EXPECT_EQ(releases.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(paths.research / "state" / "selected-release.json"));
}

TEST_F(StudioOnlineCommands, CheckAnswersFollowTheOfferedReleases) {
  // Notes are cut at 4000 characters.
  list_release(offered, "sha256:" + base::sha256_hex(offered.package), std::string(4001, 'n'));
  const InvokeOutcome long_notes = call("studio_check_update");
  ASSERT_TRUE(long_notes.ok) << long_notes.value.dump();
  EXPECT_EQ(long_notes.value["notes"].get<std::string>().size(), 4000u);
  // Nothing newer: checked, nothing available.
  releases.set_list(json::array());
  const InvokeOutcome nothing = call("studio_check_update");
  ASSERT_TRUE(nothing.ok);
  EXPECT_EQ(nothing.value["checked"], true);
  EXPECT_TRUE(nothing.value["available"].is_null());
  // A package without digest: the check's error, recorded and answered.
  releases.set_list(json::array({{{"tag_name", "v1.1.0"},
                                  {"draft", false},
                                  {"prerelease", false},
                                  {"assets", json::array({{{"name", offered.package_name},
                                                           {"size", offered.package.size()},
                                                           {"browser_download_url", asset_url}}})}}}));
  const InvokeOutcome missing = call("studio_check_update");
  // An offer that cannot be used is an answer with an error text and checked false, unlike the
  // empty list above, which is a completed check.
  ASSERT_TRUE(missing.ok);
  EXPECT_EQ(missing.value["error"], "官方发布包缺少校验值");
  EXPECT_EQ(missing.value["checked"], false);
  // While the studio's update lock is held: busy, for the check and the install.
  auto studio = desktop.shell().state<studio::Studio>();
  // Held by the test until its end, with no earlier check that could give way. Both commands are
  // then refused at once, in contrast to a check that follows one it has overtaken.
  auto held = studio->update_lock().try_lock();
  ASSERT_TRUE(held);
  const InvokeOutcome busy = call("studio_check_update");
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(busy.value, "正在检查或准备更新");
  const InvokeOutcome busy_install = call("studio_install_update", {{"version", "1.1.0"}});
  ASSERT_FALSE(busy_install.ok);
  EXPECT_EQ(busy_install.value, "正在检查或准备更新");
}

// The answer joins two sources: what the studio is doing now and what online.json last recorded.
// Which of them gives the phase depends on whether the update lock is held.
TEST_F(StudioOnlineCommands, TheStatusCommandShowsTheStudiosOwnWork) {
  auto studio = desktop.shell().state<studio::Studio>();
  struct Case {
    std::string label;
    std::string revision;
    std::string phase;
    std::string expected_phase;
    bool requested;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"idle", "", "ready", "", false, std::nullopt},
      {"an official release building", "release:abc", "building", "building", true, std::nullopt},
      {"a failed build", "x", "error", "", false, "更新暂未完成，当前版本可继续使用。"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    // Revision and phase are both set in each round, so nothing carries over from the case before.
    // The record's own error stays unset, which shows that the text expected for the failed build
    // is the command's and not the build's.
    studio->status()->change([&](studio::StudioBuildStatus& status) {
      status.revision = one.revision;
      status.phase = one.phase;
    });
    const InvokeOutcome answered = call("studio_online_status");
    ASSERT_TRUE(answered.ok) << answered.value.dump();
    EXPECT_EQ(answered.value["phase"], one.expected_phase);
    EXPECT_EQ(answered.value["requested"], one.requested);
    EXPECT_EQ(answered.value["disabled"], false);
    if (one.error) {
      EXPECT_EQ(answered.value["error"], *one.error);
    } else {
      EXPECT_TRUE(answered.value["error"].is_null());
    }
  }
  // While an update operation holds the studio, the stored phase stands.
  ASSERT_TRUE(call("studio_check_update").ok);
  auto stored = core::read_json_text<studio::OnlineStatus>(state_text("online.json"));
  ASSERT_TRUE(stored);
  stored->phase = "downloading";
  ASSERT_TRUE(core::write_json_atomically(paths.research / "state" / "online.json", *stored));
  // With the lock held the stored "downloading" is shown. Without it the phase comes from the
  // studio's record, as in the cases above, where a finished or failed build reads as an empty
  // phase.
  auto held = studio->update_lock().try_lock();
  const InvokeOutcome busy = call("studio_online_status");
  ASSERT_TRUE(busy.ok);
  EXPECT_EQ(busy.value["phase"], "downloading");
}

// A stored update state that the reader refuses does not fail the commands
// for good: it goes aside, kept byte for byte, and the state starts again.
TEST_F(StudioOnlineCommands, AStateFileTheReaderRefusesGoesAsideAndTheCommandsAnswer) {
  // One file spoilt in one way, and the command that meets it first. The rows cover a value
  // outside its range, cut-off JSON, a wrong type, and an identity one digit short of 64.
  struct Row {
    std::string label;
    std::string file;
    std::string text;
    std::string command;
  };
  const std::vector<Row> rows{
      {"a progress out of range", "online.json", R"({"current": "1.0.0", "progress": 300})", "studio_online_status"},
      {"an online state that is no JSON", "online.json", "{\"phase\": ", "studio_check_update"},
      {"a selection that is no text", "selected-release.json", "5", "studio_online_status"},
      {"a selection of 63 digits", "selected-release.json", "\"" + std::string(63, 'a') + "\"", "studio_check_update"},
  };
  const fs::path state = paths.research / "state";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    write_state(row.file, row.text);
    const InvokeOutcome answered = call(row.command);
    ASSERT_TRUE(answered.ok) << answered.value.dump();
    // The version in use comes from the active release and not from the spoilt file, so it
    // survives the reset.
    EXPECT_EQ(answered.value["current"], "1.0.0");
    EXPECT_EQ(answered.value["requested"], false);
    if (row.command == "studio_check_update") {
      EXPECT_EQ(answered.value["available"], "1.1.0");
    }
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(state)) {
      // Matched by its beginning, since the rest of the name is not fixed.
      if (entry.path().filename().string().starts_with(row.file + ".invalid-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside.front(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), row.text);
    // Removed so that the next row, which may spoil the same file, again finds exactly one.
    fs::remove(aside.front());
    // A selection set aside is not replaced, as nothing is selected any more. The online state is
    // not checked this way, because a command may write it anew.
    if (row.file == "selected-release.json") {
      EXPECT_FALSE(fs::exists(state / row.file));
    }
  }
}

class StudioOnlineDevelopment : public StudioOnlineCommands {
 protected:
  // The constructor runs after the base's members exist and before SetUp reads this value, so the
  // path can be built from the folder and still reach the profile's configuration.
  StudioOnlineDevelopment() { development = folder.root / "development"; }
};

TEST_F(StudioOnlineDevelopment, AFailedBuildOfTheBoundSourceIsNoUnfinishedUpdate) {
  // The page's code problem, shown by the page repair status: no update
  // error, nothing waiting, the release controls off.
  desktop.shell().state<studio::Studio>()->status()->change([](studio::StudioBuildStatus& status) {
    status.revision = "0123abcd";
    status.phase = "error";
    status.error = "tsc: error TS2322";
    status.code_problem = true;
  });
  const InvokeOutcome answered = call("studio_online_status");
  ASSERT_TRUE(answered.ok) << answered.value.dump();
  EXPECT_EQ(answered.value["disabled"], true);
  EXPECT_TRUE(answered.value["error"].is_null()) << answered.value.dump();
  EXPECT_EQ(answered.value["phase"], "");
  EXPECT_EQ(answered.value["requested"], false);
}

// The ages lie on both sides of each limit: 30,000 and 61,000 ms around one minute for a check
// that ended in an error, 540,000 and 660,000 ms around ten minutes for one that did not.
TEST(StudioOnlineFreshness, AStoredCheckStandsTenMinutesOrOneAfterAnError) {
  const std::uint64_t start = 1'000'000'000;
  struct Case {
    std::string label;
    std::uint64_t age_ms;
    bool error;
    bool preview;
    bool fresh;
  };
  for (const Case& one : std::vector<Case>{{"30 s after an error", 30'000, true, false, true},
                                           {"61 s after an error", 61'000, true, false, false},
                                           {"9 min", 540'000, false, false, true},
                                           {"11 min", 660'000, false, false, false},
                                           {"another channel", 1'000, false, true, false}}) {
    SCOPED_TRACE(one.label);
    studio::OnlineStatus status;
    // The status keeps its default channel, so the last case, asked with the preview channel, is
    // stale after one second although its age is well within the limit.
    status.attempted_at = start;
    if (one.error) status.error = "失败";
    EXPECT_EQ(studio::studio_online::is_fresh(status, one.preview, start + one.age_ms), one.fresh);
  }
  // The attempt time stays 0. The start value is far more than ten minutes past that, so a check
  // that was never made does not pass for a recent one.
  studio::OnlineStatus never;
  EXPECT_FALSE(studio::studio_online::is_fresh(never, false, start));
  studio::OnlineStatus requested;
  // A requested release stands without any attempt time and even when asked for the other channel,
  // so there is nothing to look up until it has been dealt with.
  requested.requested = true;
  EXPECT_TRUE(studio::studio_online::is_fresh(requested, true, start));
}

class StudioOnlineGuest : public StudioOnlineCommands {
 protected:
  void SetUp() override {
    // Set before the base setup runs, which passes it on when it starts the desktop. The rest of
    // the setup is the same, so a release is on offer that the guest's pass must leave alone.
    sign_in = false;
    StudioOnlineCommands::SetUp();
  }
};

TEST_F(StudioOnlineGuest, AGuestsPassReadsNothing) {
  // The pass itself (the command refuses a guest before it).
  boost::asio::io_context io;
  // Stays empty if the pass never finishes, so the check below tells a pass that succeeded from
  // one that failed or did not end.
  std::optional<core::TextResult<>> passed;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> {
        passed = co_await update::automatic_updates::research_update_pass(desktop.shell());
      },
      boost::asio::detached);
  // Returns once the pass has no work left on this context, so the result can be read afterwards
  // without further waiting.
  io.run();
  ASSERT_TRUE(passed && *passed);
  EXPECT_EQ(list_requests(), 0u);
  // No state file either: the pass ended before it recorded an attempt.
  EXPECT_FALSE(fs::exists(paths.research / "state" / "online.json"));
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
