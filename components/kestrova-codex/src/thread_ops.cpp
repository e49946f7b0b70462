// The engine thread operations: start, resume, fork, read and revert.

#include "kestrova/codex/command_exec.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/skills.hpp"
#include "operation_support.hpp"

namespace kestrova::codex {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The one tool of a model-configuration test's threads.
json probe_tool() {
  // The schema admits exactly one argument object, {"value": "kestrova-probe"}: the enum has a
  // single entry, the key is required and further keys are refused.
  return {{"type", "function"},
          {"name", "probe_echo"},
          {"description", "Echo a fixed test value without side effects"},
          {"inputSchema",
           {{"type", "object"},
            {"properties", {{"value", {{"type", "string"}, {"enum", {"kestrova-probe"}}}}}},
            {"required", {"value"}},
            {"additionalProperties", false}}}};
}

// The result points into `value`, so it must not outlive it. A value that is no object and an
// object without the key both give null.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Taking a pointer that may be null lets lookups be chained: when the outer member is missing, its
// null passes straight through and the caller tests once. A member of another type counts as
// missing too.
const json* string_member(const json* value, const char* key) {
  const json* found = value != nullptr ? member(*value, key) : nullptr;
  return found != nullptr && found->is_string() ? found : nullptr;
}

}  // namespace

// Builds the thread from the reply to a start, resume or fork. All three strings are required, and
// the first one missing decides the error: {"thread": {"id": 7}} fails with "missing thread ID"
// because the ID is a number. Model and provider are read from the top level of the reply, not
// from "thread".
EngineResult<EngineThread> EngineThread::from_result(const json& result) {
  const json* id = string_member(member(result, "thread"), "id");
  if (id == nullptr) return std::unexpected(AgentError::invalid_response("missing thread ID"));
  const json* model = string_member(&result, "model");
  if (model == nullptr) return std::unexpected(AgentError::invalid_response("missing effective model"));
  const json* provider = string_member(&result, "modelProvider");
  if (provider == nullptr) return std::unexpected(AgentError::invalid_response("missing effective provider"));
  return EngineThread{id->get<std::string>(), model->get<std::string>(), provider->get<std::string>()};
}

// Builds the parameters that start, resume and fork have in common. The defaults come first and
// the later blocks overwrite single keys, so the order matters: a research environment replaces
// "cwd" and "sandbox", probe mode replaces "ephemeral" and adds the tool.
EngineResult<json> CodexEngine::thread_params(const ThreadOptions& options) const {
  auto cwd = request_text(options.cwd);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  json params = {{"approvalPolicy", "never"},
                 {"baseInstructions", options.base_instructions},
                 {"cwd", std::move(*cwd)},
                 {"developerInstructions", ""},
                 {"ephemeral", false},
                 {"sandbox", "read-only"}};
  // Model and provider go in together or not at all; without a configured model the request names
  // neither, and the reply tells which ones are in effect.
  if (settings_.model) {
    params["model"] = *settings_.model;
    params["modelProvider"] = "kestrova";
  }
  if (settings_.research_environment) {
    std::error_code error;
    // Resolving links and ".." first lets a differently spelled path to the same folder pass the
    // comparison below. It also fails for a folder that does not exist.
    const fs::path canonical = fs::canonical(options.cwd, error);
    if (error) return std::unexpected(AgentError::transport(agent::IoError::os(error)));
    if (canonical != settings_.research_environment->execution_directory) {
      return std::unexpected(AgentError::config("会话目录与执行权限目录不一致"));
    }
    auto canonical_text = request_text(canonical);
    if (!canonical_text) return std::unexpected(std::move(canonical_text.error()));
    params["cwd"] = std::move(*canonical_text);
    // Reached only after the directory matched the one of the execution environment; a mismatch
    // has already returned an error, so the wider sandbox is never requested for another folder.
    params["sandbox"] = "danger-full-access";
  }
  if (settings_.probe_mode) {
    params["ephemeral"] = true;
    params["dynamicTools"] = json::array({probe_tool()});
  }
  return params;
}

namespace {

// Sends a start, resume or fork and records the thread it answers with.
asio::awaitable<EngineResult<EngineThread>> bind_thread(CodexEngine& engine, std::string method, json params,
                                                        const ThreadOptions& options) {
  // A failed request or an incomplete reply returns before the table is touched, so this function
  // records only threads the engine has confirmed.
  auto result = co_await requests::call(engine.request_path(), std::move(method), std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto thread = EngineThread::from_result(*result);
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  // The ID comes from the reply, not from the request. It is recorded with the caller's own
  // spelling of the directory, even where the request carried the canonical one.
  engine.thread_tables().record(thread->thread_id, options.cwd, options.runtime_context);
  co_return std::move(*thread);
}

}  // namespace

// The environment check runs before any parameters are built, so a failed check sends no start
// request. `options` is taken by value and lives in the coroutine frame, which keeps the reference
// held by bind_thread valid across its suspension.
asio::awaitable<EngineResult<EngineThread>> CodexEngine::thread_start(ThreadOptions options) {
  if (auto checked = co_await execution::check_environment(*this); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto params = thread_params(options);
  if (!params) co_return std::unexpected(std::move(params.error()));
  co_return co_await bind_thread(*this, "thread/start", std::move(*params), options);
}

asio::awaitable<EngineResult<EngineThread>> CodexEngine::thread_resume(std::string thread_id, ThreadOptions options) {
  if (auto checked = co_await execution::check_environment(*this); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto params = thread_params(options);
  if (!params) co_return std::unexpected(std::move(params.error()));
  // thread_params always sets this key, also to true in probe mode, but a resume request goes out
  // without it.
  params->erase("ephemeral");
  (*params)["threadId"] = std::move(thread_id);
  co_return co_await bind_thread(*this, "thread/resume", std::move(*params), options);
}

// The source thread goes in as "threadId", while the thread recorded and returned is the one named
// in the reply. Unlike a resume, the request keeps "ephemeral".
asio::awaitable<EngineResult<EngineThread>> CodexEngine::thread_fork(std::string thread_id, ThreadOptions options) {
  auto params = thread_params(options);
  if (!params) co_return std::unexpected(std::move(params.error()));
  (*params)["threadId"] = std::move(thread_id);
  co_return co_await bind_thread(*this, "thread/fork", std::move(*params), options);
}

// Not a coroutine itself: it passes on the awaitable of the call, so the caller gets the reply as
// it came, with no check of its shape.
asio::awaitable<EngineResult<json>> CodexEngine::thread_read(std::string thread_id) {
  return requests::call(*request_path_, "thread/read", {{"includeTurns", true}, {"threadId", std::move(thread_id)}});
}

// Only success or failure is passed on; the content of the reply is dropped and the thread tables
// stay as they are.
asio::awaitable<EngineResult<void>> CodexEngine::thread_revert(std::string thread_id, std::string turn_id) {
  json params = {{"beforeTurnId", std::move(turn_id)}, {"threadId", std::move(thread_id)}};
  auto result = co_await requests::call(*request_path_, "thread/revert", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return EngineResult<void>();
}

}  // namespace kestrova::codex
