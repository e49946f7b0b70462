/*
 * Deletes an engine thread and sorts the engine's refusals into outcomes: a thread that has no
 * rollout counts as deleted, one held by forked history as still referenced, and other errors
 * reach the caller unchanged.
 */
#include "kestrova/codex/archive.hpp"

#include <boost/asio/awaitable.hpp>

#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/requests.hpp"

namespace kestrova::codex::archive {

namespace {

bool invalid_request(const AgentError& error) {
  if (error.kind() != AgentError::Kind::Rpc) return false;
  const nlohmann::json& code = error.code();
  // The code is JSON, so its type is tested before get, which throws on a string or null; -32600
  // is JSON-RPC's "Invalid Request".
  return code.is_number_integer() && code.get<std::int64_t>() == -32600;
}

}  // namespace

bool is_no_rollout(const AgentError& error, std::string_view engine_thread_id) {
  // The whole text must match, id included, so a refusal about another thread is not taken for
  // success.
  return invalid_request(error) && error.text() == std::string(kNoRolloutPrefix) + std::string(engine_thread_id);
}

std::optional<ThreadDeletion> deletion_from_error(const AgentError& error, std::string_view engine_thread_id) {
  if (!invalid_request(error)) return std::nullopt;
  const std::string& message = error.text();
  if (is_no_rollout(error, engine_thread_id)) return ThreadDeletion::deleted;
  if (message == std::string(kForkedHistoryPrefix) + std::string(engine_thread_id) + std::string(kForkedHistorySuffix)) {
    return ThreadDeletion::still_referenced;
  }
  return std::nullopt;
}

boost::asio::awaitable<EngineResult<ThreadDeletion>> delete_thread(CodexEngine& engine, std::string engine_thread_id) {
  nlohmann::json params = nlohmann::json::object();
  // Copied, not moved: the id is needed again to match a refusal's text.
  params["threadId"] = engine_thread_id;
  auto answer = co_await requests::call(engine.request_path(), "thread/delete", std::move(params));
  if (answer) co_return ThreadDeletion::deleted;
  if (auto outcome = deletion_from_error(answer.error(), engine_thread_id)) co_return *outcome;
  co_return std::unexpected(std::move(answer.error()));
}

}  // namespace kestrova::codex::archive
