/*
 * Runs a small account, shop and model server on a loopback port, over HTTP or HTTPS, so that a
 * client can be exercised against known answers. A background thread accepts connections and reads
 * requests; each request is logged and then answered by a queued override, by the hosted model
 * path or by a route from a table. Route handlers read and change one in-memory state under a
 * single lock, while overrides and gates have a lock of their own. Streamed answers are lists of
 * steps that can pause, wait for a gate, break off or hold. The routes form chains: a challenge or
 * scan must exist before a login, and an order and its checkout before a payment.
 */
#include "kestrova/test_support/account_service.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <tuple>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fixture_server.hpp"
#include "kestrova/base/url.hpp"
#include "qr_picture.hpp"
#include "title_answer.hpp"

namespace kestrova::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;

// ---- requests and replies -----------------------------------------------------

std::optional<std::string> AccountServiceRequest::bearer() const {
  // The lookup uses a lower-case name because the server stores header names lowered. The scheme
  // is matched exactly, so "bearer x" gives nothing, while "Bearer " with nothing after it gives
  // an empty token rather than none.
  const auto found = headers.find("authorization");
  if (found == headers.end()) return std::nullopt;
  constexpr std::string_view prefix = "Bearer ";
  if (!std::string_view(found->second).starts_with(prefix)) return std::nullopt;
  return found->second.substr(prefix.size());
}

// Parses without exceptions: a body that is not JSON comes back as null. Handlers therefore have
// to test for an object before they index the result, as text_of does.
json AccountServiceRequest::json() const {
  // The type is spelled in full because inside this class the plain name json means the member
  // function.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

// Scans the raw query pair by pair and returns the first match, with no percent-decoding. For
// "days=30&page=2" and the name "page", the first pair is skipped and "2" is returned.
std::optional<std::string> AccountServiceRequest::query_value(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // Without '=' the position is npos, so the whole pair is taken as the name and the value is
    // empty. "flag&x=1" thus answers "" for "flag", which differs from no value for a name that is
    // absent.
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Keeps the headers a new reply starts with and only fills in status and body; empty() is the
// variant that removes those headers.
AccountServiceReply AccountServiceReply::json(const nlohmann::json& value, unsigned status) {
  AccountServiceReply reply;
  reply.status = status;
  reply.body = value.dump();
  return reply;
}

// Every refusal has the same shape, a code for programs and a message for people. The retry time
// is left out entirely when none is given, rather than sent as null.
AccountServiceReply AccountServiceReply::error(unsigned status, std::string code, std::string message,
                                               std::optional<std::uint64_t> retry_after) {
  nlohmann::json body{{"code", std::move(code)}, {"message", std::move(message)}};
  if (retry_after) body["retry_after_seconds"] = *retry_after;
  return json(body, status);
}

// For answers without content: the headers a new reply starts with are dropped, and the server
// adds the length when it writes the head.
AccountServiceReply AccountServiceReply::empty(unsigned status) {
  AccountServiceReply reply;
  reply.status = status;
  reply.headers.clear();
  return reply;
}

// ---- state ------------------------------------------------------------------------

std::string FixtureAccount::phone_masked() const {
  // Shows the first three and the last four characters, so "12345678901" becomes "123****8901".
  // Shorter texts must leave here, because size() - 7 is unsigned and would wrap to a huge star
  // count.
  if (phone.size() < 7) return phone;
  return phone.substr(0, 3) + std::string(phone.size() - 7, '*') + phone.substr(phone.size() - 4);
}

// Writes UTC with fixed-width fields and three fraction digits. For four-digit years the texts
// sort like the times, which the order list and the credit list rely on when they compare them as
// strings.
std::string fixture_time_text(std::int64_t ms) {
  // Rounds down for times before 1970 too. For -1 the division gives second -1, and the
  // millisecond expression below gives 999, so the text is 1969-12-31T23:59:59.999Z; plain
  // division would have given second 0.
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return text;
}

// The reverse of fixture_time_text, but wider: it also takes no fraction, a fraction of any
// length, and a numeric zone such as "+08:00". A text without a zone is refused.
std::optional<std::int64_t> fixture_time_ms(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int used = 0;
  const std::string owned(text);
  // %n stores how many characters were read and does not count as a conversion, so six means that
  // all fields were found. The count marks where the fraction or the zone begins.
  if (std::sscanf(owned.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) != 6) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(owned).substr(static_cast<std::size_t>(used));
  std::int64_t fraction = 0;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
      // Digits past the third are read but dropped, so ".1239" counts as 123 ms.
      if (digits < 3) fraction = fraction * 10 + (rest.front() - '0');
      ++digits;
      rest.remove_prefix(1);
    }
    // Pads a short fraction to milliseconds: ".5" is read as 5 and grows to 50 and then 500.
    for (; digits < 3; ++digits) fraction *= 10;
  }
  std::int64_t offset = 0;
  if (rest == "Z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    // For "+08:00" this gives 8 hours and 0 minutes, thus 480 minutes or 28800000 ms. The offset
    // is subtracted at the end, so 08:00 in that zone is 00:00 UTC.
    const int hours = (rest[1] - '0') * 10 + (rest[2] - '0');
    const int minutes = (rest[4] - '0') * 10 + (rest[5] - '0');
    offset = (rest[0] == '+' ? 1 : -1) * (hours * 60 + minutes) * 60000LL;
  } else {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC whatever the machine's time zone is; mktime would make the
  // result depend on where the tests run.
  return static_cast<std::int64_t>(timegm(&parts)) * 1000 + fraction - offset;
}

// Works out the status of grants marked "_clock" from their dates at `now`; other grants keep the
// status they were stored with. The marker is removed from the result, so clients do not see it.
json fixture_grants_at(const json& grants, std::int64_t now) {
  json out = json::array();
  // Each grant is copied, so the stored one keeps its marker and can be judged again at a later
  // time.
  for (json grant : grants) {
    if (grant.is_object() && grant.value("_clock", false)) {
      const auto start = fixture_time_ms(grant.value("starts_at", ""));
      const auto end = fixture_time_ms(grant.value("expires_at", ""));
      // The start belongs to the active span and the end does not: at exactly expires_at the grant
      // is "expired". If either date cannot be read, the stored status stays.
      if (start && end) grant["status"] = now < *start ? "scheduled" : now < *end ? "active" : "expired";
      grant.erase("_clock");
    }
    out.push_back(std::move(grant));
  }
  return out;
}

// Shifts the time by eight hours and keeps the first ten characters of the UTC text.
// 2026-01-01T17:00Z becomes 2026-01-02T01:00, so the day is "2026-01-02".
std::string fixture_beijing_day(std::int64_t ms) { return fixture_time_text(ms + 8 * 3600000LL).substr(0, 10); }

// A clock that was set replaces the system time for everything that asks here: order dates, grant
// status and usage days.
std::int64_t AccountServiceState::now_ms() const {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The sign-in check of the routes. A missing header and an unknown or revoked token both give no
// account, and the routes answer both with the same 401.
std::optional<std::string> AccountServiceState::account_of(const AccountServiceRequest& request) const {
  const auto token = request.bearer();
  if (!token) return std::nullopt;
  const auto found = tokens.find(*token);
  if (found == tokens.end()) return std::nullopt;
  return found->second;
}

// Places the growing serial, in hex, at the end of a fixed prefix: serial 16 ends in
// "000000000010". The padding makes later ids sort after earlier ones, which settles ties between
// orders of the same moment. Tokens, proofs and ids share the serial, so gaps are normal.
std::string AccountServiceState::new_id() {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012llx", static_cast<unsigned long long>(++serial));
  return std::string("00000000-0000-4000-8000-") + tail;
}

// Finds the account that holds this phone or makes one, so a first login with a new number also
// registers it.
std::string AccountServiceState::account_for_phone(const std::string& phone) {
  for (const auto& [id, account] : accounts) {
    if (account.phone == phone) return id;
  }
  FixtureAccount account;
  account.id = new_id();
  account.phone = phone;
  account.created_at = "2026-01-01T00:00:00Z";
  accounts[account.id] = account;
  return account.id;
}

namespace account_service_detail {

// A text nobody can guess: `prefix`, random digits and a serial.
std::string random_text(std::string_view prefix, std::uint64_t serial) {
  std::random_device random;
  std::string text(prefix);
  for (int i = 0; i < 4; ++i) text += std::to_string(random());
  // The serial keeps two texts apart even if their random digits were equal.
  return text + "-" + std::to_string(serial);
}

}  // namespace account_service_detail

// Adds a token without touching the account's earlier ones, so one account can be signed in
// several times at once. Refresh and logout erase tokens themselves.
std::string AccountServiceState::issue_token(const std::string& account_id) {
  std::string token = account_service_detail::random_text("tok-", ++serial);
  tokens[token] = account_id;
  return token;
}

// ---- the routes ---------------------------------------------------------------------

namespace account_service_detail {

using Reply = AccountServiceReply;
using Request = AccountServiceRequest;
using State = AccountServiceState;

Reply unauthorized() { return Reply::error(401, "unauthorized", "not signed in"); }
Reply bad_request() { return Reply::error(400, "invalid_request", "invalid request"); }
// One answer for an unknown scan, a wrong proof and a scan in the wrong state, so the client
// cannot tell these apart.
Reply invalid_scan() { return Reply::error(410, "invalid_scan", "scan is no longer valid"); }

json profile_record(const FixtureAccount& account) {
  return {{"id", account.id}, {"phone_masked", account.phone_masked()}, {"created_at", account.created_at}};
}

// Describes a session without its token. login_record builds on it and adds one, so only answers
// that start or renew a session carry a token.
json session_record(const State& state, const FixtureAccount& account) {
  return {{"account", profile_record(account)}, {"expires_at", state.session_expires_at}};
}

// Each call issues a new token. The account must already exist, because at() throws for an unknown
// id; callers pass an id they have just found or created.
json login_record(State& state, const std::string& account_id) {
  json record = session_record(state, state.accounts.at(account_id));
  record["token"] = state.issue_token(account_id);
  return record;
}

// A missing key, a value that is not a string and a body that is not an object all give "", so a
// route needs only one check for empty. The key is tested before it is read because reading an
// absent key of a const object is not allowed.
std::string text_of(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  return body[key].get<std::string>();
}

// The remainder lies between 0 and 899999, so the code lies between 100000 and 999999: always six
// digits, with no leading zero.
std::string new_code() {
  std::random_device random;
  return std::to_string(100000 + random() % 900000);
}

// Leaves out the proof. Only the route that creates a scan adds it, so later polls do not repeat
// it.
json scan_record(const FixtureScan& scan) {
  return {{"id", scan.id}, {"state", scan.state}, {"expires_at", scan.expires_at}, {"image", scan.image}};
}

// The scan whose proof the request presents.
FixtureScan* proven_scan(State& state, const Request& request) {
  // The first "{}" of the route pattern holds the scan id, so this only fits routes that have one.
  const auto found = state.scans.find(request.params.at(0));
  if (found == state.scans.end()) return nullptr;
  // On these routes the bearer carries the scan's proof, not an account token, because the person
  // scanning may not be signed in yet.
  const auto token = request.bearer();
  if (!token || *token != found->second.proof) return nullptr;
  return &found->second;
}

// Two offers that cover both ways of pricing: a subscription with a fixed price in cents, and
// model credit whose price is null because the buyer names the amount. The checkout route chooses
// between them by "custom_amount".
json default_catalog() {
  return {{"payment_mode", "mock"},
          {"offers",
           {{{"id", "basic-365"},
             {"revision", "r1"},
             {"enabled", true},
             {"product_id", "basic"},
             {"name", "数据订阅（一年）"},
             {"duration_days", 365},
             {"purchasable", true},
             {"amount_cents", 39900},
             {"original_amount_cents", 49900},
             {"model_credit_cents", 5000},
             {"custom_amount", false}},
            {{"id", "model-credit"},
             {"revision", "r1"},
             {"enabled", true},
             {"product_id", "model"},
             {"name", "模型额度"},
             {"duration_days", 0},
             {"purchasable", true},
             {"amount_cents", nullptr},
             {"original_amount_cents", nullptr},
             {"model_credit_cents", 0},
             {"custom_amount", true}}}}};
}

// Works on its own copy, so the two internal fields stay in the stored order, where ownership and
// repeated requests are checked against them.
json public_order(json order) {
  order.erase("account_id");
  order.erase("request_id");
  return order;
}

// An order of another account is treated like one that does not exist, and callers answer 404 for
// both. The pointer leads into the state, so changes through it are kept; use it only while the
// state is locked.
json* owned_order(State& state, const Request& request, const std::string& account) {
  const auto found = state.orders.find(request.params.at(0));
  if (found == state.orders.end() || found->second["account_id"] != account) return nullptr;
  return &found->second;
}

// The same ownership rule as owned_order, applied to checkouts.
json* owned_checkout(State& state, const Request& request, const std::string& account) {
  const auto found = state.checkouts.find(request.params.at(0));
  if (found == state.checkouts.end() || found->second["account_id"] != account) return nullptr;
  return &found->second;
}

// Shows the order only once the checkout is scanned; before that "order" is null. The order is
// looked up anew on each call, so a client that polls the checkout sees the order turn "paid"
// without the checkout being changed.
json public_checkout(const State& state, json session) {
  // Both values must be read before the erasures below take them out of the copy.
  const std::string order_id = session["order_id"].get<std::string>();
  const bool scanned = session["scanned"].get<bool>();
  session.erase("account_id");
  session.erase("order_id");
  session.erase("scanned");
  session["order"] = scanned ? public_order(state.orders.at(order_id)) : json(nullptr);
  return session;
}

// Opens one more checkout for an order; earlier ones stay valid. The returned record still holds
// internal fields, so callers pass it through public_checkout before they answer.
json new_checkout(State& state, const std::string& account, const json& order) {
  const std::string id = state.new_id();
  json session{{"id", id},
               {"image", qr_png_data_url("kestrova-fixture-checkout:" + id)},
               {"expired", false},
               {"amount_cents", order["amount_cents"]},
               {"account_id", account},
               {"order_id", order["id"]},
               {"scanned", false}};
  state.checkouts[id] = session;
  return session;
}

// Lists only the identities the account really has, and judges the grants at `now`, so the same
// account can show another status when the clock moves.
json profile_of(const FixtureAccount& account, std::int64_t now) {
  json identities = json::array();
  if (!account.phone.empty()) identities.push_back({{"kind", "phone"}, {"label", account.phone_masked()}});
  if (!account.wechat_user.empty()) identities.push_back({{"kind", "wechat"}, {"label", "微信用户"}});
  return {{"account_id", account.id},
          {"display_name", account.display_name},
          {"avatar", account.avatar},
          {"identities", identities},
          {"grants", fixture_grants_at(account.grants, now)}};
}

// The hosted model's scripted answer for a path.
std::vector<UpstreamStep> default_model_stream(const std::string& path) {
  // The end of the path selects the event format: chat completions get plain data chunks closed by
  // [DONE], any other path gets named response events.
  std::vector<UpstreamStep> steps;
  if (path.ends_with("chat/completions")) {
    for (const char* piece : {"你好", "，这里是 Kestrova 模型。"}) {
      steps.push_back(UpstreamStep::send(
          "data: " + json{{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}.dump() + "\n\n"));
    }
    steps.push_back(UpstreamStep::send("data: [DONE]\n\n"));
    return steps;
  }
  // The event name repeats the "type" of the data, so the two cannot differ. The blank line at the
  // end is what closes an event in an event stream.
  const auto event = [](const json& data) {
    return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
  };
  steps.push_back(UpstreamStep::send(event({{"type", "response.created"}, {"response", {{"id", "resp_hosted"}}}})));
  steps.push_back(UpstreamStep::send(event({{"type", "response.output_text.delta"},
                                            {"item_id", "msg_hosted"},
                                            {"output_index", 0},
                                            {"content_index", 0},
                                            {"delta", "你好，这里是 Kestrova 模型。"}})));
  steps.push_back(UpstreamStep::send(event({{"type", "response.completed"},
                                            {"response",
                                             {{"id", "resp_hosted"},
                                              {"usage", {{"input_tokens", 10}, {"output_tokens", 8}, {"total_tokens", 18}}}}}})));
  return steps;
}

}  // namespace account_service_detail

// ---- the server ---------------------------------------------------------------------

struct FixtureAccountService::Impl {
  // A pattern is kept split at its slashes. A "{}" segment accepts any one segment and hands it to
  // the handler as a parameter; other segments must be equal.
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };

  Options options;
  asio::io_context io;
  // Port 0 lets the system choose a free port, so several servers can run side by side. The
  // acceptor needs io, so io has to stay declared before it.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Null means plain HTTP; this one pointer decides both the scheme of the base address and the
  // handshake.
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;

  std::mutex state_mutex;  // held while a handler runs
  // state() hands this out without locking, so outside code has to hold state_mutex while it uses
  // it.
  AccountServiceState state;
  std::vector<Route> routes;  // under state_mutex
  // Unset means the built-in answer. Set, even to an empty list, means scripted, which also turns
  // off the JSON answer for titles.
  std::optional<std::vector<UpstreamStep>> model_stream;
  // Keys already used by model requests. Nothing removes them, so a key works once in the life of
  // the server.
  std::set<std::string> idempotency_keys;

  fixture_server::RequestLog<AccountServiceRequest> log;
  mutable std::mutex mutex;  // the overrides, the gates
  // Waiting answers by method and path, in the order they were queued. The path has no leading
  // slash and no query, because that is how requests are looked up.
  std::map<std::pair<std::string, std::string>, std::deque<AccountOverride>> overrides;
  // Gates only ever open: a number put in here stays, so a later stream that reaches the same gate
  // passes at once.
  std::set<int> open_gates;

  // Ends in a slash, so paths are appended without one, as the scan address does.
  std::string base_url() const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
           "/";
  }

  // The routes call this while the state is locked, so the callback must not take state_mutex
  // itself or it would block the server.
  void announce(const std::string& line) {
    if (options.announce) options.announce(line);
  }

  // Gives at least one segment: "a/b" gives two, "a//b" three with an empty one in the middle, and
  // "" a single empty one. Patterns and request paths both go through here, so they are cut alike.
  static std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> segments;
    while (true) {
      const auto slash = path.find('/');
      segments.emplace_back(path.substr(0, slash));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    return segments;
  }

  // A route with the same method and the same pattern is replaced, which lets a test put its own
  // handler in place of a built-in one. The caller must hold state_mutex once the server thread
  // runs.
  void add(std::string method, std::string_view pattern, Handler handler) {
    auto segments = split(pattern);
    // This has to come before the push below, which moves method and segments away.
    std::erase_if(routes, [&](const Route& route) { return route.method == method && route.segments == segments; });
    routes.push_back(Route{std::move(method), std::move(segments), std::move(handler)});
  }

  // Runs the route of the request (under the state lock).
  AccountServiceReply dispatch(AccountServiceRequest& request) {
    std::lock_guard lock(state_mutex);
    const auto segments = split(request.path);
    bool path_known = false;
    // Goes from the newest route to the oldest, so a route added later wins where patterns
    // overlap: a test's "commerce/{}" would come before the built-in "commerce/catalog" for the
    // same method.
    for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
      if (route->segments.size() != segments.size()) continue;
      std::vector<std::string> params;
      bool match = true;
      for (std::size_t i = 0; i < segments.size() && match; ++i) {
        if (route->segments[i] == "{}") params.push_back(segments[i]);
        else match = route->segments[i] == segments[i];
      }
      if (!match) continue;
      // Remembers that the path exists even if the method differs. DELETE on commerce/catalog thus
      // ends in 405, while a path that no pattern fits ends in 404.
      path_known = true;
      if (route->method != request.method) continue;
      // Parameters are set only for the route that is chosen, in the order of its "{}" segments.
      // Handlers read them with at(0).
      request.params = std::move(params);
      return route->handler(state, request);
    }
    if (path_known) return AccountServiceReply::error(405, "method_not_allowed", "method not allowed");
    return AccountServiceReply::error(404, "not_found", "no such path");
  }

  // Takes the oldest answer queued for this method and path, and uses it up. When the queue is
  // empty, the request goes on to the normal routes.
  std::optional<AccountOverride> take_override(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    const auto found = overrides.find({method, path});
    if (found == overrides.end() || found->second.empty()) return std::nullopt;
    AccountOverride override = std::move(found->second.front());
    found->second.pop_front();
    return override;
  }

  bool gate_open(int gate) {
    std::lock_guard lock(mutex);
    return open_gates.contains(gate);
  }

  void note_closed() { log.note_closed(); }

  asio::awaitable<void> serve_connection(tcp::socket socket) {
    if (tls) co_await serve_tls(std::move(socket));
    else co_await serve_plain(std::move(socket));
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    // From here on the stream owns the socket, so leaving this coroutine also closes the
    // connection.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // as_tuple returns the error as a value instead of throwing, so a client that rejects the
    // certificate merely ends its own connection.
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // Passes the encrypted stream for reading and writing together with the socket beneath it,
    // which is needed to notice a close or to force one.
    co_await serve(stream, stream.next_layer());
  }

  // Without TLS the same socket plays both parts.
  asio::awaitable<void> serve_plain(tcp::socket socket) { co_await serve(socket, socket); }

  // Waits until the peer closes `raw` or `limit` passes (none: forever); answers whether it closed.
  static asio::awaitable<bool> peer_closes(tcp::socket& raw, std::optional<std::chrono::milliseconds> limit) {
    // Checks the socket at short intervals instead of starting a read, so that bytes of a
    // following request stay where the HTTP parser will look for them.
    asio::steady_timer timer(raw.get_executor());
    const auto deadline =
        limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    for (;;) {
      char byte = 0;
      // MSG_PEEK leaves the byte in the socket and MSG_DONTWAIT keeps the server thread from
      // blocking. A result of 0 is the peer's orderly end, and an error other than "nothing there
      // yet" also counts as closed.
      const auto peeked = ::recv(raw.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return true;
      // Unread bytes (a TLS peer's closing alert) hide the end from the peek.
      pollfd watched{raw.native_handle(), POLLRDHUP, 0};
      if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) co_return true;
      const auto now = std::chrono::steady_clock::now();
      // The deadline is tested after the socket, so even a limit of zero looks once before it
      // answers false.
      if (now >= deadline) co_return false;
      // Sleeps for 10 ms or for the time that is left, whichever is shorter: with 4 ms to go it
      // waits 4 ms.
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), deadline - now));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Builds the status line and headers by hand. Without a length the body ends where the
  // connection ends, so callers that pass none also ask for "connection: close".
  static std::string head_of(unsigned status, const std::vector<std::pair<std::string, std::string>>& headers,
                             std::optional<std::size_t> length, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    if (length) head += "content-length: " + std::to_string(*length) + "\r\n";
    if (close) head += "connection: close\r\n";
    return head + "\r\n";
  }

  // Takes a view and does not copy, so the bytes must stay alive until the write has finished. An
  // error is answered as false, not thrown.
  template <class Stream>
  static asio::awaitable<bool> write_all(Stream& stream, std::string_view bytes) {
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    co_return !error;
  }

  // Writes a streamed body; answers false when the connection is done with.
  template <class Stream>
  asio::awaitable<bool> run_steps(Stream& stream, tcp::socket& raw, const std::vector<UpstreamStep>& steps) {
    // Runs the steps in order. True means that all of them were done and the caller should end the
    // connection in order; false means that nothing more may be written.
    for (const auto& step : steps) {
      switch (step.kind) {
        case UpstreamStep::Kind::send:
          // A write that fails ends the stream but is not counted as a close by the peer; only
          // closes noticed while waiting are counted.
          if (!co_await write_all(stream, step.bytes)) co_return false;
          break;
        case UpstreamStep::Kind::pause:
          // The pause also watches the connection, so a client that gives up in the middle of it
          // is noticed then and not at the next write.
          if (co_await peer_closes(raw, step.pause)) {
            note_closed();
            co_return false;
          }
          break;
        case UpstreamStep::Kind::gate:
          // Looks at the gate again about every 10 ms, and in between gives other connections on
          // this thread their turn.
          while (!gate_open(step.gate)) {
            if (co_await peer_closes(raw, std::chrono::milliseconds(10))) {
              note_closed();
              co_return false;
            }
          }
          break;
        case UpstreamStep::Kind::reset: {
          boost::system::error_code ignored;
          // Lingering with a timeout of zero makes the close below send a reset instead of an
          // orderly end, so the client sees a broken connection.
          raw.set_option(asio::socket_base::linger(true, 0), ignored);
          raw.close(ignored);
          co_return false;
        }
        case UpstreamStep::Kind::hold:
          // Stays silent until the client leaves; the steps after a hold are not reached.
          if (co_await peer_closes(raw, std::nullopt)) note_closed();
          co_return false;
      }
    }
    co_return true;
  }

  template <class Stream>
  asio::awaitable<void> finish(Stream&, tcp::socket& raw) {
    // Ends only the sending side, then gives the peer up to two seconds to close. Closing at once
    // while input is still unread could reset the connection and cost the peer the end of the
    // answer.
    boost::system::error_code ignored;
    raw.shutdown(tcp::socket::shutdown_send, ignored);
    co_await peer_closes(raw, std::chrono::milliseconds(2000));
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& raw) {
    // Lives outside the loop because a read may fetch more than one request; the surplus must be
    // kept for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      // 64 MiB. A larger body makes the read fail, and the connection then ends without an answer.
      parser.body_limit(64 * 1024 * 1024);
      auto [error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // Also the usual way out: a client that closes a kept-alive connection between requests ends
      // the loop here.
      if (error) co_return;
      auto message = parser.release();
      AccountServiceRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      std::string_view target = request.target;
      // "/account/profile?x=1" becomes the path "account/profile" and the query "x=1", the form
      // that patterns and overrides use. The target keeps the original text.
      if (target.starts_with('/')) target.remove_prefix(1);
      const auto question = target.find('?');
      request.path = std::string(target.substr(0, question));
      if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
      request.headers = fixture_server::lowered_headers(message);
      request.body = std::move(message.body());
      // Logged before anything is answered, so a request that is then held, cut or refused still
      // shows up in the records.
      log.add(request);
      if (options.observe) options.observe(request);
      const bool keep_alive = message.keep_alive();

      // Overrides come before the model path and the routes. They skip the sign-in check and leave
      // the state as it is, so an overridden payment, for example, pays nothing. The cases below
      // are tried in order and the first that applies is used.
      if (auto override = take_override(request.method, request.path)) {
        if (override->silent) {
          if (co_await peer_closes(raw, std::nullopt)) note_closed();
          co_return;
        }
        // The delay holds back the head and counts for every form of answer below. A client that
        // leaves in the meantime gets none.
        if (override->head_delay.count() > 0 && co_await peer_closes(raw, override->head_delay)) {
          note_closed();
          co_return;
        }
        // Steps win over a body: when both are set, only the steps are sent.
        if (!override->steps.empty()) {
          const std::string head = head_of(override->status, override->headers, std::nullopt, true);
          if (!co_await write_all(stream, head)) co_return;
          if (co_await run_steps(stream, raw, override->steps)) co_await finish(stream, raw);
          co_return;
        }
        // The head promises the whole body but only a part follows. With 100 bytes and a cut after
        // 40, the client reads "content-length: 100", gets 40 bytes, and then sees silence or the
        // end.
        if (override->cut_after) {
          // A cut beyond the end is brought back to the body size, so the whole body goes out
          // before the hold or the close.
          const std::size_t cut = std::min(*override->cut_after, override->body.size());
          const std::string head = head_of(override->status, override->headers, override->body.size(), true);
          if (!co_await write_all(stream, head)) {
            co_return;
          }
          const std::string_view part = std::string_view(override->body).substr(0, cut);
          if (!co_await write_all(stream, part)) co_return;
          if (override->hold_after_cut) {
            if (co_await peer_closes(raw, std::nullopt)) note_closed();
          } else {
            boost::system::error_code ignored;
            raw.close(ignored);
          }
          co_return;
        }
        const std::string reply = head_of(override->status, override->headers, override->body.size(), !keep_alive) +
                                  override->body;
        if (!co_await write_all(stream, reply)) co_return;
        if (!keep_alive) {
          co_await finish(stream, raw);
          co_return;
        }
        // A complete answer leaves the connection usable, so the next request is read from it.
        continue;
      }

      // Handled apart from the routes because such an answer may stream for a long time and wait
      // on another server, while a route handler runs under the state lock. A POST route added
      // below this prefix is therefore not reached. The connection ends after each such request.
      if (request.path.starts_with("model/v1/") && request.method == "POST") {
        co_await serve_model(stream, raw, request);
        co_return;
      }

      AccountServiceReply reply = dispatch(request);
      // A reply with steps is streamed and ends the connection; one without goes out whole with
      // its length.
      if (!reply.steps.empty()) {
        const std::string head = head_of(reply.status, reply.headers, std::nullopt, true);
        if (!co_await write_all(stream, head)) co_return;
        if (co_await run_steps(stream, raw, reply.steps)) co_await finish(stream, raw);
        co_return;
      }
      const std::string whole = head_of(reply.status, reply.headers, reply.body.size(), !keep_alive) + reply.body;
      if (!co_await write_all(stream, whole)) {
        co_return;
      }
      if (!keep_alive) {
        co_await finish(stream, raw);
        co_return;
      }
    }
  }

  // The hosted model paths: a signed-in bearer and a fresh idempotency key,
  // then the scripted stream or the upstream's answer, passed on as it comes.
  template <class Stream>
  asio::awaitable<void> serve_model(Stream& stream, tcp::socket& raw, const AccountServiceRequest& request) {
    // Everything that needs the state is decided in the block below and copied out, so the lock is
    // free before the first co_await. Held across one, it would block the thread that also serves
    // the other connections.
    std::optional<AccountServiceReply> refusal;
    std::vector<UpstreamStep> steps;
    bool scripted = false;
    {
      std::lock_guard lock(state_mutex);
      const auto key = request.headers.find("idempotency-key");
      if (!state.account_of(request)) {
        refusal = account_service_detail::unauthorized();
      } else if (key == request.headers.end() || key->second.empty()) {
        refusal = account_service_detail::bad_request();
      } else if (!idempotency_keys.insert(key->second).second) {
        // insert() tests and records in one step, so the second request with the same key gets the
        // 409. The key is already spent when the path test below refuses the request.
        refusal = AccountServiceReply::error(409, "duplicate_request", "already recorded");
      } else if (request.path != "model/v1/responses" && request.path != "model/v1/chat/completions") {
        refusal = AccountServiceReply::error(404, "not_found", "no such path");
      }
      scripted = model_stream.has_value();
      // A copy is taken, so a script set later does not change an answer that is already running.
      steps = model_stream ? *model_stream : account_service_detail::default_model_stream(request.path);
      // Without an upstream every accepted request is answered here.
      if (!refusal && !options.model_upstream) charge_model(request);
    }
    // The checks run in order: account, key, repeated key, path. Refused requests are not charged.
    if (refusal) {
      const std::string whole = head_of(refusal->status, refusal->headers, refusal->body.size(), true) + refusal->body;
      co_await write_all(stream, whole);
      co_await finish(stream, raw);
      co_return;
    }
    // An upstream takes the place of both the script and the built-in answers, and relay() does
    // the charging.
    if (options.model_upstream) {
      co_await relay(stream, raw, request);
      co_return;
    }
    // Unscripted, a request that does not stream (a conversation's title) gets one JSON answer.
    if (const auto title = scripted ? std::nullopt : fixture_title_reply(request.body, request.path)) {
      // Such a request was already charged above, like a streamed one.
      const std::vector<std::pair<std::string, std::string>> json_type{{"content-type", "application/json"}};
      co_await write_all(stream, head_of(200, json_type, title->size(), true) + *title);
      co_await finish(stream, raw);
      co_return;
    }
    const std::vector<std::pair<std::string, std::string>> event_stream{{"content-type", "text/event-stream"}};
    const std::string head = head_of(200, event_stream, std::nullopt, true);
    if (!co_await write_all(stream, head)) co_return;
    if (co_await run_steps(stream, raw, steps)) co_await finish(stream, raw);
  }

  // Sends the request to the model upstream (plain HTTP on loopback) and
  // passes its answer through byte for byte until it closes. Only a request
  // the upstream answered with a 2xx status is charged.
  template <class Stream>
  asio::awaitable<void> relay(Stream& stream, tcp::socket& raw, const AccountServiceRequest& request) {
    // Works in four stages: connect, send a rewritten request, judge the status once, and copy the
    // rest. Up to the moment the request is sent, a failure still gives the client a proper 502;
    // after that the client sees what the upstream sent.
    const auto upstream = base::parse_url(*options.model_upstream);
    // Only for use before the first byte of an upstream answer has been passed on, because it
    // writes a whole reply of its own. Each caller returns right after it.
    const auto fail = [&]() -> asio::awaitable<void> {
      const auto reply = AccountServiceReply::error(502, "upstream_failed", "model upstream unreachable");
      const std::string whole = head_of(reply.status, reply.headers, reply.body.size(), true) + reply.body;
      co_await write_all(stream, whole);
      co_await finish(stream, raw);
    };
    if (!upstream || !upstream->host) {
      co_await fail();
      co_return;
    }
    tcp::socket socket(io);
    const auto port = upstream->port.value_or(80);
    // Named, not temporaries of the co_await expression: GCC 12 destroys those wrongly.
    const std::string host = upstream->host->starts_with('[') ? std::string("::1") : *upstream->host;
    // The host has to be a numeric address, since make_address does not resolve names and throws
    // on one. A host in brackets is taken to be the IPv6 loopback.
    const tcp::endpoint target(asio::ip::make_address(host), port);
    auto [connect_error] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (connect_error) {
      co_await fail();
      co_return;
    }
    std::string base_path = upstream->path;
    // Avoids a double slash: the base path "/v1/" becomes "/v1", and with the tail "/responses" of
    // "model/v1/responses" the request goes to "/v1/responses".
    if (base_path.ends_with('/')) base_path.pop_back();
    const std::string tail = request.path.substr(std::string_view("model/v1").size());
    // Only the body is passed on, with new headers; the client's token and idempotency key stay
    // here. "connection: close" makes the upstream mark the end of its answer by closing, which is
    // what the copy loop waits for.
    std::string outgoing = "POST " + base_path + tail + " HTTP/1.1\r\nhost: " + *upstream->host + ":" +
                           std::to_string(port) + "\r\ncontent-type: application/json\r\ncontent-length: " +
                           std::to_string(request.body.size()) + "\r\nconnection: close\r\n\r\n" + request.body;
    if (!co_await write_all(socket, outgoing)) {
      co_await fail();
      co_return;
    }
    std::array<char, 8192> chunk{};
    std::string status_line;
    // Set once the status line is complete, so that a request is charged at most once however many
    // pieces arrive.
    bool judged = false;
    for (;;) {
      auto [read_error, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      const std::string_view piece(chunk.data(), n);
      if (!judged) {
        // The line may be split over several reads, so pieces are collected until its end is
        // found; at most 64 bytes of each are looked at.
        status_line.append(piece.substr(0, std::min<std::size_t>(piece.size(), 64)));
        if (const auto end = status_line.find("\r\n"); end != std::string::npos) {
          judged = true;
          // "HTTP/1.1 200 OK"
          const auto space = status_line.find(' ');
          // Only the first digit after the space counts: "HTTP/1.1 200 OK" has '2' there and is
          // charged, "HTTP/1.1 429 ..." is not.
          if (space != std::string::npos && space + 1 < end && status_line[space + 1] == '2') {
            // The lock ends with this block, before the piece is written to the client.
            std::lock_guard lock(state_mutex);
            charge_model(request);
          }
        }
      }
      // What was read is passed on before the read error is looked at. If the client is gone,
      // copying stops, but a charge already made stays.
      if (n > 0 && !co_await write_all(stream, piece)) co_return;
      if (read_error) break;
    }
    co_await finish(stream, raw);
  }

  // An accepted hosted model request costs the account the fixed tariff,
  // recorded by model and Beijing day (with the state locked).
  void charge_model(const AccountServiceRequest& request) {
    // The caller must hold state_mutex; this function does not lock, because one of its callers
    // already does.
    const auto account = state.account_of(request);
    if (!account) return;
    const auto body = request.json();
    // A body without a usable model name is booked under a fixed name, so the charge still shows
    // up in the usage.
    const std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                                  ? body["model"].get<std::string>()
                                  : std::string("kestrova");
    auto& owner = state.accounts.at(*account);
    // The balance and the running total move by the same amount. The balance is not tested first,
    // so it can fall below zero.
    owner.available_micro_cny -= state.model_tariff_micro_cny;
    owner.charged_micro_cny += state.model_tariff_micro_cny;
    // The day is stored as text at the time of the charge, so the usage routes can filter by
    // comparing strings and need no further time arithmetic.
    state.charges.push_back({*account, model, fixture_beijing_day(state.now_ms()), state.model_tariff_micro_cny,
                             state.model_tokens_per_response});
  }

  void install_routes();
};

void FixtureAccountService::Impl::install_routes() {
  using namespace account_service_detail;
  using S = AccountServiceState;
  using Q = AccountServiceRequest;
  // The handlers are stored in this object's own route list, so a plain pointer stays valid for as
  // long as they can be called.
  Impl* self = this;

  // Phone sign-in and the session.
  add("POST", "auth/sms", [self](S& state, const Q& request) {
    const std::string phone = text_of(request.json(), "phone");
    if (phone.empty()) return bad_request();
    // The purpose ties the code to the route that may redeem it: one asked for here cannot bind a
    // phone or finish a scan.
    FixtureChallenge challenge{state.new_id(), phone, new_code(), "login", false};
    state.challenges[challenge.id] = challenge;
    // The code itself is not in the reply. A test gets it from this line or through code_of().
    self->announce("短信验证码 " + phone + "：" + challenge.code);
    return Reply::json({{"delivery_mode", self->options.sms_delivery},
                        {"challenge_id", challenge.id},
                        {"expires_at", "2099-01-01T00:05:00Z"},
                        {"retry_after_seconds", 60}});
  });
  add("POST", "auth/login", [](S& state, const Q& request) {
    const auto body = request.json();
    const auto found = state.challenges.find(text_of(body, "challenge_id"));
    // An unknown challenge, a used one, one for another purpose and a wrong code all get the same
    // answer. A wrong code does not use up the challenge, so the client may try again.
    if (found == state.challenges.end() || found->second.used || found->second.purpose != "login" ||
        found->second.code != text_of(body, "code")) {
      return Reply::error(400, "invalid_code", "wrong code");
    }
    // Marked before the token is issued, so the same code cannot sign in twice.
    found->second.used = true;
    return Reply::json(login_record(state, state.account_for_phone(found->second.phone)));
  });
  add("GET", "auth/session", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    return Reply::json(session_record(state, state.accounts.at(*account)));
  });
  add("POST", "auth/session/refresh", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    // The old token ends as the new one is issued. The bearer can be read without a test because
    // account_of has just found it.
    state.tokens.erase(*request.bearer());
    return Reply::json(login_record(state, *account));
  });
  add("POST", "auth/logout", [](S& state, const Q& request) {
    if (!state.account_of(request)) return unauthorized();
    state.tokens.erase(*request.bearer());
    return Reply::empty();
  });
  add("POST", "auth/logout-all", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    // Removes every token of the account, including the one that made this request.
    std::erase_if(state.tokens, [&](const auto& entry) { return entry.second == *account; });
    return Reply::empty();
  });

  // Phone binding.
  add("POST", "auth/phone/sms", [self](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    const std::string phone = text_of(request.json(), "phone");
    if (phone.empty()) return bad_request();
    // An account keeps its first phone: a second binding is refused before any code is made.
    if (!state.accounts.at(*account).phone.empty()) return Reply::error(409, "phone_already_bound", "bound");
    for (const auto& [id, other] : state.accounts) {
      if (other.phone == phone) return Reply::error(409, "phone_in_use", "in use");
    }
    // The account id is part of the purpose, so a code requested by one account cannot be redeemed
    // by another that learns it.
    FixtureChallenge challenge{state.new_id(), phone, new_code(), "bind:" + *account, false};
    state.challenges[challenge.id] = challenge;
    self->announce("短信验证码 " + phone + "：" + challenge.code);
    return Reply::json({{"delivery_mode", self->options.sms_delivery},
                        {"challenge_id", challenge.id},
                        {"expires_at", "2099-01-01T00:05:00Z"},
                        {"retry_after_seconds", 60}});
  });
  add("POST", "auth/phone", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    const auto body = request.json();
    const auto found = state.challenges.find(text_of(body, "challenge_id"));
    if (found == state.challenges.end() || found->second.used || found->second.purpose != "bind:" + *account ||
        found->second.code != text_of(body, "code")) {
      return Reply::error(400, "invalid_code", "wrong code");
    }
    found->second.used = true;
    // The phone comes from the challenge and not from this request, so only the number that
    // received the code can be bound.
    state.accounts.at(*account).phone = found->second.phone;
    return Reply::json(session_record(state, state.accounts.at(*account)));
  });

  // WeChat scans.
  const auto create_scan = [self](S& state, const Q& request, std::optional<std::string> binding) {
    // Shared by sign-in and binding. `binding` holds the account that a scan is to be joined to,
    // or nothing for a sign-in, and it later decides which of the two closing routes accepts the
    // scan.
    const std::string client_id = text_of(request.json(), "client_id");
    if (client_id.empty()) return bad_request();
    FixtureScan scan;
    scan.id = state.new_id();
    // The proof shows that a later caller is the one who started the scan; the id alone is not
    // enough, as it can be guessed and is part of the picture's address.
    scan.proof = random_text("proof-", ++state.serial);
    scan.expires_at = "2099-01-01T00:05:00Z";
    // The code a phone would scan: the fixture's scan address, which marks the scan as scanned.
    const std::string address = self->base_url() + "fixture/scans/" + scan.id + "/scanned";
    scan.image = qr_png_data_url(address);
    scan.client_id = client_id;
    scan.binding_account = std::move(binding);
    state.scans[scan.id] = scan;
    // Lets a person or a test open the address directly instead of reading the picture.
    self->announce("微信扫码地址：" + address);
    json record = scan_record(scan);
    record["proof"] = scan.proof;
    return Reply::json(record);
  };
  // create_scan is captured by value because the local lambda is gone once this function returns,
  // while the handler lives on.
  add("POST", "auth/wechat", [create_scan](S& state, const Q& request) { return create_scan(state, request, std::nullopt); });
  add("POST", "auth/wechat/binding", [create_scan](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    return create_scan(state, request, *account);
  });
  add("GET", "auth/wechat/{}", [](S& state, const Q& request) {
    auto* scan = proven_scan(state, request);
    if (scan == nullptr) return invalid_scan();
    return Reply::json(scan_record(*scan));
  });
  add("DELETE", "auth/wechat/{}", [](S& state, const Q& request) {
    auto* scan = proven_scan(state, request);
    if (scan == nullptr) return invalid_scan();
    // The scan stays in the state, so polling still reports it as cancelled, but the closing
    // routes refuse it.
    scan->state = "cancelled";
    return Reply::empty();
  });
  add("POST", "auth/wechat/{}/sms", [self](S& state, const Q& request) {
    auto* scan = proven_scan(state, request);
    // In this server a scan gets to "needs_phone" only through set_scan_state; opening the scan
    // address leads to "ready", where no phone is asked for.
    if (scan == nullptr || scan->state != "needs_phone") return invalid_scan();
    const std::string phone = text_of(request.json(), "phone");
    if (phone.empty()) return bad_request();
    FixtureChallenge challenge{state.new_id(), phone, new_code(), "wechat:" + scan->id, false};
    state.challenges[challenge.id] = challenge;
    self->announce("短信验证码 " + phone + "：" + challenge.code);
    return Reply::json({{"delivery_mode", self->options.sms_delivery},
                        {"challenge_id", challenge.id},
                        {"expires_at", "2099-01-01T00:05:00Z"},
                        {"retry_after_seconds", 60}});
  });
  add("POST", "auth/wechat/{}/complete", [](S& state, const Q& request) {
    auto* scan = proven_scan(state, request);
    // A scan started for a signed-in account must be closed through the bind route, not turned
    // into a new login here.
    if (scan == nullptr || scan->binding_account) return invalid_scan();
    const auto body = request.json();
    const std::string action = text_of(body, "action");
    // The WeChat user follows from the client id, so the same client comes back as the same user
    // on its next scan and finds its account again.
    const std::string user = "wx-" + scan->client_id;
    std::optional<std::string> account;
    for (const auto& [id, candidate] : state.accounts) {
      if (candidate.wechat_user == user) account = id;
    }
    // The state and the action must fit together. "ready" with "continue" signs in and registers
    // an unknown user; "needs_phone" takes either "bind" with a code or "skip" for an account
    // without a phone.
    if (scan->state == "ready" && action == "continue") {
      if (!account) {
        FixtureAccount created;
        created.id = state.new_id();
        created.created_at = "2026-01-01T00:00:00Z";
        created.wechat_user = user;
        state.accounts[created.id] = created;
        account = created.id;
      }
    } else if (scan->state == "needs_phone" && action == "bind") {
      const json verification = body.is_object() && body.contains("verification") ? body["verification"] : json();
      const auto found = state.challenges.find(text_of(verification, "challenge_id"));
      if (found == state.challenges.end() || found->second.used || found->second.purpose != "wechat:" + scan->id ||
          found->second.code != text_of(verification, "code")) {
        return Reply::error(400, "invalid_code", "wrong code");
      }
      // The code is spent before the conflict test below, so after a 409 a new one has to be
      // requested.
      found->second.used = true;
      account = state.account_for_phone(found->second.phone);
      auto& bound = state.accounts.at(*account);
      if (!bound.wechat_user.empty() && bound.wechat_user != user) return Reply::error(409, "wechat_in_use", "bound");
      bound.wechat_user = user;
    } else if (scan->state == "needs_phone" && action == "skip") {
      FixtureAccount created;
      created.id = state.new_id();
      created.created_at = "2026-01-01T00:00:00Z";
      created.wechat_user = user;
      state.accounts[created.id] = created;
      account = created.id;
    } else if (scan->state == "waiting" || scan->state == "needs_phone") {
      // Not ready yet, so the scan is left as it is and the client may try again. Other states
      // that fit no branch are final for this client and get the 410.
      return Reply::error(409, "phone_required", "not ready");
    } else {
      return invalid_scan();
    }
    // Makes the scan single-use. Every branch that reaches this line has set the account.
    scan->state = "consumed";
    return Reply::json(login_record(state, *account));
  });
  add("POST", "auth/wechat/{}/bind", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    const auto found = state.scans.find(request.params.at(0));
    // The bearer names the account here, so the proof has to come in the body. A sign-in scan has
    // no binding account and therefore differs from any id, which refuses it.
    if (found == state.scans.end() || found->second.binding_account != *account ||
        found->second.proof != text_of(request.json(), "proof") || found->second.state != "ready") {
      return invalid_scan();
    }
    const std::string user = "wx-" + found->second.client_id;
    for (const auto& [id, other] : state.accounts) {
      // Two conflicts are told apart: this user belongs to another account, or, below, this
      // account already has a WeChat user. Either one leaves the scan "ready".
      if (other.wechat_user == user && id != *account) return Reply::error(409, "wechat_bound_elsewhere", "bound");
    }
    auto& bound = state.accounts.at(*account);
    if (!bound.wechat_user.empty()) return Reply::error(409, "wechat_already_bound", "bound");
    bound.wechat_user = user;
    // Reached only after a successful binding, so the same scan cannot be used again.
    found->second.state = "consumed";
    return Reply::json(session_record(state, bound));
  });
  // The address a person opens instead of scanning the code.
  add("GET", "fixture/scans/{}/scanned", [](S& state, const Q& request) {
    const auto found = state.scans.find(request.params.at(0));
    if (found == state.scans.end()) return Reply::error(404, "not_found", "no such scan");
    // The next poll of the scan then reports "ready", which is what the closing routes wait for.
    // No token is needed, since a phone or browser opens this address without one.
    found->second.state = "ready";
    AccountServiceReply reply;
    reply.headers = {{"content-type", "text/plain; charset=utf-8"}};
    reply.body = "已扫码\n";
    return reply;
  });

  // Profile and activity.
  add("GET", "account/profile", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    return Reply::json(profile_of(state.accounts.at(*account), state.now_ms()));
  });
  add("PUT", "account/profile", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    const auto body = request.json();
    if (!body.is_object()) return bad_request();
    auto& record = state.accounts.at(*account);
    if (body.contains("avatar") && body["avatar"].is_string()) {
      const auto avatar = body["avatar"].get<std::string>();
      // Tested before anything is written, so a refused picture leaves the name unchanged too.
      // Fields that are missing or not strings are ignored, which makes a partial update possible.
      if (!avatar.starts_with("data:image/")) return Reply::error(400, "invalid_avatar", "not an image");
      record.avatar = avatar;
    }
    if (body.contains("display_name") && body["display_name"].is_string()) {
      record.display_name = body["display_name"].get<std::string>();
    }
    return Reply::json(profile_of(record, state.now_ms()));
  });
  add("POST", "account/heartbeat", [](S& state, const Q& request) {
    if (!state.account_of(request)) return unauthorized();
    return Reply::empty();
  });

  // Commerce.
  add("GET", "commerce/catalog", [](S& state, const Q&) { return Reply::json(state.catalog); });
  // Checks the offer, then the price, then whether this request was already made, and only then
  // creates an order. The answer is always a checkout that leads to the order.
  add("POST", "commerce/checkouts", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    const auto body = request.json();
    const std::string sku = text_of(body, "sku_id");
    const std::string request_id = text_of(body, "request_id");
    json offer;
    for (const auto& candidate : state.catalog["offers"]) {
      if (candidate["id"] == sku) offer = candidate;
    }
    // No match leaves the offer null, and a disabled offer is answered in the same way. The null
    // test must come first, because the fields are read right after it.
    if (offer.is_null() || !offer["enabled"].get<bool>()) return Reply::error(404, "purchase_unavailable", "no offer");
    // The client sends back the revision it has shown. A different one means that the price on its
    // screen may be out of date, so it has to load the catalog again.
    if (offer["revision"] != text_of(body, "revision")) return Reply::error(409, "price_changed", "revision");
    if (!offer["purchasable"].get<bool>()) return Reply::error(403, "purchase_unavailable", "closed");
    json amount = offer["amount_cents"];
    if (offer["custom_amount"].get<bool>()) {
      // The amount must be a whole, non-negative number from 1000 to 100000 cents, both ends
      // allowed; 999 or 10.5 is refused.
      if (!body.contains("amount_cents") || !body["amount_cents"].is_number_unsigned() ||
          body["amount_cents"].get<std::uint64_t>() < 1000 || body["amount_cents"].get<std::uint64_t>() > 100000) {
        return bad_request();
      }
      amount = body["amount_cents"];
    }
    for (auto& [id, order] : state.orders) {
      // The client's request id makes a repeated purchase harmless: the same id finds the same
      // order and only opens another checkout. The same id with another product or amount is a
      // 409.
      if (order["account_id"] != *account || order["request_id"] != request_id) continue;
      if (order["product_id"] != offer["product_id"] || order["amount_cents"] != amount) {
        return Reply::error(409, "order_conflict", "conflict");
      }
      return Reply::json(public_checkout(state, new_checkout(state, *account, order)));
    }
    // Taken before the order number, which uses the serial as this call leaves it. If the serial
    // is then 7, the number is "KS20260000007".
    const std::string id = state.new_id();
    // For model credit the amount paid is also the credit received: 2000 cents buy 2000 cents of
    // credit. A subscription takes both figures from its offer.
    const bool credit = offer["product_id"] == "model";
    json order{{"id", id},
               {"order_number", "KS" + std::to_string(20260000000 + state.serial)},
               {"name", offer["name"]},
               {"product_id", offer["product_id"]},
               {"amount_cents", amount},
               {"original_amount_cents", credit ? amount : offer["original_amount_cents"]},
               {"model_credit_cents", credit ? amount : offer["model_credit_cents"]},
               {"duration_days", offer["duration_days"]},
               {"state", "pending"},
               {"created_at", fixture_time_text(state.now_ms())},
               {"paid_at", nullptr},
               {"payment_mode", "mock"},
               {"subscription_start", nullptr},
               {"subscription_end", nullptr},
               {"account_id", *account},
               {"request_id", request_id}};
    state.orders[id] = order;
    return Reply::json(public_checkout(state, new_checkout(state, *account, order)));
  });
  add("GET", "commerce/checkouts/{}", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    auto* session = owned_checkout(state, request, *account);
    if (session == nullptr) return Reply::error(404, "order_missing", "no checkout");
    return Reply::json(public_checkout(state, *session));
  });
  add("POST", "commerce/checkouts/{}/mock-scan", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    // Setting the flag stands for the phone's scan; from then on the order is part of the
    // checkout's answers.
    auto* session = owned_checkout(state, request, *account);
    if (session == nullptr) return Reply::error(404, "order_missing", "no checkout");
    (*session)["scanned"] = true;
    return Reply::json(public_checkout(state, *session));
  });
  add("GET", "commerce/orders", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    const auto before = request.query_value("before");
    std::vector<json> items;
    for (const auto& [id, order] : state.orders) {
      if (order["account_id"] != *account) continue;
      // Both sides are texts in the same fixed-width form, so comparing them compares the times.
      // The test is strict: passing the last date of one page does not return that order again.
      if (before && order["created_at"].get<std::string>() >= *before) continue;
      items.push_back(public_order(order));
    }
    // Newest first; orders of the same moment by their (increasing) ids.
    std::sort(items.begin(), items.end(), [](const json& a, const json& b) {
      return std::tie(a["created_at"], a["id"]) > std::tie(b["created_at"], b["id"]);
    });
    // One answer holds at most 50 orders; the client gets older ones with "before".
    if (items.size() > 50) items.resize(50);
    return Reply::json({{"items", items}});
  });
  add("GET", "commerce/orders/{}", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    auto* order = owned_order(state, request, *account);
    if (order == nullptr) return Reply::error(404, "order_missing", "no order");
    return Reply::json(public_order(*order));
  });
  add("POST", "commerce/orders/{}/checkout", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    auto* order = owned_order(state, request, *account);
    if (order == nullptr) return Reply::error(404, "order_missing", "no order");
    // Only a pending order can get a new checkout, for example after its last one expired.
    if ((*order)["state"] != "pending") return Reply::error(409, "order_closed", "closed");
    return Reply::json(public_checkout(state, new_checkout(state, *account, *order)));
  });
  add("POST", "commerce/orders/{}/cancel", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    auto* order = owned_order(state, request, *account);
    if (order == nullptr) return Reply::error(404, "order_missing", "no order");
    // Only a paid order refuses. Cancelling one that is already closed succeeds again and changes
    // nothing.
    if ((*order)["state"] == "paid") return Reply::error(409, "order_closed", "paid");
    (*order)["state"] = "closed";
    return Reply::json(public_order(*order));
  });
  add("POST", "commerce/orders/{}/mock-pay", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    auto* order = owned_order(state, request, *account);
    if (order == nullptr) return Reply::error(404, "order_missing", "no order");
    // A second payment stops here, so credit and subscription are granted once per order.
    if ((*order)["state"] != "pending") return Reply::error(409, "order_closed", "closed");
    // Read once, so that the payment date, the grant check and the start of the subscription
    // agree.
    const std::int64_t now = state.now_ms();
    (*order)["state"] = "paid";
    (*order)["paid_at"] = fixture_time_text(now);
    auto& owner = state.accounts.at(*account);
    const auto credit = (*order)["model_credit_cents"].is_number() ? (*order)["model_credit_cents"].get<std::int64_t>() : 0;
    // A cent is 10000 micro units, so the 5000 cents that come with the yearly offer add 50000000.
    owner.available_micro_cny += credit * 10000;
    if ((*order)["product_id"] == "basic") {
      // The new year follows the subscription already held, if any.
      std::int64_t start = now;
      // Looks for the latest end among the subscriptions that have not expired. If one still runs
      // for 100 days, the new one starts then and ends 465 days from now, so no paid time is lost.
      for (const auto& grant : fixture_grants_at(owner.grants, now)) {
        if (grant.value("product_id", "") != "basic" || grant.value("status", "") == "expired") continue;
        const auto end = fixture_time_ms(grant.value("expires_at", ""));
        if (end && *end > start) start = *end;
      }
      // An order without a numeric duration counts as one year.
      const auto days = (*order)["duration_days"].is_number() ? (*order)["duration_days"].get<std::int64_t>() : 365;
      const std::string from = fixture_time_text(start);
      const std::string to = fixture_time_text(start + days * 86400000LL);
      (*order)["subscription_start"] = from;
      (*order)["subscription_end"] = to;
      // "_clock" makes the status follow the clock from now on; the one written here only
      // describes the moment of payment.
      owner.grants.push_back({{"id", state.new_id()},
                              {"product_id", "basic"},
                              {"status", start > now ? "scheduled" : "active"},
                              {"starts_at", from},
                              {"expires_at", to},
                              {"name", "数据订阅"},
                              {"_clock", true}});
    }
    return Reply::json(public_order(*order));
  });
  add("GET", "commerce/minute-reservation", [](S& state, const Q& request) {
    if (!state.account_of(request)) return unauthorized();
    return Reply::json({{"market", nullptr}, {"reserved", false}});
  });
  add("PUT", "commerce/minute-reservation", [](S& state, const Q& request) {
    if (!state.account_of(request)) return unauthorized();
    const auto body = request.json();
    const json market = body.is_object() && body.contains("market") ? body["market"] : json();
    // Echoes the market that was asked for and stores nothing, so the GET route above goes on
    // answering false.
    return Reply::json({{"market", market}, {"reserved", true}});
  });

  // Model wallet and usage.
  add("GET", "model/wallet", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    return Reply::json({{"available_micro_cny", state.accounts.at(*account).available_micro_cny},
                        {"expiring", state.accounts.at(*account).expiring},
                        {"tariffs",
                         {{{"id", "kestrova-default"},
                           {"name", "Kestrova 模型"},
                           {"input_per_million", 2000000},
                           {"cached_per_million", 500000},
                           {"output_per_million", 8000000}}}}});
  });
  // Credit entries: one per paid order that brought model credit, newest
  // first, within the last `days` (0: all), 20 a page.
  add("GET", "model/credits", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    // Accepts one to nine digits and nothing else, so stoll cannot overflow or throw. A sign, a
    // space or a missing value gives nothing and leads to a 400.
    const auto number = [&](const char* name) -> std::optional<std::int64_t> {
      const auto text = request.query_value(name);
      if (!text || text->empty() || text->size() > 9 ||
          !std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return std::nullopt;
      }
      return std::stoll(*text);
    };
    const auto days = number("days");
    const auto page = number("page");
    if (!days || !page || *page < 1) return bad_request();
    // With 0 days the limit is the smallest number there is, so no entry is too old.
    const std::int64_t since = *days == 0 ? std::numeric_limits<std::int64_t>::min() : state.now_ms() - *days * 86400000LL;
    std::vector<json> entries;
    for (const auto& [id, order] : state.orders) {
      if (order["account_id"] != *account || order["state"] != "paid") continue;
      const auto credit = order["model_credit_cents"].is_number() ? order["model_credit_cents"].get<std::int64_t>() : 0;
      // Orders that brought no credit would otherwise show up as entries of zero.
      if (credit <= 0) continue;
      const auto paid = fixture_time_ms(order["paid_at"].is_string() ? order["paid_at"].get<std::string>() : "");
      if (!paid || *paid < since) continue;
      const bool top_up = order["product_id"] == "model";
      // The id is derived from the order, so the same entry keeps its id from one call to the
      // next.
      entries.push_back({{"id", "credit-" + id},
                         {"name", top_up ? "模型额度充值" : "订阅赠送额度"},
                         {"amount_micro_cny", credit * 10000},
                         {"starts_at", order["paid_at"]},
                         {"expires_at", nullptr},
                         {"description", order["name"]},
                         {"order_number", order["order_number"]}});
    }
    std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
      return std::tie(a["starts_at"], a["id"]) > std::tie(b["starts_at"], b["id"]);
    });
    json items = json::array();
    // Page 1 starts at index 0 and page 2 at index 20, which covers 20 to 39. A page past the end
    // gives an empty list, while the total still counts all entries.
    const auto first = static_cast<std::size_t>((*page - 1) * 20);
    for (std::size_t index = first; index < entries.size() && index < first + 20; ++index) items.push_back(entries[index]);
    return Reply::json({{"total", entries.size()}, {"items", std::move(items)}});
  });
  // Usage: the charges of the hosted model by Beijing day.
  add("GET", "model/usage/overview", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    const std::string period = request.query_value("period").value_or("");
    const std::int64_t now = state.now_ms();
    const std::string today = fixture_beijing_day(now);
    // Gives the moment a Beijing day begins: "2026-01-02" is 2026-01-01T16:00Z. The result is used
    // without a test because the days passed in were formatted by this server.
    const auto day_ms = [](const std::string& day) { return *fixture_time_ms(day + "T00:00:00+08:00"); };
    std::string start, end = today;
    if (period == "last7" || period == "last30") {
      // Both ends count, so seven days reach back six: with 2026-01-10 as today the range starts
      // on 2026-01-04.
      start = fixture_beijing_day(day_ms(today) - (period == "last7" ? 6 : 29) * 86400000LL);
    } else if (period == "this_month") {
      start = today.substr(0, 8) + "01";
    } else if (period == "last_month") {
      // Steps back one day from the first of this month, which finds the last day of the previous
      // month whatever its length: from 2026-03-10 by way of 2026-03-01 to 2026-02-28.
      end = fixture_beijing_day(day_ms(today.substr(0, 8) + "01") - 86400000LL);
      start = end.substr(0, 8) + "01";
    } else {
      return bad_request();
    }
    const auto& owner = state.accounts.at(*account);
    std::int64_t period_total = 0;
    std::int64_t lifetime = 0;
    std::vector<std::string> models;
    json days = json::array();
    // Day, then model, then the sums of cost and tokens.
    std::map<std::string, std::map<std::string, std::pair<std::int64_t, std::int64_t>>> by_day;
    for (const auto& charge : state.charges) {
      if (charge.account_id != *account) continue;
      // Added before the date filter, because the lifetime sum covers all charges of the account.
      lifetime += charge.micro_cny;
      if (charge.day < start || charge.day > end) continue;
      period_total += charge.micro_cny;
      auto& entry = by_day[charge.day][charge.model];
      entry.first += charge.micro_cny;
      entry.second += charge.tokens;
      // Lists each model once, in the order in which it first appears in the period.
      if (std::find(models.begin(), models.end(), charge.model) == models.end()) models.push_back(charge.model);
    }
    // Goes through every day of the range, so days without charges appear with an empty list.
    // Steps of 24 hours are exact here because the offset is a fixed eight hours.
    for (std::int64_t at = day_ms(start); fixture_beijing_day(at) <= end; at += 86400000LL) {
      const std::string day = fixture_beijing_day(at);
      json charged = json::array();
      for (const auto& [model, sums] : by_day[day]) {
        charged.push_back({{"model_id", model}, {"charged_micro_cny", sums.first}, {"tokens", sums.second}});
      }
      days.push_back({{"date", day}, {"models", std::move(charged)}});
    }
    json listed = json::array();
    for (const auto& model : models) listed.push_back({{"id", model}, {"name", model}});
    // The lifetime figure is the larger of the recorded charges and the account's running total,
    // so a total set directly on the account also counts.
    return Reply::json({{"period", period},
                        {"start_date", start},
                        {"end_date", end},
                        {"charged_micro_cny", period_total},
                        {"available_micro_cny", owner.available_micro_cny},
                        {"lifetime_charged_micro_cny", std::max(lifetime, owner.charged_micro_cny)},
                        {"models", std::move(listed)},
                        {"days", std::move(days)}});
  });
  add("GET", "model/usage", [](S& state, const Q& request) {
    const auto account = state.account_of(request);
    if (!account) return unauthorized();
    // Without a month the current Beijing month is used, such as "2026-01". A charge belongs to it
    // when its day starts with that text.
    const std::string month = request.query_value("month").value_or(fixture_beijing_day(state.now_ms()).substr(0, 7));
    std::int64_t charged = 0;
    for (const auto& charge : state.charges) {
      if (charge.account_id == *account && charge.day.starts_with(month)) charged += charge.micro_cny;
    }
    return Reply::json({{"charged_micro_cny", charged}, {"items", json::array()}});
  });

  // The provider catalog and reply feedback.
  const auto provider_catalog = [](S& state, const Q&) {
    AccountServiceReply reply;
    reply.body = state.provider_catalog;
    return reply;
  };
  add("GET", "models/catalog", provider_catalog);
  add("GET", "model/catalog", provider_catalog);
  add("POST", "feedback/replies", [](S& state, const Q& request) {
    // Kept for the test to read and open to clients that are not signed in. A body that is not
    // JSON is stored as null.
    state.feedback.push_back(request.json());
    return Reply::json({{"ok", true}});
  });

  // Web search: the next scripted reply, or a succeeded one whose items are
  // made from the query; either way "request_id" echoes the body's unless
  // the script sets it (null removes it).
  add("POST", "search", [](S& state, const Q& request) {
    if (!state.account_of(request)) return unauthorized();
    const auto body = request.json();
    json reply;
    if (!state.search_replies.empty()) {
      // Scripted replies are used up in order, one per search; when none is left, the made-up
      // results return.
      reply = state.search_replies.front();
      state.search_replies.pop_front();
    } else {
      const std::string query = text_of(body, "query");
      json items = json::array();
      // At most five results, or three when the body names no usable number; 0 is allowed and
      // gives an empty list.
      const std::size_t count = body.contains("max_results") && body["max_results"].is_number_unsigned()
                                    ? std::min<std::size_t>(body["max_results"].get<std::size_t>(), 5)
                                    : 3;
      for (std::size_t index = 0; index < count; ++index) {
        items.push_back({{"url", "https://example.test/" + std::to_string(index + 1)},
                         {"title", query + " " + std::to_string(index + 1)},
                         {"snippet", "关于" + query + "的结果"}});
      }
      reply = {{"state", "succeeded"}, {"cached", false},
               {"result", {{"items", std::move(items)}, {"fetched_at", "2026-01-01T00:00:00Z"}}}};
    }
    if (!reply.contains("request_id")) reply["request_id"] = body.contains("request_id") ? body["request_id"] : json();
    // Null means "leave it out", whether the script said so or the request had no id to echo.
    if (reply["request_id"].is_null()) reply.erase("request_id");
    return Reply::json(reply);
  });
  add("POST", "search/{}/cancel", [](S& state, const Q& request) {
    if (!state.account_of(request)) return unauthorized();
    // Only noted for the test; the id is not compared with earlier searches.
    state.search_cancels.push_back(request.params.at(0));
    return Reply::json({{"ok", true}});
  });
}

FixtureAccountService::FixtureAccountService(Options options) : impl_(std::make_unique<Impl>()) {
  // The options come first because the certificate and the routes below depend on them.
  impl_->options = std::move(options);
  impl_->state.catalog = account_service_detail::default_catalog();
  impl_->state.provider_catalog = R"({"providers":[]})";
  if (impl_->options.certificate != nullptr) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.certificate->certificate().string());
    impl_->tls->use_private_key_file(impl_->options.certificate->key().string(), asio::ssl::context::pem);
  }
  // No lock is needed here, since the server thread does not exist yet.
  impl_->install_routes();
  // The first accept is queued before run() is called; with no work waiting, run() would return at
  // once. The handler keeps a plain pointer, which holds because the destructor joins the thread
  // before the object goes.
  asio::co_spawn(impl_->io,
                 fixture_server::serve_each(impl_->acceptor,
                                            [impl = impl_.get()](tcp::socket socket) {
                                              return impl->serve_connection(std::move(socket));
                                            }),
                 asio::detached);
  // Started last, so the thread finds the options, the certificate and the routes complete.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FixtureAccountService::~FixtureAccountService() {
  // Stops the loop without waiting for open connections, so an answer that is held or stuck at a
  // gate does not block the end of a test. The join must follow before the members are destroyed,
  // because the thread uses them.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FixtureAccountService::base_url() const { return impl_->base_url(); }

std::uint16_t FixtureAccountService::port() const { return impl_->acceptor.local_endpoint().port(); }

// Works while the server runs. A pattern has no leading slash and marks a free segment with "{}";
// the same method and pattern as an existing route replaces it.
void FixtureAccountService::add_route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->state_mutex);
  impl_->add(std::move(method), pattern, std::move(handler));
}

// Each call adds one answer for one request, and several calls are served in order. The path must
// be the plain path without leading slash or query, and is compared literally, so "{}" has no
// meaning here.
void FixtureAccountService::queue(std::string method, std::string path, AccountOverride override) {
  std::lock_guard lock(impl_->mutex);
  impl_->overrides[{std::move(method), std::move(path)}].push_back(std::move(override));
}

// May be called before a stream reaches the gate; the stream then passes without waiting.
void FixtureAccountService::open_gate(int gate) {
  std::lock_guard lock(impl_->mutex);
  impl_->open_gates.insert(gate);
}

// Holds for all later model requests until it is set again, unless the server relays to an
// upstream.
void FixtureAccountService::set_model_stream(std::vector<UpstreamStep> steps) {
  std::lock_guard lock(impl_->state_mutex);
  impl_->model_stream = std::move(steps);
}

// Hold this while using state(), because the server thread changes the same data.
std::mutex& FixtureAccountService::state_mutex() { return impl_->state_mutex; }

AccountServiceState& FixtureAccountService::state() { return impl_->state; }

std::vector<AccountServiceRequest> FixtureAccountService::requests() const { return impl_->log.records(); }

bool FixtureAccountService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->log.wait_for(count, limit);
}

std::size_t FixtureAccountService::closed_by_peer() const { return impl_->log.closed_by_peer(); }

// Gives "" for an unknown challenge, so a test can tell a missing challenge from a code.
std::string FixtureAccountService::code_of(const std::string& challenge_id) {
  return with_state([&](AccountServiceState& state) {
    const auto found = state.challenges.find(challenge_id);
    return found == state.challenges.end() ? std::string() : found->second.code;
  });
}

// The way to reach states that the scan address does not set, such as "needs_phone". The scan must
// exist, since at() throws for an unknown id.
void FixtureAccountService::set_scan_state(const std::string& scan_id, const std::string& scan_state) {
  with_state([&](AccountServiceState& state) { state.scans.at(scan_id).state = scan_state; });
}

std::string FixtureAccountService::scan_address(const std::string& scan_id) const {
  return impl_->base_url() + "fixture/scans/" + scan_id + "/scanned";
}

// The clock is called by the server while the state is locked, so it must not lock the state
// itself.
void FixtureAccountService::set_clock(std::function<std::int64_t()> clock) {
  with_state([&](AccountServiceState& state) { state.clock = std::move(clock); });
}

// Only sets the flag that the client sees when it polls; the order stays as it was and can get a
// new checkout. An unknown id throws.
void FixtureAccountService::expire_checkout(const std::string& session_id) {
  with_state([&](AccountServiceState& state) { state.checkouts.at(session_id)["expired"] = true; });
}

// Skips the challenge and returns a token that works at once, creating the account when the phone
// is new.
std::string FixtureAccountService::sign_in(const std::string& phone) {
  return with_state([&](AccountServiceState& state) { return state.issue_token(state.account_for_phone(phone)); });
}

}  // namespace kestrova::test_support
