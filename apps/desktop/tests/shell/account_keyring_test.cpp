// The account start-up steps and the account commands on the headless shell
// with real runtimes, the fixture account service over loopback and the
// Secret Service of a private D-Bus session (tests/support/with-keyring).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands/account_commands.hpp"
#include "commands/commerce_commands.hpp"
#include "commands/wechat_commands.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/credentials.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/gateway/account_model.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/account/account_model.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/data_service.hpp"
#include "kestrova/test_support/keyring_lock.hpp"
#include "shell/account_state.hpp"
#include "shell/commands.hpp"
#include "shell/profile_state.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;
namespace account_commands = commands::account_commands;
namespace wechat_commands = commands::wechat_commands;
using commands::AccountAnswer;
using test_support::AccountOverride;
using test_support::FixtureAccountService;

// An override that answers `status` with `body`.
AccountOverride reply_of(unsigned status, std::string body) {
  AccountOverride override;
  override.status = status;
  override.body = std::move(body);
  return override;
}

// The tests put credentials or queued replies in place, `start()` the desktop, run a command's
// coroutine with `run`, and then look at the answer, the scope, the stored credentials and the
// requests the service received. The token and the account record are two separate entries in the
// Secret Service, and a sign-in or sign-out is expected to handle both.
class AccountKeyringTest : public ::testing::Test {
 protected:
  AccountKeyringTest() {
    folder.variables["KESTROVA_SERVER_URL"] = base_url;
    // The test's own client gets the same instance id and service address as the desktop's
    // variables, so both name the same credential entries. It is built here, before `make()`, and
    // a test can still change the variables until it calls `start()`.
    client = runtime::account::load_service_config(folder.variables["KESTROVA_INSTANCE_ID"], std::nullopt, base_url,
                                                   std::nullopt, {});
  }
  // Clears both entries even when a test stopped half-way, so that nothing stays behind in the
  // session's keyring. The results are dropped because a test may already have removed them.
  ~AccountKeyringTest() override {
    (void)runtime::credential_store::remove(client.credential_target());
    (void)runtime::credential_store::remove(profile_target());
  }

  // The record's name is the token's name with a suffix, so a listing by the token's name as
  // prefix can return both; tests that list therefore look for the exact name.
  std::string profile_target() const { return client.credential_target() + "/profile"; }
  // A failed read and a missing entry both come back as no value. Over a locked keyring this
  // cannot tell a kept sign-in from a removed one, which is why those tests list the names
  // instead.
  std::optional<std::string> stored(const std::string& target) const {
    auto read = runtime::credential_store::read(target);
    if (!read || !*read) return std::nullopt;
    return std::string((*read)->view());
  }
  void store_token(const std::string& token) { ASSERT_TRUE(runtime::credential_store::write(client.credential_target(), token)); }
  std::string scope_of(const std::string& id) const { return runtime::profiles::scope_of(client, id); }

  // Starts the desktop and waits for its start-up.
  HeadlessShell& start() {
    // A failed start throws instead of asserting, because a fatal assertion cannot be used in a
    // function that returns a value; the exception ends the test. The wait for `startup_wait`
    // matters: the scope, events and request counts that tests check right afterwards are settled
    // by the start-up.
    HeadlessShell& shell = desktop.make();
    auto started = shell.start();
    // Every later step needs the started desktop.
    if (!started) throw std::runtime_error("the desktop did not start: " + started.error());
    auto ready = shell_answer(shell.invoke("startup_wait"));
    EXPECT_TRUE(ready.ok) << ready.value;
    return shell;
  }
  std::string scope() { return desktop.shell().state<runtime::RuntimeProfiles>()->scope(); }

  // Starts the command's coroutine on the desktop's executor and blocks the test thread until its
  // future is ready. The coroutine does nothing before `co_spawn`, so building one has no effect
  // by itself.
  AccountAnswer run(asio::awaitable<AccountAnswer> body) {
    auto future = asio::co_spawn(desktop.runtime().executor(), std::move(body), asio::use_future);
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    // Records travel as their written text; read back, as the page reads them.
    auto answer = future.get();
    if (!answer) return std::unexpected(base::json::expand_written(answer.error()));
    return base::json::expand_written(*answer);
  }
  // The path has to match exactly: `auth/session` does not count `auth/session/refresh`, and
  // `auth/wechat` counts creations but no polls of a single scan.
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : service->requests()) n += request.path == path ? 1 : 0;
    return n;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& event : desktop_events()) names.push_back(event.name);
    return names;
  }
  std::vector<HeadlessShell::Event> desktop_events() const { return const_cast<DesktopOnHeadlessShell&>(desktop).shell().events(); }

  // A phone sign-in through the commands; the code comes from the fixture.
  AccountAnswer sign_in(const std::string& phone) {
    auto challenge = run(account_commands::send_code(desktop.shell(), client, phone));
    EXPECT_TRUE(challenge.has_value()) << challenge.error();
    const std::string id = challenge->value("challenge_id", "");
    return run(account_commands::login(desktop.shell(), id, service->code_of(id)));
  }

  // Held by pointer so that a test can reset it to make the service unreachable. Members are built
  // in this order and destroyed in reverse: `base_url` is read from the running service, `desktop`
  // is made from `folder`, and at the end the desktop goes before both.
  std::unique_ptr<FixtureAccountService> service = std::make_unique<FixtureAccountService>();
  const std::string base_url = service->base_url();
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  // A placeholder until the constructor body assigns the configured client, which needs `folder`
  // and `base_url`.
  runtime::account::AccountClient client{"x", runtime::account::Unconfigured{}};
};

TEST_F(AccountKeyringTest, StartupWithoutCredentialStaysGuestSilently) {
  start();
  EXPECT_EQ(scope(), "guest");
  // Without a stored token there is nothing to ask about, so no session request goes out, while
  // the model catalog is still fetched once.
  EXPECT_EQ(count("auth/session"), 0u);
  EXPECT_EQ(event_names(), std::vector<std::string>{"studio-changed"}) << "the guest's waiting studio only";
  EXPECT_TRUE(desktop.shell().state<runtime::account::AccountClient>());
  EXPECT_TRUE(desktop.shell().state<WechatSessions>());
  // The catalog came from the service.
  EXPECT_EQ(count("models/catalog"), 1u);
}

TEST_F(AccountKeyringTest, StartupWithAGoodTokenOpensTheAccountOnce) {
  store_token(service->sign_in("13800000000"));
  start();
  const auto id = service->with_state([](auto& state) { return state.accounts.begin()->first; });
  EXPECT_EQ(scope(), scope_of(id));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"studio-changed", "profile-changed", "research-changed"}));
  EXPECT_TRUE(stored(profile_target()));
  // The account's runtime carries the hosted model's account: the service's
  // address with the stored token, until the token goes.
  auto hosted = desktop.shell().state<runtime::RuntimeProfiles>()->lease()->runtime().hosted_account();
  ASSERT_TRUE(hosted);
  auto request = hosted->bearer(core::ModelProtocol::responses);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->url, base_url + "model/v1/responses");
  const auto token = stored(client.credential_target());
  // A missing token is replaced by `?` below, so the comparison fails rather than dereferencing an
  // empty optional.
  bool authorised = false;
  for (const auto& [name, value] : request->headers) authorised |= value == "Bearer " + token.value_or("?");
  EXPECT_TRUE(authorised);
  // `hosted` itself is kept while the token goes: the next `bearer` call fails at once, which
  // shows that the token is looked up per request and not held by the object.
  ASSERT_TRUE(runtime::credential_store::remove(client.credential_target()));
  EXPECT_EQ(hosted->bearer(core::ModelProtocol::responses).error().message, "使用 Kestrova 模型需要先登录。");
}

TEST_F(AccountKeyringTest, StartupWithAnExpiredTokenDeletesItAndStaysGuest) {
  store_token("expired-token");
  // The record is stored too, so that the test can show the start-up removing both entries and not
  // the token alone.
  ASSERT_TRUE(runtime::credential_store::write(profile_target(), R"({"account":{"id":"a","phone_masked":"p","created_at":"c"},"expires_at":"e"})"));
  start();
  EXPECT_EQ(scope(), "guest");
  EXPECT_EQ(count("auth/session"), 1u);
  EXPECT_FALSE(stored(client.credential_target()));
  EXPECT_FALSE(stored(profile_target()));
  EXPECT_EQ(event_names(), std::vector<std::string>{"studio-changed"});
}

TEST_F(AccountKeyringTest, StartupOfflineUsesTheSavedRecord) {
  store_token("tok");
  ASSERT_TRUE(runtime::credential_store::write(profile_target(), R"({"account":{"id":"acc-off","phone_masked":"p","created_at":"c"},"expires_at":"e"})"));
  // The service goes before the start, so the token cannot be checked, and the scope has to come
  // from the id in the saved record. Contrast the refused token above: an unreachable service
  // leaves the sign-in stored.
  service.reset();
  start();
  EXPECT_EQ(scope(), scope_of("acc-off"));
  EXPECT_TRUE(stored(client.credential_target()));
}

TEST_F(AccountKeyringTest, AnAccountThatCannotOpenStartsAsGuestAndCanSignOut) {
  {
    // A first launch as the guest makes the data root.
    const auto variables = folder.variables;
    // This first desktop lives in its own block so that it is gone before the fixture's desktop
    // starts on the same folder. The variables are saved before it is constructed and put back
    // after, so both launches start from the same set.
    DesktopOnHeadlessShell first{folder};
    folder.variables = variables;
    HeadlessShell& shell = first.make();
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
  }
  store_token(service->sign_in("13800000000"));
  const auto id = service->with_state([](auto& state) { return state.accounts.begin()->first; });
  // A file where the account's folder belongs.
  auto folder_path = core::storage_paths::account_dir(desktop.data(), scope_of(id));
  ASSERT_TRUE(folder_path) << folder_path.error();
  // `remove_all` accepts a path that does not exist. With a plain file at that path the account's
  // folder cannot be created or opened, so the switch to the account fails while the sign-in
  // itself is good.
  fs::remove_all(*folder_path);
  shell_write(*folder_path, "not a folder");

  std::stringstream captured;
  // The warning goes to `std::cerr`, so its buffer is swapped for the time of the start and put
  // back before the checks begin.
  auto* previous = std::cerr.rdbuf(captured.rdbuf());
  start();
  std::cerr.rdbuf(previous);
  // A failed switch does not fail the start-up: it ends in `ready`, with the guest open.
  EXPECT_EQ(shell_answer(desktop.shell().invoke("startup_status")).value, (nlohmann::json{{"phase", "ready"}}));
  EXPECT_EQ(scope(), "guest");
  EXPECT_NE(captured.str().find("无法切换到已登录的账号"), std::string::npos) << captured.str();

  auto current = run(account_commands::current(desktop.shell()));
  // The failure is reported as a local error, not as "signed out", and the guest stays open. The
  // sign-out that follows must work without the account ever having opened.
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(current.error()["code"], "local_error");
  EXPECT_EQ(scope(), "guest");

  auto logout = run(account_commands::logout(desktop.shell(), false));
  ASSERT_TRUE(logout.has_value()) << logout.error();
  EXPECT_TRUE(logout->is_null());
  EXPECT_FALSE(stored(client.credential_target()));
  EXPECT_EQ(scope(), "guest");
}

TEST_F(AccountKeyringTest, PhoneSignInThenSignOut) {
  start();
  auto challenge = run(account_commands::send_code(desktop.shell(), client, "138 0000 0000"));
  ASSERT_TRUE(challenge.has_value()) << challenge.error();
  // The phone goes out as typed, spaces included; the client does no tidying of its own.
  EXPECT_EQ(service->requests().back().json(), (nlohmann::json{{"phone", "138 0000 0000"}}));
  const std::string id = (*challenge)["challenge_id"];

  // A wrong code: the service's refusal, nothing stored.
  auto wrong = run(account_commands::login(desktop.shell(), id, "000000x"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error()["code"], "request_failed");
  EXPECT_FALSE(stored(client.credential_target()));

  auto login = run(account_commands::login(desktop.shell(), id, service->code_of(id)));
  ASSERT_TRUE(login.has_value()) << login.error();
  std::vector<std::string> keys;
  // The page gets the account and the expiry only. A third key, above all the token, would fail
  // this comparison.
  for (const auto& [key, value] : login->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "expires_at"}));
  const std::string account_id = (*login)["account"]["id"];
  EXPECT_EQ(scope(), scope_of(account_id));
  EXPECT_TRUE(stored(client.credential_target()));
  EXPECT_TRUE(stored(profile_target()));
  // The guest's waiting studio, then the account's studio and the switch.
  const auto events = desktop_events();
  // One event from the start as guest and three from the sign-in; the refused attempt with the
  // wrong code adds none. The sign-out at the end brings three more, hence 7.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "studio-changed");
  EXPECT_EQ(events[1].name, "studio-changed");
  EXPECT_EQ(events[2].name, "profile-changed");
  EXPECT_EQ(events[2].payload, scope_of(account_id));
  EXPECT_EQ(events[3].name, "research-changed");
  EXPECT_EQ(events[3].payload, -1);

  // Counted before the second sign-in to show that it is refused on the machine: the message comes
  // without a request being sent.
  const auto before = service->requests().size();
  auto again = run(account_commands::login(desktop.shell(), id, "1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error()["message"], "请先退出当前账号。");
  EXPECT_EQ(service->requests().size(), before);

  auto logout = run(account_commands::logout(desktop.shell(), false));
  ASSERT_TRUE(logout.has_value()) << logout.error();
  EXPECT_EQ(service->requests().back().path, "auth/logout");
  EXPECT_EQ(scope(), "guest");
  EXPECT_FALSE(stored(client.credential_target()));
  EXPECT_FALSE(stored(profile_target()));
  EXPECT_EQ(desktop_events().size(), 7u);
}

TEST_F(AccountKeyringTest, SignInsThatCannotBeKeptAreRevoked) {
  start();
  struct Case {
    const char* name;
    nlohmann::json reply;
    std::string expected;
  };
  // In the first case the token itself is too long to store. In the second the token is short, but
  // the record is not: the masked phone alone has 2560 characters and the JSON around it adds
  // more. Each fails with its own message, and after either neither entry may be left.
  const std::vector<Case> cases = {
      {"token too long",
       {{"token", std::string(2561, 't')},
        {"account", {{"id", "a1"}, {"phone_masked", "p"}, {"created_at", "c"}}},
        {"expires_at", "e"}},
       "无法保存登录凭据，请重新登录。"},
      {"record too long",
       {{"token", "tok-short"},
        {"account", {{"id", "a2"}, {"phone_masked", std::string(2560, 'p')}, {"created_at", "c"}}},
        {"expires_at", "e"}},
       "无法保存本地账号"},
  };
  for (const auto& c : cases) {
    // The queued reply makes the service's sign-in succeed, so the failure lies in the storing
    // alone.
    service->queue("POST", "auth/login", reply_of(200, c.reply.dump()));
    auto login = run(account_commands::login(desktop.shell(), "ch", "1"));
    ASSERT_FALSE(login.has_value()) << c.name;
    EXPECT_EQ(login.error()["message"], c.expected) << c.name;
    // The service has already answered with a session that the desktop cannot keep, so the last
    // request must be a sign-out that carries the very token from the reply.
    EXPECT_EQ(service->requests().back().path, "auth/logout") << c.name;
    EXPECT_EQ(service->requests().back().bearer(), c.reply["token"].get<std::string>()) << c.name;
    EXPECT_FALSE(stored(client.credential_target())) << c.name;
    EXPECT_FALSE(stored(profile_target())) << c.name;
    EXPECT_EQ(scope(), "guest") << c.name;
  }
}

TEST_F(AccountKeyringTest, SignOutEdges) {
  start();
  // Nothing stored: no request, the guest reopened, both events, null.
  auto plain = run(account_commands::logout(desktop.shell(), false));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_TRUE(plain->is_null());
  EXPECT_EQ(count("auth/logout") + count("auth/logout-all"), 0u);
  // The first event is the start's; the other three are the sign-out's, sent even though the guest
  // was already open.
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"studio-changed", "studio-changed", "profile-changed", "research-changed"}));

  // All sessions while the service is unreachable: the connection text, both
  // kept, back on the account.
  ASSERT_TRUE(sign_in("13800000002").has_value());
  const std::string account_scope = scope();
  service.reset();
  // `true` asks for all sessions, which only the service can end. Unreachable, it cannot confirm,
  // so the sign-out fails and the sign-in stays; with `false` below, the same condition is no
  // obstacle, as this machine's entries can be removed without it.
  auto all = run(account_commands::logout(desktop.shell(), true));
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error()["code"], "connection_failed") << all.error().dump();
  EXPECT_TRUE(stored(client.credential_target()));
  EXPECT_TRUE(stored(profile_target()));
  EXPECT_EQ(scope(), account_scope);

  // This session only, still unreachable: signed out locally.
  auto local = run(account_commands::logout(desktop.shell(), false));
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_EQ(scope(), "guest");
  EXPECT_FALSE(stored(client.credential_target()));
  EXPECT_FALSE(stored(profile_target()));
}

TEST_F(AccountKeyringTest, ASignOutOverALockedKeyringFailsWithTheSignInStillStored) {
  start();
  ASSERT_TRUE(sign_in("13800000005").has_value());
  ASSERT_EQ(test_support::keyring_lock::lock_default(), "");
  const auto sent = service->requests().size();
  // The stored token cannot be read: nothing is sent, nothing removed.
  auto refused = run(account_commands::logout(desktop.shell(), false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error()["message"], "无法读取登录凭据，请稍后重试。") << refused.error().dump();
  EXPECT_EQ(service->requests().size(), sent);
  // Names can be listed while the keyring is locked, but their secrets cannot be read, so the
  // listing is how the test sees that the token is still there. `stored` would answer no value in
  // either case.
  auto listed = platform::credentials::secret_service()->targets_with_prefix(client.credential_target());
  ASSERT_TRUE(listed);
  EXPECT_NE(std::ranges::find(*listed, client.credential_target()), listed->end());

  // Unlocked, the sign-out goes through.
  ASSERT_EQ(test_support::keyring_lock::unlock_default(), "");
  auto signed_out = run(account_commands::logout(desktop.shell(), false));
  ASSERT_TRUE(signed_out.has_value()) << signed_out.error();
  EXPECT_EQ(scope(), "guest");
  EXPECT_FALSE(stored(client.credential_target()));
}

TEST_F(AccountKeyringTest, AStartOverALockedKeyringIsAGuestThatKeepsTheSignInAndSaysWhy) {
  store_token(service->sign_in("13800000006"));
  const auto id = service->with_state([](auto& state) { return state.accounts.begin()->first; });
  // Locked before the start, so the start-up meets an entry that exists but cannot be read.
  // Treating that as an absent one would lose the sign-in; the session is not asked about and the
  // token remains.
  ASSERT_EQ(test_support::keyring_lock::lock_default(), "");
  start();
  EXPECT_EQ(scope(), "guest");
  EXPECT_EQ(count("auth/session"), 0u);
  // The page's restore: the sign-in cannot be read, which is not "signed out".
  auto current = run(account_commands::current(desktop.shell()));
  ASSERT_FALSE(current.has_value()) << current->dump();
  EXPECT_EQ(current.error()["message"], "无法读取登录凭据，请稍后重试。") << current.error().dump();
  EXPECT_EQ(scope(), "guest");
  auto listed = platform::credentials::secret_service()->targets_with_prefix(client.credential_target());
  ASSERT_TRUE(listed);
  EXPECT_NE(std::ranges::find(*listed, client.credential_target()), listed->end());

  // Unlocked, the same sign-in comes back.
  ASSERT_EQ(test_support::keyring_lock::unlock_default(), "");
  auto restored = run(account_commands::current(desktop.shell()));
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ((*restored)["account"]["id"], id);
  EXPECT_EQ(scope(), scope_of(id));
}

TEST_F(AccountKeyringTest, CurrentWhileTheServiceIsUnreachable) {
  start();
  auto login = sign_in("13800000004");
  ASSERT_TRUE(login.has_value());
  const std::string account_scope = scope();
  service.reset();
  // The stored record answers, the account stays.
  auto offline = run(account_commands::current(desktop.shell()));
  ASSERT_TRUE(offline.has_value()) << offline.error();
  EXPECT_EQ((*offline)["account"]["id"], (*login)["account"]["id"]);
  EXPECT_EQ(scope(), account_scope);
  // Without the record: the connection text, nothing switched.
  ASSERT_TRUE(runtime::credential_store::remove(profile_target()));
  auto unreachable = run(account_commands::current(desktop.shell()));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error()["code"], "connection_failed");
  EXPECT_EQ(scope(), account_scope);
  EXPECT_TRUE(stored(client.credential_target()));
}

TEST_F(AccountKeyringTest, RefreshWithoutATokenAsksForTheSignInEvenUnconfigured) {
  // Erased before the start, since the desktop is built from these variables. The missing token is
  // reported before the missing service address, so the answer is still the request to sign in.
  folder.variables.erase("KESTROVA_SERVER_URL");
  start();
  auto refreshed = run(account_commands::refresh(desktop.shell()));
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error()["message"], "请先登录。");
  EXPECT_TRUE(service->requests().empty());
}

// A market-data job that notes, as its frame goes, whether the profiles were
// already switching (the runtime shut down) when it was stopped.
struct AccountTestJobEnd {
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
  std::shared_ptr<std::atomic<int>> switching;  // -1 still running, else 0 or 1
  // Copies share the one atomic, so the value left after the job has ended is that of the copy
  // destroyed last. `is_switching` is read at that moment: 0 means the runtime was still in place,
  // 1 that the switch had begun.
  ~AccountTestJobEnd() {
    if (profiles) switching->store(profiles->is_switching() ? 1 : 0);
  }
};

// The loop has no exit of its own; the job ends only when it is cancelled. The short timer gives
// it a suspension point every 5 ms where that can happen, and `held` is destroyed as the coroutine
// unwinds.
asio::awaitable<void> account_test_job(AccountTestJobEnd end) {
  AccountTestJobEnd held = std::move(end);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST_F(AccountKeyringTest, SignOutStopsTheMarketDataJobBeforeTheRuntime) {
  start();
  ASSERT_TRUE(sign_in("13800000003").has_value());
  auto data = desktop.shell().state<runtime::DataService>();
  ASSERT_TRUE(data);
  auto switching = std::make_shared<std::atomic<int>>(-1);
  auto job = std::make_shared<base::TaskHandle<void>>(base::spawn_task(
      desktop.runtime().executor(),
      account_test_job(AccountTestJobEnd{desktop.shell().state<runtime::RuntimeProfiles>(), switching})));
  // The job is put into the service's own slot, because that is where the sign-out finds the work
  // it has to stop.
  data->with_job([&](runtime::DataService::Job& slot) { slot = job; });

  auto logout = run(account_commands::logout(desktop.shell(), false));
  ASSERT_TRUE(logout.has_value()) << logout.error();
  EXPECT_TRUE(job->is_finished());
  EXPECT_EQ(switching->load(), 0) << "the job must end before the runtime is shut down";
  EXPECT_FALSE(data->signed_in());
  EXPECT_EQ(scope(), "guest");
}

TEST_F(AccountKeyringTest, CurrentAndRefresh) {
  start();
  // Refresh without a token: no request.
  auto unsigned_refresh = run(account_commands::refresh(desktop.shell()));
  ASSERT_FALSE(unsigned_refresh.has_value());
  EXPECT_EQ(unsigned_refresh.error()["message"], "请先登录。");
  EXPECT_EQ(count("auth/session/refresh"), 0u);
  // Without a token `current` succeeds with null: being signed out is an answer, while `refresh`
  // treats the same state as an error.
  EXPECT_TRUE(run(account_commands::current(desktop.shell()))->is_null());
  EXPECT_EQ(count("auth/session"), 0u);

  ASSERT_TRUE(sign_in("13800000003").has_value());
  // Two refreshes at once: the second sends the first's new token.
  auto first = asio::co_spawn(desktop.runtime().executor(), account_commands::refresh(desktop.shell()), asio::use_future);
  // Spawned directly rather than through `run`, which would wait for the first to end before the
  // second began.
  auto second = asio::co_spawn(desktop.runtime().executor(), account_commands::refresh(desktop.shell()), asio::use_future);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  std::vector<std::string> refresh_bearers;
  for (const auto& request : service->requests()) {
    if (request.path == "auth/session/refresh") refresh_bearers.push_back(request.bearer().value_or(""));
  }
  ASSERT_EQ(refresh_bearers.size(), 2u);
  // If both had read the token before either stored its new one, the two bearers would be equal.
  // Different ones show that the second waited for the first.
  EXPECT_NE(refresh_bearers[0], refresh_bearers[1]);
  EXPECT_TRUE(stored(client.credential_target()));

  // A 401: both deleted, the guest, null; then no request.
  service->queue("GET", "auth/session", reply_of(401, "{}"));
  auto expired = run(account_commands::current(desktop.shell()));
  ASSERT_TRUE(expired.has_value()) << expired.error();
  EXPECT_TRUE(expired->is_null());
  EXPECT_EQ(scope(), "guest");
  EXPECT_FALSE(stored(client.credential_target()));
  const auto sessions = count("auth/session");
  EXPECT_TRUE(run(account_commands::current(desktop.shell()))->is_null());
  EXPECT_EQ(count("auth/session"), sessions);
}

TEST_F(AccountKeyringTest, WechatSignInKeepsOrReplacesItsScan) {
  start();
  auto first = run(wechat_commands::wechat_start(desktop.shell(), false));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->contains("proof"));
  const std::string id = (*first)["id"];
  const std::string image = (*first)["image"];

  // Not fresh, still waiting: one poll, no creation, the stored image.
  service->queue("GET", "auth/wechat/" + id,
                 reply_of(200, R"({"id":")" + id + R"(","state":"waiting","expires_at":"later"})"));
  const auto creations = count("auth/wechat");
  auto kept = run(wechat_commands::wechat_start(desktop.shell(), false));
  ASSERT_TRUE(kept.has_value()) << kept.error();
  // The service's poll answer has no image. The desktop adds the one it kept from the creation, so
  // the page can go on showing the same code.
  EXPECT_EQ(*kept, (nlohmann::json{{"id", id}, {"state", "waiting"}, {"expires_at", "later"}, {"image", image}}));
  EXPECT_EQ(count("auth/wechat"), creations);

  // Ids that are not the pending scan's: refused without a request, cancel answers null.
  const auto before = service->requests().size();
  struct Case {
    const char* name;
    // Held as functions, so each coroutine is made when its turn in the loop comes and runs once.
    std::function<asio::awaitable<AccountAnswer>()> call;
    nlohmann::json expected;
  };
  // The last case passes the right id to the wrong command: a scan begun for signing in cannot be
  // used to bind an account, so it is refused like an unknown id.
  const std::vector<Case> cases = {
      {"poll", [&] { return wechat_commands::wechat_poll(desktop.shell(), "other"); }, "二维码已失效，请重新获取。"},
      {"send code", [&] { return wechat_commands::wechat_send_code(desktop.shell(), "other", "138"); }, "二维码已失效，请重新获取。"},
      {"complete", [&] { return wechat_commands::wechat_complete(desktop.shell(), "other", "continue", std::nullopt, std::nullopt); },
       "二维码已失效，请重新获取。"},
      {"bind", [&] { return wechat_commands::identity_wechat_bind(desktop.shell(), id); }, "二维码已失效，请重新获取。"},
  };
  for (const auto& c : cases) {
    auto answer = run(c.call());
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error()["message"], c.expected) << c.name;
  }
  EXPECT_TRUE(run(wechat_commands::wechat_cancel(desktop.shell(), "other"))->is_null());
  // The five calls above, cancel included, leave the count as it was: the id is compared on the
  // desktop before anything is sent.
  EXPECT_EQ(service->requests().size(), before);

  // Fresh: the old scan is cancelled, a new one created.
  auto fresh = run(wechat_commands::wechat_start(desktop.shell(), true));
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  const std::string second = (*fresh)["id"];
  EXPECT_NE(second, id);
  auto requests = service->requests();
  // The last request is the creation, so the cancellation is the one before it: with 9 requests it
  // is at index 7. The size check keeps the subtraction from wrapping.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2].method, "DELETE");
  EXPECT_EQ(requests[requests.size() - 2].path, "auth/wechat/" + id);

  // A scan the service forgot is replaced silently.
  service->queue("GET", "auth/wechat/" + second,
                 reply_of(400, R"({"code":"invalid_scan","message":"x"})"));
  // Should the start cancel the forgotten scan, that is refused as well; it has to go on
  // regardless and answer with a new scan.
  service->queue("DELETE", "auth/wechat/" + second,
                 reply_of(400, R"({"code":"invalid_scan","message":"x"})"));
  auto replaced = run(wechat_commands::wechat_start(desktop.shell(), false));
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  const std::string third = (*replaced)["id"];
  EXPECT_NE(third, second);

  // Scanned: completion signs in and switches.
  service->set_scan_state(third, "ready");
  auto done = run(wechat_commands::wechat_complete(desktop.shell(), third, "continue", std::nullopt, std::nullopt));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(scope(), scope_of((*done)["account"]["id"]));
  EXPECT_TRUE(stored(client.credential_target()));
  EXPECT_EQ(run(wechat_commands::wechat_poll(desktop.shell(), third)).error()["message"], "二维码已失效，请重新获取。");

  // Signed in: completion refused, nothing sent.
  auto again = run(wechat_commands::wechat_start(desktop.shell(), false));
  // Starting a scan is allowed while signed in; it is the completion that is refused, and before a
  // request is made.
  ASSERT_TRUE(again.has_value());
  const auto sent = service->requests().size();
  auto refused = run(wechat_commands::wechat_complete(desktop.shell(), (*again)["id"], "continue", std::nullopt, std::nullopt));
  EXPECT_EQ(refused.error()["message"], "请先退出当前账号。");
  EXPECT_EQ(service->requests().size(), sent);
}

TEST_F(AccountKeyringTest, WechatScanThatNeedsAPhoneEndsWithBind) {
  start();
  auto scan = run(wechat_commands::wechat_start(desktop.shell(), false));
  ASSERT_TRUE(scan.has_value()) << scan.error();
  const std::string id = (*scan)["id"];
  service->set_scan_state(id, "needs_phone");
  // A code without a challenge sends no verification.
  auto early = run(wechat_commands::wechat_complete(desktop.shell(), id, "bind", std::nullopt, std::string("1")));
  ASSERT_FALSE(early.has_value());
  // The code alone is dropped: a verification needs both the challenge and the code, so the body
  // carries null and the service decides.
  EXPECT_EQ(service->requests().back().json(), (nlohmann::json{{"action", "bind"}, {"verification", nullptr}}));

  auto challenge = run(wechat_commands::wechat_send_code(desktop.shell(), id, "13900000000"));
  ASSERT_TRUE(challenge.has_value()) << challenge.error();
  const std::string challenge_id = (*challenge)["challenge_id"];
  auto bound = run(wechat_commands::wechat_complete(desktop.shell(), id, "bind", challenge_id, service->code_of(challenge_id)));
  ASSERT_TRUE(bound.has_value()) << bound.error();
  // The mask keeps the first three and the last four of the eleven digits, so four are starred.
  EXPECT_EQ((*bound)["account"]["phone_masked"], "139****0000");
  EXPECT_EQ(scope(), scope_of((*bound)["account"]["id"]));
}

TEST_F(AccountKeyringTest, WechatIdentityBindingOfTheSignedInAccount) {
  start();
  ASSERT_TRUE(sign_in("13800000004").has_value());
  // Read from the keyring, since the sign-in's answer does not carry it. Binding requests are
  // compared with it because, unlike a scan for signing in, they act for the account already open.
  const std::string token = *stored(client.credential_target());
  auto scan = run(wechat_commands::identity_wechat_start(desktop.shell()));
  ASSERT_TRUE(scan.has_value()) << scan.error();
  EXPECT_EQ(service->requests().back().bearer(), token);
  const std::string id = (*scan)["id"];
  // Not scanned yet: the refusal, and the scan stays for a retry.
  auto early = run(wechat_commands::identity_wechat_bind(desktop.shell(), id));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error()["code"], "invalid_scan");
  service->set_scan_state(id, "ready");
  auto polled = run(wechat_commands::identity_wechat_poll(desktop.shell(), id));
  ASSERT_TRUE(polled.has_value()) << polled.error();
  EXPECT_EQ((*polled)["state"], "ready");
  auto bound = run(wechat_commands::identity_wechat_bind(desktop.shell(), id));
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(service->requests().back().bearer(), token);
  EXPECT_EQ(run(wechat_commands::identity_wechat_bind(desktop.shell(), id)).error()["message"], "二维码已失效，请重新获取。");

  // A new start never reuses a pending binding scan.
  auto one = run(wechat_commands::identity_wechat_start(desktop.shell()));
  auto two = run(wechat_commands::identity_wechat_start(desktop.shell()));
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_NE((*one)["id"], (*two)["id"]);
  EXPECT_TRUE(run(wechat_commands::identity_wechat_cancel(desktop.shell(), (*two)["id"]))->is_null());
  EXPECT_EQ(service->requests().back().method, "DELETE");

  // Phone binding: with the signed-in token and the phone as given; the
  // service's refusals pass through, the record on the machine unchanged.
  const auto record = stored(profile_target());
  auto code = run(wechat_commands::phone_bind_code(desktop.shell(), client, "137 0000 0000"));
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error()["code"], "request_failed");
  EXPECT_EQ(service->requests().back().json(), (nlohmann::json{{"phone", "137 0000 0000"}}));
  EXPECT_EQ(service->requests().back().bearer(), token);
  auto phone = run(wechat_commands::phone_bind(desktop.shell(), "no-challenge", ""));
  ASSERT_FALSE(phone.has_value());
  EXPECT_EQ(service->requests().back().path, "auth/phone");
  EXPECT_EQ(service->requests().back().json(), (nlohmann::json{{"challenge_id", "no-challenge"}, {"code", ""}}));
  EXPECT_EQ(service->requests().back().bearer(), token);
  EXPECT_EQ(stored(profile_target()), record);
}

TEST_F(AccountKeyringTest, CommerceOperationsReachTheirPaths) {
  start();
  // Stored after the start, so no account is open; the commerce requests still carry it, which
  // shows that the token is read when a request is made.
  store_token("commerce-token");
  const std::string order = "0123456789abcdef0123456789ABCDEF-0-0";
  struct Case {
    nlohmann::json request;
    std::string method;
    std::string target;
    nlohmann::json body;
  };
  // Optional fields that are absent go out as null in some bodies: `save_profile` sends a null
  // avatar and `checkout` a null amount, while `save_avatar` sends its one field only. A null body
  // stands for none. Query values are form encoded, so the space in `2026 01` becomes `+`.
  const std::vector<Case> cases = {
      {{{"operation", "profile"}}, "GET", "/account/profile", nullptr},
      {{{"operation", "save_profile"}, {"display_name", "研究员"}}, "PUT", "/account/profile",
       {{"display_name", "研究员"}, {"avatar", nullptr}}},
      {{{"operation", "save_avatar"}, {"avatar", "data:x"}}, "PUT", "/account/profile", {{"avatar", "data:x"}}},
      {{{"operation", "catalog"}}, "GET", "/commerce/catalog", nullptr},
      {{{"operation", "checkout"}, {"sku_id", "s"}, {"revision", "r"}, {"request_id", "q"}}, "POST", "/commerce/checkouts",
       {{"sku_id", "s"}, {"revision", "r"}, {"request_id", "q"}, {"amount_cents", nullptr}}},
      {{{"operation", "checkout_resume"}, {"id", order}}, "POST", "/commerce/orders/" + order + "/checkout", nullptr},
      {{{"operation", "checkout_status"}, {"id", order}}, "GET", "/commerce/checkouts/" + order, nullptr},
      {{{"operation", "mock_scan"}, {"id", order}}, "POST", "/commerce/checkouts/" + order + "/mock-scan", nullptr},
      {{{"operation", "minute_reservation"}}, "GET", "/commerce/minute-reservation", nullptr},
      {{{"operation", "reserve_minute"}, {"market", "cn"}}, "PUT", "/commerce/minute-reservation", {{"market", "cn"}}},
      {{{"operation", "model_wallet"}}, "GET", "/model/wallet", nullptr},
      {{{"operation", "heartbeat"}, {"active", true}}, "POST", "/account/heartbeat", {{"active", true}}},
      {{{"operation", "model_credits"}, {"days", 90}, {"page", 2}}, "GET", "/model/credits?days=90&page=2", nullptr},
      {{{"operation", "model_usage_overview"}, {"period", "last7"}}, "GET", "/model/usage/overview?period=last7", nullptr},
      {{{"operation", "model_usage"}, {"month", "2026 01"}}, "GET", "/model/usage?month=2026+01", nullptr},
      {{{"operation", "orders"}}, "GET", "/commerce/orders", nullptr},
      {{{"operation", "order"}, {"id", order}}, "GET", "/commerce/orders/" + order, nullptr},
      {{{"operation", "cancel"}, {"id", order}}, "POST", "/commerce/orders/" + order + "/cancel", nullptr},
      {{{"operation", "mock_pay"}, {"id", order}}, "POST", "/commerce/orders/" + order + "/mock-pay", nullptr},
  };
  for (const auto& c : cases) {
    (void)run(commands::commerce_commands::commerce_request(desktop.shell(), client, c.request));
    // The command's answer is dropped on purpose: this loop is about the form of the request, so
    // the last one the service received is what is compared.
    const auto request = service->requests().back();
    EXPECT_EQ(request.method, c.method) << c.request;
    EXPECT_EQ(request.target, c.target) << c.request;
    EXPECT_EQ(request.json(), c.body) << c.request;
    EXPECT_EQ(request.bearer(), "commerce-token") << c.request;
  }
  const auto sent = service->requests().size();
  // One character past the limit is refused on the machine, without a request; exactly 350000
  // characters are still sent.
  auto large = run(commands::commerce_commands::commerce_request(
      desktop.shell(), client, {{"operation", "save_avatar"}, {"avatar", std::string(350001, 'a')}}));
  EXPECT_EQ(large.error()["message"], "头像文件过大。");
  EXPECT_EQ(service->requests().size(), sent);
  (void)run(commands::commerce_commands::commerce_request(
      desktop.shell(), client, {{"operation", "save_avatar"}, {"avatar", std::string(350000, 'a')}}));
  EXPECT_EQ(service->requests().size(), sent + 1);
  auto unknown = run(commands::commerce_commands::commerce_request(desktop.shell(), client,
                                                                  {{"operation", "profile"}, {"x", 1}}));
  // A request that does not fit its operation is refused with plain text, not with the object that
  // has `code` and `message`.
  EXPECT_EQ(unknown.error(), "invalid args `request` for command `commerce_request`: unknown field `x`, there are no fields");
  service->queue("GET", "account/profile", reply_of(204, ""));
  // A 204 has no body to parse, so the success has to become null and not a parse error.
  auto empty = run(commands::commerce_commands::commerce_request(desktop.shell(), client, {{"operation", "profile"}}));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->is_null());
}

// With KESTROVA_RECORD_GOLDEN naming a folder (the front end's
// contract/golden), the answers are written there for the FakeDesktop.
// `name` may hold a folder: "commerce_request/catalog" for each operation.
void account_keyring_record_golden(const std::string& name, const nlohmann::json& value) {
  const char* folder = std::getenv("KESTROVA_RECORD_GOLDEN");
  // Unset and empty both mean no recording, so an ordinary run writes nothing.
  if (folder == nullptr || *folder == '\0') return;
  const std::filesystem::path path = std::filesystem::path(folder) / (name + ".json");
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << value.dump(2) << '\n';
}

// Whether the answer's text names `keys` in this order (each key's first
// occurrence), as the records declare their members.
::testing::AssertionResult account_keyring_keys_in_order(const std::string& text, const std::vector<std::string>& keys) {
  // The search is in the written text because `nlohmann::json` sorts the keys of an object and
  // would hide the order. Each key is sought with its quotes and colon, so a value with the same
  // word does not match. For `{"id":1,"state":2}` the positions are 1 and 8: the list `id`,
  // `state` passes, the list `state`, `id` fails.
  std::size_t last = 0;
  for (const auto& key : keys) {
    const auto at = text.find("\"" + key + "\":");
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no " << key << " in " << text;
    if (at < last) return ::testing::AssertionFailure() << key << " comes too early in " << text;
    last = at;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(AccountKeyringTest, ThroughTheCommandTable) {
  // A fixed clock keeps the recorded dates the same from one recording to the next.
  service->set_clock([] { return *test_support::fixture_time_ms("2026-06-01T08:00:00Z"); });
  start();
  // Goes through the command table, so the arguments are decoded by name as the page sends them,
  // unlike the direct calls of `run`.
  auto invoke = [&](std::string name, nlohmann::json args) {
    auto future = invoke_in_process(desktop.shell(), std::move(name), CommandPayload::of(std::move(args)));
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  };
  auto challenge = invoke("account_send_code", {{"phone", "138 0000 0000"}});
  ASSERT_TRUE(challenge.ok) << challenge.value;
  account_keyring_record_golden("account_send_code", challenge.value);
  EXPECT_TRUE(account_keyring_keys_in_order(challenge.text, {"delivery_mode", "challenge_id", "expires_at", "retry_after_seconds"}));
  const std::string id = challenge.value["challenge_id"];
  auto login = invoke("account_login", {{"challengeId", id}, {"code", service->code_of(id)}});
  ASSERT_TRUE(login.ok) << login.value;
  account_keyring_record_golden("account_login", login.value);
  // The list crosses one level: `id`, `phone_masked` and `created_at` are members of `account`,
  // and `expires_at` follows after it.
  EXPECT_TRUE(account_keyring_keys_in_order(login.text, {"account", "id", "phone_masked", "created_at", "expires_at"}));
  EXPECT_EQ(scope(), scope_of(login.value["account"]["id"]));
  auto current = invoke("account_current", nlohmann::json::object());
  ASSERT_TRUE(current.ok) << current.value;
  EXPECT_EQ(current.value, login.value);
  auto profile = invoke("commerce_request", {{"request", {{"operation", "profile"}}}});
  ASSERT_TRUE(profile.ok) << profile.value;
  account_keyring_record_golden("commerce_request/profile", profile.value);
  EXPECT_EQ(service->requests().back().path, "account/profile");
  // A purchase from checkout to payment, a top-up cancelled, and the wallet,
  // usage and credit answers: each operation's answer as the front end gets it.
  const auto commerce = [&](const std::string& operation, nlohmann::json fields = nlohmann::json::object()) {
    fields["operation"] = operation;
    auto answer = invoke("commerce_request", {{"request", fields}});
    EXPECT_TRUE(answer.ok) << operation << ": " << answer.value;
    account_keyring_record_golden("commerce_request/" + operation, answer.value);
    return answer.value;
  };
  commerce("catalog");
  const auto session = commerce("checkout", {{"sku_id", "basic-365"}, {"revision", "r1"}, {"request_id", "golden-1"}, {"amount_cents", nullptr}});
  commerce("checkout_status", {{"id", session["id"]}});
  const auto scanned = commerce("mock_scan", {{"id", session["id"]}});
  // The order comes with the scan, not with the checkout: what follows names the order's id, while
  // status and scan take the session's.
  ASSERT_TRUE(scanned["order"].is_object()) << scanned;
  commerce("order", {{"id", scanned["order"]["id"]}});
  EXPECT_EQ(commerce("mock_pay", {{"id", scanned["order"]["id"]}})["state"], "paid");
  // Called through `invoke`, not `commerce`, so that the top-up does not overwrite the answers
  // already recorded for `checkout` and `mock_scan`.
  const auto top_up = invoke("commerce_request", {{"request", {{"operation", "checkout"}, {"sku_id", "model-credit"}, {"revision", "r1"},
                                                              {"request_id", "golden-2"}, {"amount_cents", 2000}}}});
  ASSERT_TRUE(top_up.ok) << top_up.value;
  const auto pending = invoke("commerce_request", {{"request", {{"operation", "mock_scan"}, {"id", top_up.value["id"]}}}});
  ASSERT_TRUE(pending.ok) << pending.value;
  commerce("checkout_resume", {{"id", pending.value["order"]["id"]}});
  EXPECT_EQ(commerce("cancel", {{"id", pending.value["order"]["id"]}})["state"], "closed");
  EXPECT_EQ(commerce("orders", {{"before", nullptr}})["items"].size(), 2u);
  // The subscription brings 5000 cents of credit; at 10000 micro-yuan a cent that is 50000000. The
  // cancelled top-up of 2000 cents adds nothing, and the credit list has one entry.
  EXPECT_EQ(commerce("model_wallet")["available_micro_cny"], 5000 * 10000);
  commerce("model_usage", {{"month", nullptr}, {"before", nullptr}});
  commerce("model_usage_overview", {{"period", "last30"}});
  EXPECT_EQ(commerce("model_credits", {{"days", 90}, {"page", 1}})["total"], 1);
  commerce("minute_reservation");
  // A body's failure is the AccountError object; a refused argument a text.
  auto refused = invoke("account_login", {{"challengeId", id}, {"code", "1"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], "请先退出当前账号。");
  account_keyring_record_golden("account_error", refused.value);
  // A text where a boolean belongs is refused before the command's body runs, so the account is
  // still signed in for the real sign-out next.
  EXPECT_TRUE(invoke("account_logout", {{"allSessions", "yes"}}).value.is_string());
  auto logout = invoke("account_logout", {{"allSessions", false}});
  ASSERT_TRUE(logout.ok) << logout.value;
  EXPECT_EQ(scope(), "guest");
  auto scan = invoke("wechat_start", nlohmann::json::object());
  ASSERT_TRUE(scan.ok) << scan.value;
  account_keyring_record_golden("wechat_start", scan.value);
  EXPECT_TRUE(account_keyring_keys_in_order(scan.text, {"id", "state", "expires_at", "image"}));
  auto polled = invoke("wechat_poll", {{"id", scan.value["id"]}});
  ASSERT_TRUE(polled.ok) << polled.value;
  EXPECT_TRUE(account_keyring_keys_in_order(polled.text, {"id", "state", "expires_at", "image"}));
  EXPECT_TRUE(invoke("wechat_cancel", {{"id", scan.value["id"]}}).value.is_null());
}

// The fixture account service on its own clock, through the commands: order
// and grant dates, credit entries by range and page, a hosted model request
// charged to its Beijing day, and the data tier of an active subscription.
TEST_F(AccountKeyringTest, TheFixtureServiceFollowsItsClock) {
  // Atomic because the service reads it through the clock's lambda, possibly on another thread,
  // while the test moves it forward.
  std::atomic<std::int64_t> now = *test_support::fixture_time_ms("2026-03-10T02:00:00Z");
  service->set_clock([&] { return now.load(); });
  test_support::FixtureDataService data(*service);
  start();
  ASSERT_TRUE(sign_in("13600000000").has_value());
  auto invoke = [&](nlohmann::json request) {
    auto future = invoke_in_process(desktop.shell(), "commerce_request", CommandPayload::of({{"request", std::move(request)}}));
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    auto answer = future.get();
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  };
  const auto tier = [&] {
    // Asks with the test's own client, which shares the stored sign-in with the desktop, so the
    // tier is read without going through a command.
    auto catalog = runtime::account::request_text_blocking(client, runtime::account::Method::get, "data/catalog");
    EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().message);
    return catalog ? nlohmann::json::parse(*catalog)["access"]["tier"].get<std::string>() : std::string();
  };
  // Buys `sku` (an amount for a top-up) and pays an hour later.
  const auto buy = [&](const std::string& sku, nlohmann::json amount, const std::string& attempt) {
    const auto session = invoke({{"operation", "checkout"}, {"sku_id", sku}, {"revision", "r1"}, {"request_id", attempt}, {"amount_cents", amount}});
    const auto order = invoke({{"operation", "mock_scan"}, {"id", session["id"]}})["order"];
    // The order is made before the hour passes and paid after it, so each purchase also moves the
    // clock: the first is created at 02:00 and paid at 03:00, the second created at 03:00 and paid
    // at 04:00.
    now += 3600000;
    return invoke({{"operation", "mock_pay"}, {"id", order["id"]}});
  };

  EXPECT_EQ(tier(), "free");
  const auto credit = buy("model-credit", 2000, "a-1");
  EXPECT_EQ(credit["created_at"], "2026-03-10T02:00:00.000Z");
  EXPECT_EQ(credit["paid_at"], "2026-03-10T03:00:00.000Z");
  const auto subscription = buy("basic-365", nullptr, "a-2");
  EXPECT_EQ(subscription["subscription_start"], "2026-03-10T04:00:00.000Z");
  // 365 days from the payment, not from the order's creation; no leap day lies between, so it is
  // the same day a year later.
  EXPECT_EQ(subscription["subscription_end"], "2027-03-10T04:00:00.000Z");
  const auto grants = invoke({{"operation", "profile"}})["grants"];
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["status"], "active");
  EXPECT_EQ(grants[0]["expires_at"], "2027-03-10T04:00:00.000Z");
  EXPECT_FALSE(grants[0].contains("_clock"));
  EXPECT_EQ(tier(), "regular");

  // Credits: newest first with their order numbers; by range, then 20 a page.
  auto credits = invoke({{"operation", "model_credits"}, {"days", 90}, {"page", 1}});
  ASSERT_EQ(credits["total"], 2);
  // The subscription was paid an hour after the top-up and so comes first. Its entry is the
  // included credit of 5000 cents, 50000000 in micro-yuan; the top-up's entry has no expiry.
  EXPECT_EQ(credits["items"][0]["order_number"], subscription["order_number"]);
  EXPECT_EQ(credits["items"][0]["amount_micro_cny"], 5000 * 10000);
  EXPECT_EQ(credits["items"][1]["order_number"], credit["order_number"]);
  EXPECT_TRUE(credits["items"][1]["expires_at"].is_null());
  // 100 days on, both entries are outside the range of 90 days and inside that of 365.
  now += 100LL * 86400000;
  EXPECT_EQ(invoke({{"operation", "model_credits"}, {"days", 90}, {"page", 1}})["total"], 0);
  EXPECT_EQ(invoke({{"operation", "model_credits"}, {"days", 365}, {"page", 1}})["total"], 2);
  // 19 more entries make 21, one more than a page of 20 holds, so page 2 has the oldest alone, the
  // first top-up. `days` 0 sets no range. Each purchase has its own request id, so that none
  // counts as a repeat of another.
  for (int index = 0; index < 19; ++index) buy("model-credit", 1000 + index, "b-" + std::to_string(index));
  EXPECT_EQ(invoke({{"operation", "model_credits"}, {"days", 0}, {"page", 1}})["items"].size(), 20u);
  const auto second = invoke({{"operation", "model_credits"}, {"days", 0}, {"page", 2}});
  EXPECT_EQ(second["total"], 21);
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["order_number"], credit["order_number"]);

  // A hosted model request late on a UTC day is charged to the next Beijing day.
  now = *test_support::fixture_time_ms("2026-06-30T17:30:00Z");
  // The clock now stands at 17:30 UTC, and 8 hours more is 01:30 on the next day in Beijing, which
  // is also the next month: by UTC the charge would fall in June, by Beijing time it falls in
  // July.
  const auto before = invoke({{"operation", "model_wallet"}})["available_micro_cny"].get<std::int64_t>();
  auto reply = asio::co_spawn(
      desktop.runtime().executor(),
      [&]() -> asio::awaitable<bool> {
        // Named, not temporaries of the co_await expression: GCC 12 mishandles those.
        nlohmann::json body = {{"model", "kestrova-m1"}, {"input", "你好"}, {"stream", true}};
        std::string key = "charge-1";
        auto hosted = co_await runtime::account_model::bearer(desktop.runtime().workers(), client, std::move(body), std::move(key));
        if (!hosted) co_return false;
        // Pieces are read until the stream ends: an empty piece is the normal end and gives true,
        // a failed one gives false.
        while (true) {
          auto piece = co_await hosted->next();
          if (!piece || !*piece) co_return piece.has_value();
        }
      },
      asio::use_future);
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(reply.get());
  EXPECT_EQ(invoke({{"operation", "model_wallet"}})["available_micro_cny"], before - 12000);
  const auto overview = invoke({{"operation", "model_usage_overview"}, {"period", "this_month"}});
  // At this moment July is one and a half hours old, so the month so far is a single day with the
  // whole charge of 12000. `last7` still lists seven days, those without use included, and
  // `last_month` has no charge.
  EXPECT_EQ(overview["start_date"], "2026-07-01");
  EXPECT_EQ(overview["end_date"], "2026-07-01");
  EXPECT_EQ(overview["charged_micro_cny"], 12000);
  EXPECT_EQ(overview["models"], (nlohmann::json::array({{{"id", "kestrova-m1"}, {"name", "kestrova-m1"}}})));
  ASSERT_EQ(overview["days"].size(), 1u);
  EXPECT_EQ(overview["days"][0]["models"][0]["charged_micro_cny"], 12000);
  EXPECT_EQ(invoke({{"operation", "model_usage_overview"}, {"period", "last7"}})["days"].size(), 7u);
  EXPECT_EQ(invoke({{"operation", "model_usage_overview"}, {"period", "last_month"}})["charged_micro_cny"], 0);
  EXPECT_EQ(invoke({{"operation", "model_usage"}, {"month", nullptr}, {"before", nullptr}})["charged_micro_cny"], 12000);

  // A payment code a test expires; credit about to lapse, as the service sets it.
  const auto pending = invoke({{"operation", "checkout"}, {"sku_id", "model-credit"}, {"revision", "r1"}, {"request_id", "c-1"}, {"amount_cents", 5000}});
  EXPECT_EQ(pending["expired"], false);
  service->expire_checkout(pending["id"]);
  EXPECT_EQ(invoke({{"operation", "checkout_status"}, {"id", pending["id"]}})["expired"], true);
  service->with_state([](test_support::AccountServiceState& state) {
    // Set directly in the service's state; the wallet answer has to pass it through. 3000000
    // micro-yuan are 3 yuan.
    for (auto& [id, account] : state.accounts) account.expiring = {{"amount_micro_cny", 3000000}, {"expires_at", "2026-09-30T16:00:00Z"}};
  });
  EXPECT_EQ(invoke({{"operation", "model_wallet"}})["expiring"]["amount_micro_cny"], 3000000);

  // The subscription's end ends the regular tier.
  now = *test_support::fixture_time_ms("2027-03-10T04:00:00Z");
  // The clock stands exactly at the end named in the grant, so the end itself no longer belongs to
  // the subscription.
  EXPECT_EQ(invoke({{"operation", "profile"}})["grants"][0]["status"], "expired");
  EXPECT_EQ(tier(), "free");
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
