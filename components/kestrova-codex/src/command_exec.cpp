/*
 * Runs commands through the engine's "command/exec" requests, either as an interactive terminal or
 * as a single bounded command. A terminal is opened under a process id chosen by the caller; later
 * input, resizing and output notifications refer to it by that same id. The bounded form returns
 * the engine's JSON result, and the environment check uses it to try the configured Python and, if
 * set, uv. Paths must convert to request text before anything is sent.
 */
#include "kestrova/codex/command_exec.hpp"

#include "kestrova/base/base64.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/codex/managed_versions.hpp"
#include "operation_support.hpp"

namespace kestrova::codex {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const json kFullAccess = {{"type", "dangerFullAccess"}};

json size_of(std::uint16_t cols, std::uint16_t rows) { return {{"cols", cols}, {"rows", rows}}; }

// Keeps only success or the error; the body of the engine's answer is dropped.
EngineResult<void> answered(const EngineResult<json>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// A missing, non-integer or nonzero exitCode counts as failure, so an answer of an unexpected
// shape is not taken for success.
bool exited_cleanly(const json& result) {
  if (!result.is_object()) return false;
  auto code = result.find("exitCode");
  return code != result.end() && code->is_number_integer() && *code == 0;
}

// Compares the second word of stdout: "uv 1.2.3 extra" splits into "uv", "1.2.3" and "extra", and
// "1.2.3" must equal kUv exactly. Missing or non-text stdout leaves no words, which gives false.
bool reports_uv_version(const json& result) {
  std::string_view out;
  if (auto found = result.find("stdout"); found != result.end() && found->is_string()) {
    out = found->get_ref<const std::string&>();
  }
  auto pieces = base::split_white_space(out);
  return pieces.size() >= 2 && pieces[1] == managed_versions::kUv;
}

}  // namespace

namespace terminal {

asio::awaitable<EngineResult<json>> exec(CodexEngine& engine, std::string process_id, std::vector<std::string> command,
                                         fs::path cwd, std::uint16_t cols, std::uint16_t rows,
                                         std::vector<std::pair<std::string, std::string>> environment) {
  // Checked before the request is built, so a terminal asked for ahead of the handshake fails with
  // not_initialized and nothing is sent.
  if (!co_await engine_initialized(engine.request_path())) co_return std::unexpected(AgentError::not_initialized());
  auto cwd_text = request_text(cwd);
  if (!cwd_text) co_return std::unexpected(std::move(cwd_text.error()));
  json env = {{"TERM", "xterm-256color"}};
  // Entries are assigned in order over the default, so a caller's own TERM replaces
  // xterm-256color, and of two entries with one name the later wins.
  for (auto& [name, value] : environment) env[name] = std::move(value);
  // A terminal lives as long as its user needs it, hence no timeout and no output cap, in contrast
  // to exec_command below.
  json params = {{"command", std::move(command)},
                 {"cwd", std::move(*cwd_text)},
                 {"disableOutputCap", true},
                 {"disableTimeout", true},
                 {"env", std::move(env)},
                 {"processId", std::move(process_id)},
                 {"sandboxPolicy", kFullAccess},
                 {"size", size_of(cols, rows)},
                 {"tty", true}};
  co_return co_await requests::send_request(engine.request_path(), "command/exec", std::move(params), std::nullopt);
}

asio::awaitable<EngineResult<void>> write(CodexEngine& engine, std::string process_id, std::string bytes) {
  // Terminal input is raw bytes, possibly half a UTF-8 character, which a JSON string cannot hold;
  // base64 carries them unchanged.
  json params = {{"deltaBase64", base::base64_encode(bytes)}, {"processId", std::move(process_id)}};
  co_return answered(co_await requests::call(engine.request_path(), "command/exec/write", std::move(params)));
}

asio::awaitable<EngineResult<void>> resize(CodexEngine& engine, std::string process_id, std::uint16_t cols,
                                           std::uint16_t rows) {
  json params = {{"processId", std::move(process_id)}, {"size", size_of(cols, rows)}};
  co_return answered(co_await requests::call(engine.request_path(), "command/exec/resize", std::move(params)));
}

// Picks this terminal's output out of a stream of notifications. Another method, another process
// id or a malformed field gives nullopt, so a caller can pass in notifications of other kinds. The
// type checks must stay ahead of get_ref, which throws on a value that is not a string.
std::optional<std::string> output_delta(std::string_view process_id, std::string_view method, const json& params) {
  if (method != kOutputDelta || !params.is_object()) return std::nullopt;
  auto id = params.find("processId");
  auto delta = params.find("deltaBase64");
  if (id == params.end() || !id->is_string() || id->get_ref<const std::string&>() != process_id) return std::nullopt;
  if (delta == params.end() || !delta->is_string()) return std::nullopt;
  return base::base64_decode(delta->get_ref<const std::string&>());
}

}  // namespace terminal

namespace execution {

asio::awaitable<EngineResult<json>> exec_command(CodexEngine& engine, fs::path program, std::vector<std::string> args,
                                                 fs::path cwd) {
  auto program_text = request_text(program);
  if (!program_text) co_return std::unexpected(std::move(program_text.error()));
  auto cwd_text = request_text(cwd);
  if (!cwd_text) co_return std::unexpected(std::move(cwd_text.error()));
  // The program is element 0 and each argument its own element, as in ["/usr/bin/python3",
  // "--version"]. No command line is joined here, so spaces inside an argument do not split it.
  json command = json::array({std::move(*program_text)});
  for (auto& arg : args) command.push_back(std::move(arg));
  json params = {{"command", std::move(command)},
                 {"cwd", std::move(*cwd_text)},
                 {"sandboxPolicy", kFullAccess},
                 {"timeoutMs", 10000}};
  co_return co_await requests::call(engine.request_path(), "command/exec", std::move(params));
}

asio::awaitable<EngineResult<void>> check_environment(CodexEngine& engine) {
  const auto& environment = engine.settings().research_environment;
  // Without a configured research environment there is nothing to check, and that counts as
  // success.
  if (!environment) co_return EngineResult<void>();

  const std::vector<std::string> version_args{"--version"};
  auto python = co_await exec_command(engine, environment->python, version_args, environment->execution_directory);
  // A request that failed passes on its own error; a command that ran but did not exit with 0
  // becomes a configuration error.
  if (!python) co_return std::unexpected(std::move(python.error()));
  if (!exited_cleanly(*python)) co_return std::unexpected(AgentError::config("研究 Python 无法在执行环境中启动"));

  // uv is optional. When set, it must both start and report the managed version, whereas for
  // Python a clean exit is enough.
  if (!environment->uv) co_return EngineResult<void>();
  auto uv = co_await exec_command(engine, *environment->uv, version_args, environment->execution_directory);
  if (!uv) co_return std::unexpected(std::move(uv.error()));
  if (!exited_cleanly(*uv) || !reports_uv_version(*uv)) {
    co_return std::unexpected(AgentError::config("托管 uv 版本不匹配，请修复客户端运行环境"));
  }
  co_return EngineResult<void>();
}

}  // namespace execution

}  // namespace kestrova::codex
