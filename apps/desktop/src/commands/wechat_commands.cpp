/*
 * Carries out WeChat sign-in, WeChat binding and phone binding against the account service, and
 * answers each reply or error as JSON. Sign-in and binding each keep one pending scan in a slot of
 * the shared client: a start fills the slot, polls and cancels address it by id, and a completed
 * sign-in or binding empties it. The scan flows hold the sessions' lock across their awaits, so
 * one cannot change a slot while another is waiting for a reply. Helpers pass an AccountResult
 * upwards, and the outer functions turn its error into the front end's error value.
 */
#include "commands/wechat_commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <stdexcept>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/account/account_session.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "shell/account_state.hpp"
#include "shell/desktop_runtime.hpp"

namespace kestrova::desktop::commands::wechat_commands {

namespace asio = boost::asio;
namespace account = runtime::account;
using account::AccountClient;
using account::AccountError;
using account::AccountResult;
using account::Method;

namespace {

// The two pending-scan slots of the locked client.
enum class WechatSlot { sign_in, binding };

// Returns a reference into the client, so what it shows changes as soon as the slot is set. Copy
// anything that is needed after that.
const std::optional<account::CreatedScan>& wechat_slot(const AccountClient& client, WechatSlot slot) {
  return slot == WechatSlot::sign_in ? client.sign_in_scan() : client.binding_scan();
}
// Passing `nullopt` empties the slot; a scan replaces whatever the slot held.
void wechat_set_slot(AccountClient& client, WechatSlot slot, std::optional<account::CreatedScan> scan) {
  if (slot == WechatSlot::sign_in) {
    client.set_sign_in_scan(std::move(scan));
  } else {
    client.set_binding_scan(std::move(scan));
  }
}
// The proof comes as a shared pointer, so a caller that keeps the result can lend the raw pointer
// to a request and still have it alive while the request is awaited.
AccountResult<std::shared_ptr<const base::SecretText>> wechat_proof(const AccountClient& client, WechatSlot slot,
                                                                    std::string_view id) {
  return slot == WechatSlot::sign_in ? client.sign_in_scan_proof(id) : client.binding_scan_proof(id);
}

// Holding `sessions` keeps the lock and the client alive for the whole coroutine. `pool` is only
// borrowed from the DesktopRuntime and is not kept alive by this struct.
struct WechatContext {
  std::shared_ptr<shell::WechatSessions> sessions;
  base::WorkerPool* pool;
};

// A missing state is a set-up error of the program, not an account error, so it throws instead of
// giving the front end an answer.
WechatContext wechat_context(window::AppHandle& app) {
  auto sessions = app.state<shell::WechatSessions>();
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!sessions || !desktop) throw std::logic_error("WechatSessions or DesktopRuntime is not registered");
  return {std::move(sessions), &desktop->workers()};
}

// The single way from an AccountError to a failed answer, so that the flows here all report errors
// in the same shape.
AccountAnswer wechat_refused(const AccountError& error) { return std::unexpected(account_error_value(error)); }

// One request of `client`'s service with `bearer` (or none).
asio::awaitable<AccountResult<std::string>> wechat_send(base::WorkerPool& pool, const AccountClient& client,
                                                        const base::SecretText* bearer, Method method,
                                                        std::string path,
                                                        std::optional<nlohmann::json> body = std::nullopt) {
  // The service address is read anew for each request, and a configuration that cannot be read
  // ends the call before anything is sent.
  auto endpoint = client.service();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  std::optional<base::SecretText> token;
  // The request takes its token by value, so it gets an explicit copy and the caller's secret
  // stays usable. Without a bearer the token stays empty.
  if (bearer) token = bearer->copy();
  co_return co_await account::request_anonymous(pool, std::move(*endpoint), std::move(token), method,
                                                std::move(path), std::move(body));
}

// A poll of the pending scan `id` (configuration, proof check, GET).
asio::awaitable<AccountResult<account::WechatScan>> wechat_poll_scan(base::WorkerPool& pool,
                                                                     const AccountClient& client, WechatSlot slot,
                                                                     const std::string& id) {
  // `wechat_send` reads the service again. Testing it here first makes a configuration error win
  // over a proof error when both would occur.
  if (auto endpoint = client.service(); !endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto proof = wechat_proof(client, slot, id);
  if (!proof) co_return std::unexpected(std::move(proof.error()));
  // The proof of the scan is the bearer of the request, so no account token is needed to poll.
  auto text = co_await wechat_send(pool, client, proof->get(), Method::get, "auth/wechat/" + id);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return account::read_reply<account::WechatScan>(*text, account::read_wechat_scan);
}

// The cancel of the pending scan `id`: nothing when it is not the pending
// one; once the request was sent the slot is emptied whatever it answered.
asio::awaitable<AccountResult<>> wechat_cancel_scan(base::WorkerPool& pool, AccountClient& client, WechatSlot slot,
                                                    const std::string& id) {
  // This reference points into the slot that is emptied further down, so it is used for the check
  // on the next line and not after it.
  const auto& pending = wechat_slot(client, slot);
  // An empty slot or another id counts as success without a request. With "b" pending, a cancel of
  // "a" sends nothing and leaves "b" in place.
  if (!pending || pending->scan.id != id) co_return AccountResult<>();
  if (auto endpoint = client.service(); !endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto proof = wechat_proof(client, slot, id);
  if (!proof) co_return std::unexpected(std::move(proof.error()));
  auto sent = co_await wechat_send(pool, client, proof->get(), Method::delete_, "auth/wechat/" + id);
  // Emptying the slot comes before the test of the answer, so a failed request cannot leave a scan
  // that blocks the next start. The earlier returns, for configuration or proof, leave the slot as
  // it was.
  wechat_set_slot(client, slot, std::nullopt);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return AccountResult<>();
}

// A scan created with the client identity and `bearer` (or none).
asio::awaitable<AccountResult<account::CreatedScan>> wechat_create(base::WorkerPool& pool, const AccountClient& client,
                                                                   std::string path,
                                                                   std::optional<base::SecretText> bearer) {
  // The client identity is awaited before the service address is read, so its error is the one
  // reported when both fail.
  auto identity = co_await account::client_identity(pool, client);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  auto endpoint = client.service();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  nlohmann::json body = nlohmann::json::object();
  body["client_id"] = *identity;
  // The body holds its own copy by now, so the local one can be wiped before the coroutine
  // suspends on the request.
  base::wipe(*identity);
  // `bearer` is already an owned optional and is moved straight into the request, with no need for
  // the copy that `wechat_send` makes.
  auto text = co_await account::request_anonymous(pool, std::move(*endpoint), std::move(bearer), Method::post,
                                                  std::move(path), std::move(body));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return account::read_reply<account::CreatedScan>(*text, account::read_created_scan);
}

// Callers hand over just the scan part of a CreatedScan; the rest of it stays in the client's slot
// and does not go into the answer.
AccountAnswer wechat_scan_value(const account::WechatScan& scan) {
  return base::json::written(account::write_wechat_scan(scan));
}

// The poll and the cancel of the front end, under the sessions' lock.
asio::awaitable<AccountAnswer> wechat_poll_locked(window::AppHandle& app, WechatSlot slot, std::string id) {
  auto [sessions, pool] = wechat_context(app);
  // The guard lives in the coroutine's frame until the answer is returned, so the slot cannot
  // change between the proof check and the reply.
  auto guard = co_await sessions->lock.lock();
  auto polled = co_await wechat_poll_scan(*pool, sessions->client, slot, id);
  if (!polled) co_return wechat_refused(polled.error());
  co_return wechat_scan_value(*polled);
}

// A cancel of a scan that is no longer pending also ends in null, so the front end may repeat it
// without getting an error.
asio::awaitable<AccountAnswer> wechat_cancel_locked(window::AppHandle& app, WechatSlot slot, std::string id) {
  auto [sessions, pool] = wechat_context(app);
  auto guard = co_await sessions->lock.lock();
  auto cancelled = co_await wechat_cancel_scan(*pool, sessions->client, slot, id);
  if (!cancelled) co_return wechat_refused(cancelled.error());
  co_return nlohmann::json(nullptr);
}

}  // namespace

// ---- WeChat sign-in ----------------------------------------------------------

asio::awaitable<AccountAnswer> wechat_start(window::AppHandle& app, bool fresh) {
  auto [sessions, pool] = wechat_context(app);
  auto guard = co_await sessions->lock.lock();
  AccountClient& client = sessions->client;
  // 2-4.
  if (client.sign_in_scan()) {
    // The id is copied because the cancel below empties the slot, and a reference into it would
    // dangle while the cancel still uses it.
    const std::string id = client.sign_in_scan()->scan.id;
    if (!fresh) {
      auto polled = co_await wechat_poll_scan(*pool, client, WechatSlot::sign_in, id);
      // These three states keep the pending scan. Any other state, like the error `invalid_scan`,
      // falls through to the cancel and a new scan.
      if (polled && (polled->state == "ready" || polled->state == "waiting" || polled->state == "needs_phone")) {
        account::CreatedScan kept = *client.sign_in_scan();
        // The image of the stored scan is put back over whatever the poll brought, so the front
        // end goes on showing the same one. The new state is then stored with the other data of
        // the created scan unchanged.
        polled->image = kept.scan.image;
        kept.scan = *polled;
        client.set_sign_in_scan(kept);
        co_return wechat_scan_value(kept.scan);
      }
      // Any other failure of the poll ends the start here with the slot untouched, so a later
      // start can poll the same scan again.
      if (!polled && polled.error().code != "invalid_scan") co_return wechat_refused(polled.error());
    }
    auto cancelled = co_await wechat_cancel_scan(*pool, client, WechatSlot::sign_in, id);
    // `invalid_scan` means there is nothing left to cancel, so the start goes on. Another error
    // stops it, but if the request was sent the slot is already empty and the next start goes
    // directly to creating a scan.
    if (!cancelled && cancelled.error().code != "invalid_scan") co_return wechat_refused(cancelled.error());
  }
  // 5-9.
  auto created = co_await wechat_create(*pool, client, std::string("auth/wechat"), std::nullopt);
  if (!created) co_return wechat_refused(created.error());
  // The slot is filled only once a readable reply is there. The later poll, code and completion
  // requests take their proof from it.
  client.set_sign_in_scan(*created);
  co_return wechat_scan_value(created->scan);
}

asio::awaitable<AccountAnswer> wechat_poll(window::AppHandle& app, std::string id) {
  co_return co_await wechat_poll_locked(app, WechatSlot::sign_in, std::move(id));
}

asio::awaitable<AccountAnswer> wechat_cancel(window::AppHandle& app, std::string id) {
  co_return co_await wechat_cancel_locked(app, WechatSlot::sign_in, std::move(id));
}

// The client is const here: sending a code does not change the slot, and the scan stays pending
// for the completion that follows.
asio::awaitable<AccountAnswer> wechat_send_code(window::AppHandle& app, std::string id, std::string phone) {
  auto [sessions, pool] = wechat_context(app);
  auto guard = co_await sessions->lock.lock();
  const AccountClient& client = sessions->client;
  if (auto endpoint = client.service(); !endpoint) co_return wechat_refused(endpoint.error());
  auto proof = client.sign_in_scan_proof(id);
  if (!proof) co_return wechat_refused(proof.error());
  nlohmann::json body = nlohmann::json::object();
  body["phone"] = std::move(phone);
  // `id` has to be the pending sign-in scan, since its proof was looked up above and serves as the
  // bearer.
  auto text = co_await wechat_send(*pool, client, proof->get(), Method::post, "auth/wechat/" + id + "/sms",
                                   std::move(body));
  if (!text) co_return wechat_refused(text.error());
  auto challenge = account::read_reply<account::SmsChallenge>(*text, account::read_sms_challenge);
  if (!challenge) co_return wechat_refused(challenge.error());
  co_return base::json::written(account::write_sms_challenge(*challenge));
}

// Turns a pending scan into a signed-in account: check for a guest, send the action, drop the
// scans, store the login, then switch to the account. Each step relies on the one before it, so
// the order must stay.
asio::awaitable<AccountAnswer> wechat_complete(window::AppHandle& app, std::string id, std::string action,
                                               std::optional<std::string> challenge_id,
                                               std::optional<std::string> code) {
  auto [sessions, pool] = wechat_context(app);
  auto guard = co_await sessions->lock.lock();
  AccountClient& client = sessions->client;
  // 2.
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles) throw std::logic_error("RuntimeProfiles is not registered");
  // This is tested before the request, so a user who is already signed in does not use up the
  // scan.
  if (auto guest = account::require_signed_out(*profiles); !guest) co_return wechat_refused(guest.error());
  // 3.
  nlohmann::json verification = nullptr;
  // The challenge id decides whether a verification is sent. Id "c1" without a code gives an
  // object whose `code` is null; a code without an id is ignored and `verification` stays null.
  if (challenge_id) {
    verification = nlohmann::json::object();
    verification["challenge_id"] = *challenge_id;
    verification["code"] = code ? nlohmann::json(*code) : nlohmann::json(nullptr);
  }
  nlohmann::json body = nlohmann::json::object();
  body["action"] = std::move(action);
  body["verification"] = std::move(verification);
  // 4-6.
  if (auto endpoint = client.service(); !endpoint) co_return wechat_refused(endpoint.error());
  auto proof = client.sign_in_scan_proof(id);
  if (!proof) co_return wechat_refused(proof.error());
  auto text = co_await wechat_send(*pool, client, proof->get(), Method::post, "auth/wechat/" + id + "/complete",
                                   std::move(body));
  // Without a reply the slots are kept, so the same scan can be tried again.
  if (!text) co_return wechat_refused(text.error());
  auto login = account::read_reply<account::LoginResult>(*text, account::read_login_result);
  // 7.
  client.set_sign_in_scan(std::nullopt);
  // Both slots are cleared before the login is tested, so once a reply has come the scan is gone
  // even if the reply cannot be read.
  client.set_binding_scan(std::nullopt);
  if (!login) co_return wechat_refused(login.error());
  // 8.
  auto session = co_await account::persist_login(*pool, client, std::move(*login));
  // The session has to be stored first, because the switch below takes the account id from it.
  if (!session) co_return wechat_refused(session.error());
  // 9.
  auto switched = co_await shell::account_state::switch_to(app, client, session->account.id);
  if (!switched) co_return wechat_refused(switched.error());
  // 10.
  co_return base::json::written(account::write_account_session(*session));
}

// ---- WeChat identity binding -------------------------------------------------------

asio::awaitable<AccountAnswer> identity_wechat_start(window::AppHandle& app) {
  auto [sessions, pool] = wechat_context(app);
  auto guard = co_await sessions->lock.lock();
  AccountClient& client = sessions->client;
  // 2. A pending binding scan is never reused.
  if (client.binding_scan()) {
    // Copied for the same reason as in the sign-in: the cancel empties the slot that holds the id.
    const std::string id = client.binding_scan()->scan.id;
    auto cancelled = co_await wechat_cancel_scan(*pool, client, WechatSlot::binding, id);
    if (!cancelled && cancelled.error().code != "invalid_scan") co_return wechat_refused(cancelled.error());
  }
  // 3-4. The identity first, then the stored sign-in.
  auto identity = co_await account::client_identity(*pool, client);
  if (!identity) co_return wechat_refused(identity.error());
  // The value itself is not needed here, as `wechat_create` fetches it again. The call only makes
  // an identity error come before an error of the stored sign-in.
  base::wipe(*identity);
  auto token = co_await account::credentials(*pool, client);
  if (!token) co_return wechat_refused(token.error());
  // 5-8.
  auto created = co_await wechat_create(*pool, client, std::string("auth/wechat/binding"), std::move(*token));
  if (!created) co_return wechat_refused(created.error());
  client.set_binding_scan(*created);
  co_return wechat_scan_value(created->scan);
}

asio::awaitable<AccountAnswer> identity_wechat_poll(window::AppHandle& app, std::string id) {
  co_return co_await wechat_poll_locked(app, WechatSlot::binding, std::move(id));
}

asio::awaitable<AccountAnswer> identity_wechat_bind(window::AppHandle& app, std::string id) {
  auto [sessions, pool] = wechat_context(app);
  auto guard = co_await sessions->lock.lock();
  AccountClient& client = sessions->client;
  // 2. Before the configuration is read.
  auto proof = client.binding_scan_proof(id);
  // An id without a valid proof is refused before any request is made.
  if (!proof) co_return wechat_refused(proof.error());
  // 3-4.
  nlohmann::json body = nlohmann::json::object();
  // Here the proof travels in the body, not as the bearer as in the poll; the request itself goes
  // out through `request_session` with the client.
  body["proof"] = std::string((*proof)->view());
  auto session = co_await account::request_session(*pool, client, Method::post, "auth/wechat/" + id + "/bind",
                                                   std::move(body));
  // On failure the function returns before the slot is emptied, so the scan stays pending and the
  // bind can be repeated with the same id.
  if (!session) co_return wechat_refused(session.error());
  // 5.
  client.set_binding_scan(std::nullopt);
  co_return base::json::written(account::write_account_session(*session));
}

asio::awaitable<AccountAnswer> identity_wechat_cancel(window::AppHandle& app, std::string id) {
  co_return co_await wechat_cancel_locked(app, WechatSlot::binding, std::move(id));
}

// ---- phone binding ------------------------------------------------------------------

asio::awaitable<AccountAnswer> phone_bind_code(window::AppHandle& app, AccountClient client, std::string phone) {
  // The request runs on the client the caller passed by value, so the sessions' lock is not taken
  // and a running scan request does not hold it up.
  auto [sessions, pool] = wechat_context(app);
  nlohmann::json body = nlohmann::json::object();
  body["phone"] = std::move(phone);
  auto text = co_await account::request_text(*pool, std::move(client), Method::post, std::string("auth/phone/sms"),
                                             std::move(body));
  if (!text) co_return wechat_refused(text.error());
  auto challenge = account::read_reply<account::SmsChallenge>(*text, account::read_sms_challenge);
  if (!challenge) co_return wechat_refused(challenge.error());
  co_return base::json::written(account::write_sms_challenge(*challenge));
}

asio::awaitable<AccountAnswer> phone_bind(window::AppHandle& app, std::string challenge_id, std::string code) {
  auto [sessions, pool] = wechat_context(app);
  nlohmann::json body = nlohmann::json::object();
  body["challenge_id"] = std::move(challenge_id);
  body["code"] = std::move(code);
  // A placeholder error, needed because the result is declared outside the locked block; the
  // assignment inside always replaces it before it is read.
  AccountResult<account::AccountSession> session = std::unexpected(AccountError::local(""));
  {
    // The lock covers just the request on the shared client and is released before the answer is
    // written.
    auto guard = co_await sessions->lock.lock();
    session = co_await account::request_session(*pool, sessions->client, Method::post, std::string("auth/phone"),
                                                std::move(body));
  }
  if (!session) co_return wechat_refused(session.error());
  co_return base::json::written(account::write_account_session(*session));
}

}  // namespace kestrova::desktop::commands::wechat_commands
