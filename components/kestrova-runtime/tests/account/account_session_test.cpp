// The stored sign-in against the fixture account service over loopback: the
// session request, the storing of a new sign-in with its revocation when it
// cannot be kept, and the start-up's check of the stored sign-in.

#include "kestrova/runtime/account/account_session.hpp"

#include <gtest/gtest.h>

#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/account_service.hpp"

namespace kestrova::runtime::account {
namespace {

using platform::credentials::MemoryBackend;
using test_support::AccountOverride;
using test_support::FixtureAccountService;
using namespace std::chrono_literals;

// An override that answers `status` with `body`.
AccountOverride reply_of(unsigned status, std::string body) {
  // Fields left alone here keep their defaults, so a test that wants a delay or a cut sets it on
  // its own override.
  AccountOverride override;
  override.status = status;
  override.body = std::move(body);
  return override;
}

// The session of a check that succeeded; a failure fails the test.
std::optional<AccountSession> checked_value(const AccountResult<std::optional<AccountSession>>& checked) {
  // A failure is returned as an empty optional, which looks the same as being signed out. The
  // expectation recorded here is what tells the two apart in the test's result.
  EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error().message);
  return checked ? *checked : std::nullopt;
}

// Short limits, given to the clients that client_for builds, so a test whose service is gone ends
// quickly.
constexpr account_http::Limits kSessionLimits{1000ms, 1500ms, 1500ms};

// Keeps the service behind a pointer so that a test can destroy it and go on with an address
// nobody serves. Stored state is visible in shared_->items: the token under the credential target
// and the session record under the profile target.
class AccountSessionTest : public ::testing::Test {
 protected:
  // Clients built here share store_, and those with the same base address find the same items. The
  // offline test depends on this when a second client reads the token stored under the first one's
  // target.
  AccountClient client_for(const std::string& base) {
    return load_service_config("instance-1", std::nullopt, base, std::nullopt, {}, &store_, kSessionLimits);
  }
  // Counts by path alone, so requests of different methods to one path are added together.
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : service_->requests()) n += request.path == path ? 1 : 0;
    return n;
  }
  // The record's key is the token's key with a suffix. Tests that inspect the record directly
  // depend on this form.
  std::string profile_target() const { return client_.credential_target() + "/profile"; }

  std::shared_ptr<MemoryBackend::Shared> shared_ = std::make_shared<MemoryBackend::Shared>();
  credential_store::CredentialStore store_{[shared = shared_] { return std::make_unique<MemoryBackend>(shared); }};
  std::unique_ptr<FixtureAccountService> service_ = std::make_unique<FixtureAccountService>();
  AccountClient client_ = client_for(service_->base_url());
};

TEST_F(AccountSessionTest, CheckWithoutServiceOrCredentialSendsNothing) {
  AccountClient unconfigured("instance-1", Unconfigured{}, &store_);
  // With reading set to fail, an empty result shows that an unconfigured client answers before it
  // touches the store.
  shared_->failures.read = platform::credentials::FailureCode{5};
  EXPECT_EQ(checked_value(check_session_blocking(unconfigured)), std::optional<AccountSession>());
  // The failures belong to the shared state, so they would otherwise reach the other clients
  // below.
  shared_->failures = {};
  AccountClient invalid("instance-1", Invalid{"x"}, &store_);
  // A broken configuration is an error, while a missing one counts as signed out.
  EXPECT_EQ(check_session_blocking(invalid).error().message, kInvalidConfiguration);
  EXPECT_EQ(checked_value(check_session_blocking(client_)), std::optional<AccountSession>());
  // Covers the three checks above, including the configured client, which has no token to send.
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(AccountSessionTest, CheckSavesTheSessionAndClearsAnExpiredOne) {
  shared_->items[client_.credential_target()] = service_->sign_in("13800000000");
  auto checked = check_session_blocking(client_);
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->account.phone_masked, "138****0000");
  // The check writes the session it returns to the store, where the offline fallback can find it
  // later.
  EXPECT_EQ(read_account_session(shared_->items.at(profile_target())), **checked);
  EXPECT_EQ(service_->requests().back().bearer(), shared_->items.at(client_.credential_target()));

  // The body's code is deliberately unrelated to sign-in, so the status 401 alone must lead to the
  // clearing.
  service_->queue("GET", "auth/session", reply_of(401, R"({"code":"other","message":"m"})"));
  EXPECT_EQ(checked_value(check_session_blocking(client_)), std::optional<AccountSession>());
  // Both items have to go, the token and the saved record.
  EXPECT_TRUE(shared_->items.empty());
  EXPECT_EQ(checked_value(check_session_blocking(client_)), std::optional<AccountSession>());
  // Three checks ran but two requests were sent, because the last check found no token.
  EXPECT_EQ(count("auth/session"), 2u);
}

TEST_F(AccountSessionTest, CheckWithoutConnectionFallsBackToTheSavedRecord) {
  // The expiry lies far ahead, so the saved record is still current when the test runs.
  const AccountSession saved{{"acc-1", "138****0000", "2026-01-01T00:00:00Z"}, "2099-01-01T00:00:00Z"};
  shared_->items[client_.credential_target()] = "tok";
  // Copied before the reset, since the address cannot be asked of a destroyed service.
  const std::string base = service_->base_url();
  service_.reset();
  AccountClient offline = client_for(base);
  // Without a saved record there is nothing to fall back on, so the connection error reaches the
  // caller. Once the record is saved, the same check succeeds.
  EXPECT_EQ(check_session_blocking(offline).error().code, "connection_failed");
  ASSERT_TRUE(save_local_blocking(offline, saved));
  EXPECT_EQ(checked_value(check_session_blocking(offline)), std::optional<AccountSession>(saved));
  // Losing the connection says nothing about the token, so it stays for a later check.
  EXPECT_EQ(shared_->items.count(offline.credential_target()), 1u);
}

TEST_F(AccountSessionTest, CheckKeepsTheSignInOnOtherRefusals) {
  shared_->items[client_.credential_target()] = "tok";
  service_->queue("GET", "auth/session", reply_of(500, "{}"));
  EXPECT_EQ(check_session_blocking(client_).error().code, "request_failed");
  // A 500 is no verdict on the sign-in. Clearing the token here would sign the user out over a
  // passing fault of the service.
  EXPECT_EQ(shared_->items.count(client_.credential_target()), 1u);
  shared_->failures.read = platform::credentials::FailureCode{5};
  // A store that cannot be read is reported as an error and not as signed out, unlike a store that
  // holds no token.
  EXPECT_EQ(check_session_blocking(client_).error().message, kCredentialsUnreadable);
}

TEST_F(AccountSessionTest, PersistStoresTokenThenRecord) {
  const std::string token = service_->sign_in("13800000000");
  const AccountSession session{{"acc-1", "138****0000", "c"}, "e"};
  auto stored = persist_login_blocking(client_, LoginResult{base::SecretText(token), session});
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(*stored, session);
  EXPECT_EQ(shared_->items.at(client_.credential_target()), token);
  EXPECT_EQ(read_account_session(shared_->items.at(profile_target())), session);
  // Storing a sign-in asks the service nothing; the record kept is the one the caller passed.
  EXPECT_TRUE(service_->requests().empty());
}

// Fails at each of the two writes in turn. In the first case the token is refused. In the second
// the short token fits, but the record does not, since its phone text alone has 2560 characters
// before the rest of the JSON is added.
TEST_F(AccountSessionTest, PersistRevokesWhatItCannotKeep) {
  struct Case {
    const char* name;
    std::string token;
    std::string phone_masked;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"token too long", std::string(2561, 't'), "138****0000", std::string(kCredentialsNotSaved)},
      {"record too long", "tok-2", std::string(2560, 'p'), std::string(kLocalNotSaved)},
  };
  for (const auto& c : cases) {
    // The request log grows from case to case, so each case compares with the count at its own
    // start.
    const auto before = service_->requests().size();
    auto stored = persist_login_blocking(client_, LoginResult{base::SecretText(c.token), {{"a", c.phone_masked, "c"}, "e"}});
    ASSERT_FALSE(stored.has_value()) << c.name;
    EXPECT_EQ(stored.error(), AccountError::local(c.expected)) << c.name;
    // In the record case the token was already stored, so an empty store shows that it was taken
    // out again.
    EXPECT_TRUE(shared_->items.empty()) << c.name;
    const auto requests = service_->requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_EQ(requests.back().path, "auth/logout") << c.name;
    // The sign-out carries the new token even when that token was too long to store, so it cannot
    // depend on reading it back.
    EXPECT_EQ(requests.back().bearer(), c.token) << c.name;
  }
}

TEST_F(AccountSessionTest, SessionRequestReadsTheRecord) {
  shared_->items[client_.credential_target()] = service_->sign_in("13800000001");
  auto session = request_session_blocking(client_, Method::get, "auth/session");
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(session->account.phone_masked, "138****0001");
  // A 204 counts as success but brings no record, which a session request has to treat as an
  // invalid reply.
  service_->queue("GET", "auth/session", reply_of(204, ""));
  EXPECT_EQ(request_session_blocking(client_, Method::get, "auth/session").error().message,
            account_http::kReplyInvalid);
}

}  // namespace
}  // namespace kestrova::runtime::account
