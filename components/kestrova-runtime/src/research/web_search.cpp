/*
 * Runs one web search for a tool call, from the mode setting to the tool's answer. search_for_call
 * begins the call in the store first, so a call that already has a result is answered without
 * asking the service. Otherwise the request goes through the worker pool while a second coroutine
 * polls the run, and whichever ends first decides: a reply is checked, stored and turned into the
 * answer, while an ended watch leads to a cancel request. Abort flags shared with the blocking
 * request tell it when the waiting scope is gone. Expected failures come back as text in
 * std::expected.
 */
#include "kestrova/runtime/research/web_search.hpp"

#include <atomic>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::web_search {

namespace {

namespace asio = boost::asio;
using Outcome = std::expected<nlohmann::json, std::string>;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Sets the flag when the road leaves its scope, also when the road is
// dropped: the request it guards then ends at once.
struct AbortOnExit {
  // Shared rather than a plain member, because the blocking request may still read the flag after
  // the scope that owned this object is gone.
  Flag flag = std::make_shared<std::atomic<bool>>(false);
  ~AbortOnExit() { flag->store(true); }
};

// Not a coroutine itself: the work owns everything it reads.
base::Awaitable<Outcome> post(base::WorkerPool& workers, std::shared_ptr<AccountClient> client, std::string path,
                              nlohmann::json body, Flag abort) {
  // Client, path, body and flag are moved into the lambda, since it may still be running when the
  // awaiting coroutine has been dropped; a reference into that frame would dangle.
  return workers.run_blocking(
      [client = std::move(client), path = std::move(path), body = std::move(body), abort = std::move(abort)] {
        return client->search_request_blocking(path, body, *abort);
      });
}

// How the watch of the run ended: the run stopped (no text) or could not be
// loaded (the store's text).
struct WatchEnd {
  std::optional<std::string> load_error;
};

// Polls the store: the status is read before the first wait, so a run that has already stopped
// ends the watch at once, and a later stop is noticed after about one interval at most. The
// runtime and the id are taken by value because the coroutine needs them across its waits.
base::Awaitable<WatchEnd> watch_run(std::shared_ptr<ProfileRuntime> runtime, std::string run_id,
                                    std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto run = runtime->with_store([&](core::Store& store) { return core::load_run(store, run_id); });
    if (!run) co_return WatchEnd{run.error().display()};
    // Ends the watch for a status other than running, not just for a cancelled run; a queued run
    // counts as stopped here too.
    if (run->status != core::RunStatus::running) co_return WatchEnd{};
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Asks the service to stop the search, for at most `limit`; the answer is
// not looked at.
base::Awaitable<void> cancel_search(base::WorkerPool& workers, std::shared_ptr<AccountClient> client,
                                    const std::string& request_id, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // When the timer wins, leaving this function sets the flag, so the cancel request does not stay
  // on a worker past the limit.
  AbortOnExit guard;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  // The operator ends with the first side that finishes without an exception. An Outcome holding
  // an error is still a finished value, so a refused cancel also ends the wait early.
  co_await (post(workers, std::move(client), "search/" + request_id + "/cancel", nlohmann::json::object(),
                 guard.flag) ||
            timer.async_wait(asio::use_awaitable));
}

// The object test comes first, so an array, a null or a plain value gives false instead of an
// exception from at(). Callers rely on this before they use get_ref on the same key.
bool is_text(const nlohmann::json& value, std::string_view key) {
  return value.is_object() && value.contains(key) && value.at(key).is_string();
}

// Maps the state of an answer that did not succeed to the text shown for it. A missing, non-text
// or unlisted state falls through to the general text at the end.
std::string_view state_text(const nlohmann::json& answer) {
  static constexpr std::pair<std::string_view, std::string_view> kStates[] = {
      {"pending", "搜索尚未确认完成，请勿重复发起相同搜索。"},
      {"uncertain", "搜索尚未确认完成，请勿重复发起相同搜索。"},
      {"expired", "这次搜索结果已过期清理。"},
      {"cancelled", "搜索已停止。"},
      {"daily_limit", "今日搜索额度已用完。"},
  };
  if (is_text(answer, "state")) {
    const auto& state = answer.at("state").get_ref<const std::string&>();
    for (const auto& [name, text] : kStates) {
      if (state == name) return text;
    }
  }
  return "搜索服务暂不可用或剩余额度不足。";
}

}  // namespace

std::expected<core::SearchMode, std::string> settings(ProfileRuntime& runtime) {
  auto mode = runtime.with_store([](core::Store& store) { return core::web_search::search_mode(store); });
  if (!mode) return std::unexpected(mode.error().display());
  return *mode;
}

// The revision is published only after the write has succeeded; a failed write changes nothing
// that others would have to reload.
std::expected<core::SearchMode, std::string> set_mode(ProfileRuntime& runtime, core::SearchMode mode) {
  auto stored = runtime.with_store([&](core::Store& store) { return core::web_search::set_search_mode(store, mode); });
  if (!stored) return std::unexpected(stored.error().display());
  runtime.publish_revision();
  return mode;
}

// Returns the text of the fault, or nothing when the reply may be stored. Nothing does not mean
// that the search succeeded: a reply in state "pending" with the right request_id and a boolean
// cached passes as well, and answer_result later marks it as an error.
std::optional<std::string> parse_search_response(std::string_view request_id, const nlohmann::json& reply) {
  if (!is_text(reply, "request_id") || reply.at("request_id").get_ref<const std::string&>() != request_id ||
      !reply.contains("cached") || !reply.at("cached").is_boolean()) {
    return std::string(kMismatch);
  }
  // Only a succeeded reply must carry sources; the checks below would wrongly refuse the other
  // states, which need no result.
  if (!is_text(reply, "state") || reply.at("state").get_ref<const std::string&>() != "succeeded") return std::nullopt;
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return std::string(kSourceInvalid);
  const auto items = result->find("items");
  if (items == result->end() || !items->is_array()) return std::string(kSourceInvalid);
  // Exactly kMaxItems items still pass; one more refuses the whole reply instead of cutting the
  // list.
  if (items->size() > kMaxItems || !is_text(*result, "fetched_at")) return std::string(kResultInvalid);
  for (const auto& item : *items) {
    if (!is_text(item, "url")) return std::string(kSourceWithoutLink);
    const auto url = base::parse_url(item.at("url").get_ref<const std::string&>());
    if (!url) return std::string(kSourceLinkInvalid);
    if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() ||
        !url->username.empty() || !url->password.empty() || !is_text(item, "title") || !is_text(item, "snippet")) {
      return std::string(kSourceInvalid);
    }
  }
  return std::nullopt;
}

// The text part holds the whole answer as JSON on success and a readable sentence otherwise, while
// structuredContent carries the unchanged answer in both cases.
nlohmann::json answer_result(const nlohmann::json& answer) {
  const bool succeeded = is_text(answer, "state") && answer.at("state").get_ref<const std::string&>() == "succeeded";
  const std::string text = succeeded ? answer.dump() : std::string(state_text(answer));
  return {{"content", nlohmann::json::array({{{"text", text}, {"type", "text"}}})},
          {"isError", !succeeded},
          {"structuredContent", answer}};
}

base::Awaitable<Outcome> search_for_call(std::shared_ptr<ProfileRuntime> runtime, base::WorkerPool& workers,
                                         std::string run_id, std::string call_key, tool_protocol::WebSearchInput input,
                                         SearchTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  // Input and mode are checked before the store is touched, so a refused or disabled search leaves
  // no begun call behind.
  if (auto refusal = input.validate()) co_return std::unexpected(std::string(*refusal));
  auto mode = settings(*runtime);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  if (*mode == core::SearchMode::disabled) co_return std::unexpected(std::string(kDisabled));
  nlohmann::json arguments = tool_protocol::to_json(input);
  if (!arguments.is_object()) co_return std::unexpected(std::string(kArgumentsInvalid));
  // Either side can ask for a fresh search: an input with fresh false still becomes true when the
  // mode is fresh, but the mode cannot turn off an input that asks for it. Set before the call is
  // begun, so the store and the service see the same arguments.
  arguments["fresh"] = input.fresh || *mode == core::SearchMode::fresh;

  auto begun = runtime->with_store(
      [&](core::Store& store) { return core::web_search::begin_web_search(store, run_id, call_key, arguments); });
  if (!begun) co_return std::unexpected(begun.error().display());
  // A repeat of a finished call ends here, before the client is even needed.
  if (begun->result) co_return answer_result(*begun->result);

  auto client = runtime->web_search_client();
  if (!client) co_return std::unexpected(std::string(kNoSearchService));
  // The stored arguments (with their fresh flag) and the call's request id, as a free value: its
  // members in ascending order of their names.
  nlohmann::json body = arguments;
  body["request_id"] = begun->request_id;

  // Declared outside the block so that the reply outlives the search guard, whose flag is set when
  // the block is left.
  std::variant<Outcome, WatchEnd> ended;
  {
    AbortOnExit search;
    ended = co_await (post(workers, client, "search", std::move(body), search.flag) ||
                      watch_run(runtime, run_id, timing.watch));
    if (const auto* watch = std::get_if<WatchEnd>(&ended)) {
      // The search may still run and be charged at the service: it is asked
      // to stop whether the run stopped or could no longer be looked at. The
      // search in flight is dropped once the cancel has ended.
      co_await cancel_search(workers, client, begun->request_id, timing.cancel);
      co_return std::unexpected(watch->load_error ? *watch->load_error : std::string(kStopped));
    }
  }
  // The watch's alternative has returned above, so the variant surely holds the Outcome here.
  auto& reply = std::get<Outcome>(ended);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Checked before the write, so a mismatched or malformed reply never becomes the stored result
  // of the call.
  if (auto fault = parse_search_response(begun->request_id, *reply)) co_return std::unexpected(std::move(*fault));

  // A call of the same key that overlapped this one may have stored its
  // answer first: that stored answer is the call's answer.
  auto stored = runtime->with_store([&](core::Store& store) -> core::StoreResult<std::optional<nlohmann::json>> {
    auto written = core::web_search::store_result(store, run_id, begun->request_id, *reply);
    if (written) return std::optional<nlohmann::json>();
    auto record = core::web_search::load_result_by_call(store.connection(), run_id, call_key);
    // The stored record replaces the failed write only when it has a result for the same request
    // id. In the other cases the first write error is reported, since it tells why this reply was
    // not kept.
    if (!record || !record->result || record->request_id != begun->request_id) {
      return std::unexpected(std::move(written.error()));
    }
    auto parsed = nlohmann::json::parse(*record->result, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(std::move(written.error()));
    return std::optional<nlohmann::json>(std::move(parsed));
  });
  if (!stored) co_return std::unexpected(stored.error().display());
  // This call wrote nothing itself, so it publishes no revision.
  if (*stored) co_return answer_result(**stored);
  runtime->publish_revision();
  co_return answer_result(*reply);
}

}  // namespace kestrova::runtime::web_search
