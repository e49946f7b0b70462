#include "kestrova/runtime/tools/questions_plane.hpp"

#include <optional>
#include <utility>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/tool_protocol/wire.hpp"

namespace kestrova::runtime::questions_plane {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// `value` with every string in it redacted. The redactor works on the texts
// themselves, not on their JSON form, where a secret may stand escaped and a
// replacement could break the text.
json redact_strings(ToolRuntime& runtime, const json& value) {
  if (value.is_string()) return runtime.redact_secrets(value.get_ref<const std::string&>());
  if (!value.is_structured()) return value;
  json copy = value;
  for (auto& element : copy) element = redact_strings(runtime, element);
  return copy;
}

json notice(std::string text, bool is_error) {
  json result = json::object();
  result["content"] = json::array({json{{"text", std::move(text)}, {"type", "text"}}});
  result["isError"] = is_error;
  return result;
}

}  // namespace

json displayed_notice(ToolRuntime& runtime, std::string_view run_id, std::string_view call_key,
                      const json& questions) {
  const json redacted = redact_strings(runtime, questions);
  std::optional<std::string> failure;
  runtime.with_store([&](ToolStore& store) {
    const auto turn = store.run_engine_turn(run_id);
    if (!turn) {
      failure = turn.error().display();
      return;
    }
    // The tool host numbers its calls anew after a reconnect, so the key is
    // unique only within one engine turn.
    const auto recorded = store.record_request(run_id, *turn, *turn + "/" + std::string(call_key), redacted);
    if (!recorded) failure = recorded.error().display();
  });
  if (failure) return notice(std::string(kNotDisplayed) + *failure, true);
  runtime.publish_revision();
  return notice(std::string(kDisplayed), false);
}

asio::awaitable<std::expected<json, std::string>> questions(std::shared_ptr<ToolRuntime> runtime, std::string run_id,
                                                            std::string capability, json request) {
  auto parsed = base::json::from_value<tool_protocol::QuestionRequest>(request);
  if (!parsed) co_return std::unexpected(std::string(kRequestInvalid));
  if (!tool_protocol::constant_time_eq(parsed->capability, capability)) {
    co_return std::unexpected(std::string(kCapabilityInvalid));
  }
  // Made in a statement of its own: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto notice = runtime->workers().run_blocking(
      [runtime, run_id = std::move(run_id), call_key = std::move(parsed->call_key),
       value = std::move(parsed->questions)] { return displayed_notice(*runtime, run_id, call_key, value); });
  co_return co_await std::move(notice);
}

}  // namespace kestrova::runtime::questions_plane
