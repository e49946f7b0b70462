#pragma once

// A fixture of the product's account service: a loopback server (HTTP, or
// HTTPS with a certificate the test makes) that answers the sign-in,
// session, WeChat scan, profile, commerce, wallet and usage, provider
// catalog, reply feedback, web search and hosted model paths from state in memory.
//
// Routes are one table of (method, pattern) entries; a pattern's "{}"
// segment matches any one segment and hands it to the handler. Later
// entries of the same method and pattern replace earlier ones, so other
// services (the data service) add their paths with add_route. Every request
// is logged with its body; a test can queue overrides for a method and path
// (a status and raw body, a delay before the head, a cut after some bytes,
// silence). It serves from its own thread until it is destroyed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::test_support {

struct AccountServiceRequest {
  std::string method;
  std::string target;  // as sent: "/auth/sms?x=1"
  std::string path;    // without the leading "/" and the query: "auth/sms"
  std::string query;   // without "?"
  std::vector<std::string> params;                  // the "{}" segments of the route
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The token of "Authorization: Bearer <token>", if any.
  std::optional<std::string> bearer() const;
  // The body as JSON; null when it is empty or no JSON.
  nlohmann::json json() const;
  // A query parameter's raw value, if present.
  std::optional<std::string> query_value(std::string_view name) const;
};

struct AccountServiceReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
  std::string body;
  // When not empty, the body is written in these steps without a length and
  // the connection closes after them.
  std::vector<UpstreamStep> steps;

  static AccountServiceReply json(const nlohmann::json& value, unsigned status = 200);
  // {"code", "message"[, "retry_after_seconds"]}
  static AccountServiceReply error(unsigned status, std::string code, std::string message,
                                   std::optional<std::uint64_t> retry_after = std::nullopt);
  static AccountServiceReply empty(unsigned status = 204);
};

// What the next request of one method and path gets instead of its route.
struct AccountOverride {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
  std::string body;  // raw
  std::chrono::milliseconds head_delay{0};
  // The head announces the whole body, then only these bytes come; then the
  // connection closes, or is held open when `hold_after_cut`.
  std::optional<std::size_t> cut_after;
  bool hold_after_cut = false;
  bool silent = false;  // read, never answered (until the peer closes)
  std::vector<UpstreamStep> steps;  // a streamed body, as AccountServiceReply::steps
};

struct FixtureAccount {
  std::string id;
  std::string phone;
  std::string display_name;
  std::string avatar;
  std::string created_at;
  std::string wechat_user;  // the WeChat user bound to it; empty when none
  nlohmann::json grants = nlohmann::json::array();
  std::int64_t available_micro_cny = 0;
  std::int64_t charged_micro_cny = 0;
  // The wallet's `expiring` record ({"amount_micro_cny", "expires_at"}), or null.
  nlohmann::json expiring = nullptr;

  std::string phone_masked() const;
};

struct FixtureChallenge {
  std::string id;
  std::string phone;
  std::string code;
  std::string purpose;  // "login", "bind", or "wechat:<scan id>"
  bool used = false;
};

struct FixtureScan {
  std::string id;
  std::string proof;
  std::string state = "waiting";  // "waiting", "ready", "needs_phone", "expired", "cancelled", "consumed"
  std::string expires_at;
  std::string image;  // a data URL
  std::string client_id;
  std::optional<std::string> binding_account;  // a binding scan's account
};

// One charge of a hosted model response: by account, model and Beijing day.
struct FixtureModelCharge {
  std::string account_id;
  std::string model;
  std::string day;  // "YYYY-MM-DD" in Beijing time
  std::int64_t micro_cny = 0;
  std::int64_t tokens = 0;
};

// Times as the service writes them ("2026-06-01T08:00:00Z") and reads them
// (also with a "+08:00" offset and fractions of a second); nullopt for no time.
std::string fixture_time_text(std::int64_t ms);
std::optional<std::int64_t> fixture_time_ms(std::string_view text);
// The grants with the status of those the service made from its clock
// (marked "_clock": scheduled before their start, expired from their end).
nlohmann::json fixture_grants_at(const nlohmann::json& grants, std::int64_t now_ms);
// The Beijing date of a time: "YYYY-MM-DD".
std::string fixture_beijing_day(std::int64_t ms);

// Everything the service keeps. Handlers run with it locked.
struct AccountServiceState {
  std::map<std::string, FixtureAccount> accounts;     // by id
  std::map<std::string, std::string> tokens;          // token -> account id
  std::map<std::string, FixtureChallenge> challenges;  // by id
  std::map<std::string, FixtureScan> scans;           // by id
  std::map<std::string, nlohmann::json> orders;       // by id; "account_id" is kept beside the record
  std::map<std::string, nlohmann::json> checkouts;    // payment sessions by id
  std::vector<nlohmann::json> feedback;
  // The replies of the next "search" requests, in order (see install_routes),
  // and the request ids whose cancel was posted.
  std::deque<nlohmann::json> search_replies;
  std::vector<std::string> search_cancels;
  nlohmann::json catalog;           // "commerce/catalog"
  std::string provider_catalog;     // "models/catalog" body
  std::string session_expires_at = "2099-12-31T00:00:00Z";
  std::uint64_t serial = 0;
  // The service's clock (ms since the epoch); the system clock unless a test sets one.
  std::function<std::int64_t()> clock;
  // What each accepted hosted model request charges, and the charges made.
  std::int64_t model_tariff_micro_cny = 12000;
  std::int64_t model_tokens_per_response = 18;
  std::vector<FixtureModelCharge> charges;

  std::int64_t now_ms() const;

  // The account the request's bearer token signs in.
  std::optional<std::string> account_of(const AccountServiceRequest& request) const;
  // A fresh UUID-like id ("00000000-0000-4000-8000-<serial>").
  std::string new_id();
  // Creates the account of `phone` when there is none; answers its id.
  std::string account_for_phone(const std::string& phone);
  // A new token of the account.
  std::string issue_token(const std::string& account_id);
};

class FixtureAccountService {
 public:
  struct Options {
    const TestCertificate* certificate = nullptr;  // HTTPS with it; must outlive the service
    // A base address ("http://127.0.0.1:<port>/v1") the model paths are relayed to;
    // without it they answer a scripted event stream.
    std::optional<std::string> model_upstream;
    // Gets each line worth telling a person: the SMS codes, the scan addresses.
    std::function<void(const std::string&)> announce;
    // The `delivery_mode` of every SMS challenge ("sms", or "mock" for a code shown here).
    std::string sms_delivery = "sms";
    // Sees every request as it arrives, before its answer.
    std::function<void(const AccountServiceRequest&)> observe = {};
  };
  using Handler = std::function<AccountServiceReply(AccountServiceState&, const AccountServiceRequest&)>;

  explicit FixtureAccountService(Options options);
  FixtureAccountService() : FixtureAccountService(Options{}) {}
  ~FixtureAccountService();
  FixtureAccountService(const FixtureAccountService&) = delete;
  FixtureAccountService& operator=(const FixtureAccountService&) = delete;

  // "http://127.0.0.1:<port>/" (or https).
  std::string base_url() const;
  std::uint16_t port() const;

  void add_route(std::string method, std::string pattern, Handler handler);
  // Overrides are used once each, in the order queued. `path` has no leading "/" and no query.
  void queue(std::string method, std::string path, AccountOverride override);
  void open_gate(int gate);
  // The scripted event stream of the model paths (without a model upstream).
  void set_model_stream(std::vector<UpstreamStep> steps);

  template <class F>
  auto with_state(F f) {
    std::lock_guard lock(state_mutex());
    return f(state());
  }

  std::vector<AccountServiceRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  // How many connections the peer closed while a reply was held back.
  std::size_t closed_by_peer() const;

  // The code of a challenge; empty when there is none.
  std::string code_of(const std::string& challenge_id);
  void set_scan_state(const std::string& scan_id, const std::string& state);
  // The loopback address whose GET marks the scan scanned ("ready").
  std::string scan_address(const std::string& scan_id) const;
  // An account of `phone` and a token of it, as a sign-in would make them.
  std::string sign_in(const std::string& phone);
  // The service's clock from now on (ms since the epoch).
  void set_clock(std::function<std::int64_t()> clock);
  // Marks a payment session's code as no longer payable.
  void expire_checkout(const std::string& session_id);

  struct Impl;

 private:
  std::mutex& state_mutex();
  AccountServiceState& state();
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::test_support
