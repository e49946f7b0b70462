// The update endpoint request over real TLS: the fixture release host serves the update endpoint
// on the build's service host (reached through a connect-to mapping) with a certificate of a test
// authority, which the release configuration names as its `ca_file`.

#include <gtest/gtest.h>

#include <functional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/test_support/release_service.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "update/update_commands.hpp"
#include "update/update_request.hpp"

namespace kestrova::desktop::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;
using test_support::UpdateAnswer;
using Checked = core::TextResult<std::optional<OfferedUpdate>>;

// The URL template, the fixture release host and the silent listener's mapping all take the name
// from here. A mapping for a different name than the URL's would not reroute the request.
std::string update_host() { return std::string(release_config::service_host()); }
// The placeholders are filled in by the code under test. For version 1.2.3 the path becomes
// /desktop/update/windows/x86_64/1.2.3, as the first test checks.
std::string template_endpoint() { return "https://" + update_host() + "/desktop/update/{{target}}/{{arch}}/{{current_version}}"; }

// A listener that takes connections and never says a word.
class SilentListener {
 public:
  // Nothing here calls accept. The kernel completes the TCP handshake for connections waiting in
  // the backlog, so a client does connect and then waits for a TLS answer that never comes.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces zero the structure, and a port of 0 lets the kernel pick a free one, so parallel
    // test runs do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    // The length goes in as the size of the buffer and comes back as the size used. The call
    // overwrites the address with the bound one, which is the only way to learn the chosen port.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  // The first pair is the host and port that the URL names, the second pair is where the
  // connection really goes. The URL keeps the real host name, so only the route changes.
  std::string mapping() const { return update_host() + ":443:127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  // Kept in host byte order, ready for printing in the mapping.
  std::uint16_t port_ = 0;
};

// The two services live for the whole suite, while the folder, the workers and the settings are
// new for each test. The request log therefore grows from test to test, and tests count from the
// size they found.
class UpdateRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    account = new test_support::FixtureAccountService();
    // The release service is built on the account service, so it is made second and deleted first.
    releases = new test_support::FixtureReleaseService(*account, "downloads.kestrova.test", {}, update_host());
  }
  static void TearDownTestSuite() {
    delete releases;
    delete account;
  }
  // The release service keeps the last answer it was given, so both channels go back to "no
  // update" before each test. Otherwise a held or delayed answer of one test would reach the next.
  void SetUp() override {
    releases->set_update("", UpdateAnswer::no_update());
    releases->set_update("preview", UpdateAnswer::no_update());
    settings.connect_to = releases->connect_to();
  }

  // Without an argument the fixture's own authority is used. A release with no authority at all
  // cannot be asked for here, so tests that need one build the ReleaseConfig themselves.
  ReleaseConfig config(std::optional<fs::path> ca = std::nullopt) {
    return ReleaseConfig{template_endpoint(), "key", ca ? ca : std::optional<fs::path>(releases->ca_file())};
  }

  // With `abandon_when`, the check is abandoned (its caller cancelled) as
  // soon as that holds, looked at every 10 ms.
  Checked check(const ReleaseConfig& release, bool preview, std::string version = "1.2.3",
                std::function<bool()> abandon_when = {}) {
    // Each call makes its own Updates over the same folder, so consecutive checks in a test share
    // what is on disk but no object in memory.
    auto updates = Updates::create(folder.path(), "instance", release, std::move(version));
    asio::io_context io;
    // The coroutine captures locals of this function by reference. That holds because run() below
    // returns only after the coroutine has finished, before any of them goes away.
    auto future = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Checked> {
          if (!abandon_when) co_return co_await update_commands::check_update(workers, settings, *updates, preview);
          // The lambda has a name because its coroutine reads the capture through the lambda
          // object. A temporary could be gone by the first resumption.
          auto watch = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!abandon_when()) {
              timer.expires_after(10ms);
              co_await timer.async_wait(asio::use_awaitable);
            }
          };
          // The operator runs both sides at once, cancels the slower one when the first finishes,
          // and resumes only when both have ended. Index 0 holds the check's result, index 1 means
          // that the watch finished first.
          auto done = co_await (update_commands::check_update(workers, settings, *updates, preview) || watch());
          if (done.index() == 1) co_return std::unexpected(std::string("abandoned"));
          co_return std::move(std::get<0>(done));
        },
        asio::use_future);
    // Runs the coroutine on the calling thread until no work is left, so the future is ready
    // afterwards. An exception thrown in the coroutine comes out of get().
    io.run();
    return future.get();
  }

  static json record(const std::string& version, json platforms) {
    return json{{"version", version}, {"notes", "说明"}, {"pub_date", "2026-12-01T08:00:00+08:00"},
                {"platforms", std::move(platforms)}};
  }
  // The URL and the signature both carry the name, so an offer shows which platform entry it was
  // taken from.
  static json entry(const std::string& name) {
    return json{{"url", "https://downloads.kestrova.test/" + name}, {"signature", "sig-" + name}};
  }

  static inline test_support::FixtureAccountService* account = nullptr;
  static inline test_support::FixtureReleaseService* releases = nullptr;
  test_support::TemporaryFolder folder;
  base::WorkerPool workers{2};
  UpdaterSettings settings;
};

TEST_F(UpdateRequest, ThePreviewChannelAsksTheTemplatesPathWithItsQueryAndTheBuildMetadataEncoded) {
  // The log also holds requests of earlier tests, so this size is the index of the first request
  // made here.
  const auto before = releases->requests_to("/desktop/update/").size();
  // An empty optional is a successful check without an offer, which differs from the error value
  // of a failed check.
  EXPECT_EQ(check(config(), true), Checked(std::nullopt));
  EXPECT_EQ(check(config(), false, "1.2.3+abc"), Checked(std::nullopt));
  const auto asked = releases->requests_to("/desktop/update/");
  ASSERT_EQ(asked.size(), before + 2);
  EXPECT_EQ(asked[before].target, "/desktop/update/windows/x86_64/1.2.3?channel=preview");
  EXPECT_EQ(asked[before].host, update_host());
  EXPECT_EQ(asked[before].headers.find("accept")->second, "application/json");
  EXPECT_TRUE(asked[before].headers.find("user-agent")->second.starts_with(kUpdaterAgent));
  // The stable channel sends no query, and the plus sign of 1.2.3+abc reaches the host as %2B.
  EXPECT_EQ(asked[before + 1].target, "/desktop/update/windows/x86_64/1.2.3%2Babc");
}

TEST_F(UpdateRequest, TheReleaseRecordDecidesTheUpdateOrTheCheckFails) {
  // Every failing row below expects this same text, whether the status, the JSON or the content of
  // the record is at fault.
  const Checked unavailable = std::unexpected(std::string(kCheckUnavailable));
  const OfferedUpdate plain{"1.3.0", "说明", "https://downloads.kestrova.test/plain", "sig-plain"};
  const OfferedUpdate nsis{"1.3.0", "说明", "https://downloads.kestrova.test/nsis", "sig-nsis"};
  struct Case {
    std::string name;
    UpdateAnswer answer;
    Checked expected;
  };
  // The date has the right shape, but February has no 30th day, so a check of the format alone
  // would let it pass.
  json bad_date = record("1.3.0", {{"windows-x86_64", entry("plain")}});
  bad_date["pub_date"] = "2026-02-30T08:00:00Z";
  json unknown_key = record("1.3.0", {{"windows-x86_64", entry("plain")}});
  unknown_key["extra"] = 1;
  // Each record differs from an acceptable one in what its name says. The nsis entry wins over the
  // plain one only when it is complete. A platform entry is needed even at the running version:
  // 1.2.3 with only a Linux entry is a failure, while 1.2.3 with the Windows entry means no
  // update.
  const std::vector<Case> cases{
      {"204", UpdateAnswer::no_update(), std::nullopt},
      {"the running version", UpdateAnswer::of_record(record("1.2.3", {{"windows-x86_64", entry("plain")}})),
       std::nullopt},
      {"only the plain key", UpdateAnswer::of_record(record("1.3.0", {{"windows-x86_64", entry("plain")}})), plain},
      {"the installer's key first",
       UpdateAnswer::of_record(
           record("1.3.0", {{"windows-x86_64", entry("plain")}, {"windows-x86_64-nsis", entry("nsis")}})),
       nsis},
      {"an entry without its signature is passed over",
       UpdateAnswer::of_record(record("1.3.0", {{"windows-x86_64-nsis", {{"url", "https://x/"}}},
                                                {"windows-x86_64", entry("plain")}})),
       plain},
      {"top-level url and signature",
       UpdateAnswer::of_record(json{{"version", "1.3.0"}, {"notes", "说明"}, {"url", plain.url}, {"signature", "sig-plain"}}),
       plain},
      {"only other platforms", UpdateAnswer::of_record(record("9.0.0", {{"linux-x86_64", entry("plain")}})), unavailable},
      {"the running version without this platform",
       UpdateAnswer::of_record(record("1.2.3", {{"linux-x86_64", entry("plain")}})), unavailable},
      {"a bad pub_date", UpdateAnswer::of_record(bad_date), unavailable},
      {"url without signature", UpdateAnswer::of_record(json{{"version", "1.3.0"}, {"url", plain.url}}), unavailable},
      {"an unknown key", UpdateAnswer::of_record(unknown_key), unavailable},
      {"a version that is none", UpdateAnswer::of_record(record("1.3", {{"windows-x86_64", entry("plain")}})),
       unavailable},
      {"not JSON", UpdateAnswer::of_status(200, "{\"version\":"), unavailable},
      {"404", UpdateAnswer::of_status(404, "{}"), unavailable},
      {"500", UpdateAnswer::of_status(500), unavailable},
      {"a 2 MiB record", UpdateAnswer::of_status(200, std::string(2 * 1024 * 1024, ' ')), unavailable},
  };
  for (const Case& one : cases) {
    // The answer must be in place before the check, which makes its request at once.
    releases->set_update("", one.answer);
    EXPECT_EQ(check(config(), false), one.expected) << one.name;
  }
}

TEST_F(UpdateRequest, TheCertificateIsTheConfigurationsOrTheTlsCheckFails) {
  // Without the test authority the host's certificate is not trusted.
  EXPECT_EQ(check(ReleaseConfig{template_endpoint(), "key", std::nullopt}, false),
            Checked(std::unexpected(std::string(kCheckUnavailable))));
  // The updater is not prepared at all for a missing, non-PEM file or a plain address.
  const fs::path der = folder / "ca.der";
  // The same certificate in binary form, so the encoding is the only thing wrong with the file.
  test_support::run_program({"openssl", "x509", "-in", releases->ca_file().string(), "-outform", "DER", "-out", der.string()});
  // Turns the result into one string: empty when the updater could be prepared, otherwise the
  // error text. No request is needed to get these errors.
  const auto prepared = [&](const ReleaseConfig& release) {
    auto updater = update_commands::prepare_updater(release, false, "1.2.3", settings);
    return updater ? std::string() : updater.error();
  };
  EXPECT_EQ(prepared(config(folder / "missing.pem")), kCertificateUnreadable);
  EXPECT_EQ(prepared(config(der)), kCertificateInvalid);
  EXPECT_EQ(prepared(ReleaseConfig{"http://" + update_host() + "/desktop/update/{{target}}", "key", std::nullopt}),
            kUpdateEndpointInvalid);
  // The counterpart to the refusals: the fixture's PEM file and the https template are accepted
  // with the same settings.
  EXPECT_EQ(prepared(config()), "");
}

TEST_F(UpdateRequest, ShortLimitsEndASilentListenerAndALateHead) {
  // Set before the copy below, so the silent listener and the late answer are tried under the same
  // limits.
  settings.connect = 300ms;
  settings.total = 500ms;
  SilentListener silent;
  UpdaterSettings to_silent = settings;
  to_silent.connect_to = silent.mapping();
  // check() reads the member, so the silent mapping is swapped in for one check and out again. The
  // second check then reaches the release host with the short limits kept.
  std::swap(settings, to_silent);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check(config(), false), Checked(std::unexpected(std::string(kCheckUnavailable))));
  std::swap(settings, to_silent);
  UpdateAnswer late = UpdateAnswer::no_update();
  // Far beyond the total limit of 500 ms, so only the limit can end this check early. Two checks
  // of at most about 500 ms take about 1 s, which leaves the 5 s bound below much room on a slow
  // machine.
  late.delay = 3s;
  releases->set_update("", late);
  EXPECT_EQ(check(config(), false), Checked(std::unexpected(std::string(kCheckUnavailable))));
  // Both well before the product's limits.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(UpdateRequest, AnAbandonedCheckHangsUpOnTheEndpoint) {
  // The request is taken but not answered, so the check cannot finish by itself and the watch
  // decides the outcome.
  releases->set_update("", UpdateAnswer::held());
  const auto before = releases->requests_to("/desktop/update/").size();
  // Abandoned once its request is at the endpoint (a fixed wait could end
  // before the request got there on a busy machine).
  const auto requested = [&] { return releases->requests_to("/desktop/update/").size() > before; };
  // The text comes from check() in this fixture when the watch wins. The updater's own failure
  // text here would mean that the check ended first.
  EXPECT_EQ(check(config(), false, "1.2.3", requested), Checked(std::unexpected(std::string("abandoned"))));
  // The worker's transfer ends, although no byte comes.
  EXPECT_TRUE(releases->wait_requests(
      [&](const auto& log) {
        // Skips the requests of earlier tests, which may have hung up for their own reasons. The
        // counter moves only for update requests, because the path is tested first. With `before`
        // at 2, the first two matches compare as 0 and 1 and are passed over, and the third
        // compares as 2 and is examined.
        std::size_t seen = 0;
        for (const auto& record : log) {
          if (record.target.starts_with("/desktop/update/") && seen++ >= before && record.hung_up) return true;
        }
        return false;
      },
      20s));
}

TEST(UpdateRequestRules, RfcDateTimesAndProgress) {
  // Covers a leap day in a leap year, second 60, a fraction, a numeric offset and lower-case
  // separators.
  for (const std::string_view valid : {"2026-12-01T08:00:00Z", "2024-02-29T23:59:60.123+08:00", "2026-01-01t00:00:00z"}) {
    EXPECT_TRUE(update_commands::rfc3339_date_time(valid)) << valid;
  }
  // In order: no time, a leap day in a common year, hour 24, no offset, an offset without its
  // colon, and a point without digits.
  for (const std::string_view invalid : {"2026-12-01", "2025-02-29T00:00:00Z", "2026-12-01T24:00:00Z",
                                         "2026-12-01T08:00:00", "2026-12-01T08:00:00+0800", "2026-12-01T08:00:00.Z"}) {
    EXPECT_FALSE(update_commands::rfc3339_date_time(invalid)) << invalid;
  }
  using update_commands::download_progress;
  // The percentage is received times 100 over the total: 250 * 100 / 1000 gives 25. It stops at
  // 99, even when more bytes arrive than were announced.
  EXPECT_EQ(download_progress(250, 1000), 25);
  EXPECT_EQ(download_progress(1000, 1000), 99);
  EXPECT_EQ(download_progress(1500, 1000), 99);
  // An unknown total and a total of zero both give 0, so there is never a division by zero.
  EXPECT_EQ(download_progress(500, std::nullopt), 0);
  EXPECT_EQ(download_progress(500, 0), 0);
  // The product saturates instead of wrapping.
  EXPECT_EQ(download_progress(UINT64_MAX / 2, UINT64_MAX), 1);
}

}  // namespace
}  // namespace kestrova::desktop::update
