// The tool host: the MCP server of the research tools that the agent engine
// starts over standard input and output. It learns the desktop's local tool
// endpoint from its environment, refuses to run with inherited credentials,
// and forwards every tool call to the desktop.
//
// Exit codes: 0 when standard input ends, 1 on any refusal or failure (the
// reason is not shown; the engine sees the server end), 101 when the
// asynchronous runtime cannot be built.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "kestrova/base/text.hpp"
#include "kestrova/tool_protocol/wire.hpp"
#include "kestrova/tool_protocol/wire_stream.hpp"
#include "service.hpp"

namespace kestrova::tool_host {

namespace {

namespace asio = boost::asio;
namespace tp = tool_protocol;

using Outcome = std::expected<void, std::string>;

constexpr std::string_view kInheritedCredentials = "Tool Host 不应继承模型或开发凭据";
constexpr std::string_view kMissingEndpoint = "缺少登记地址";
constexpr std::string_view kMissingCapability = "缺少登记凭证";
constexpr std::string_view kInvalidRequestId = "MCP 请求标识无效";
constexpr std::string_view kUnsupportedMethod = "Unsupported MCP method";
constexpr int kErrorCode = -32602;

// Checked in this order; the presence of any one, whatever its value, refuses.
constexpr const char* kRefusedVariables[] = {"KESTROVA_PROVIDER_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY",
                                             "CODEX_ACCESS_TOKEN",        "GITHUB_TOKEN",   "GH_TOKEN"};

// A variable's value when it is present and valid UTF-8, used untrimmed.
std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Standard input read as lines: bytes after a line feed stay buffered for the
// next message. A line takes at most kMaxReadBytes of memory.
class StdinReader {
 public:
  explicit StdinReader(const asio::any_io_executor& executor) : input_(executor, ::dup(STDIN_FILENO)) {}

  asio::awaitable<tp::wire::ReadResult> read_message() {
    auto [error, length] = co_await asio::async_read_until(input_, asio::dynamic_buffer(buffer_, tp::kMaxReadBytes),
                                                           '\n', asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) {
      if (buffer_.empty()) co_return std::nullopt;
      co_return std::unexpected(std::string(tp::kMessageTooLongOrUnterminated));
    }
    if (error == asio::error::not_found || (!error && length > tp::kMaxLineBytes)) {
      co_return std::unexpected(std::string(tp::kMessageTooLongOrUnterminated));
    }
    if (error) co_return std::unexpected(std::string(tp::kMessageReadFailed));
    const std::string line = buffer_.substr(0, length);
    buffer_.erase(0, length);
    co_return tp::wire::parse_line(line);
  }

 private:
  asio::posix::stream_descriptor input_;
  std::string buffer_;
};

nlohmann::json initialize_result() {
  nlohmann::json result = nlohmann::json::object();
  nlohmann::json capabilities = nlohmann::json::object();
  capabilities["tools"] = nlohmann::json::object();
  result["capabilities"] = std::move(capabilities);
  result["protocolVersion"] = "2025-06-18";
  nlohmann::json server = nlohmann::json::object();
  server["name"] = "kestrova-tool-host";
  server["version"] = "0.1.0";
  result["serverInfo"] = std::move(server);
  return result;
}

nlohmann::json object_with(const char* key, nlohmann::json value) {
  nlohmann::json object = nlohmann::json::object();
  object[key] = std::move(value);
  return object;
}

asio::awaitable<ToolOutcome> answer(const nlohmann::json& request, const tp::ToolRegistration& registration) {
  const auto found = request.find("method");
  const std::string method = found != request.end() && found->is_string() ? found->get<std::string>() : "";
  if (method == "initialize") co_return initialize_result();
  if (method == "ping") co_return nlohmann::json::object();
  if (method == "tools/list") co_return tools_list();
  if (method == "tools/call") co_return co_await serve_tool_call(request, registration);
  if (method == "prompts/list") co_return object_with("prompts", nlohmann::json::array());
  if (method == "resources/list") co_return object_with("resources", nlohmann::json::array());
  if (method == "resources/templates/list") co_return object_with("resourceTemplates", nlohmann::json::array());
  co_return std::unexpected(std::string(kUnsupportedMethod));
}

nlohmann::json reply(const nlohmann::json& id, ToolOutcome outcome) {
  nlohmann::json message = nlohmann::json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  if (outcome) {
    message["result"] = std::move(*outcome);
  } else {
    nlohmann::json error = nlohmann::json::object();
    error["code"] = kErrorCode;
    error["message"] = std::move(outcome.error());
    message["error"] = std::move(error);
  }
  return message;
}

// One request at a time: a reply is written and flushed before the next line
// is read, so replies come in request order.
asio::awaitable<Outcome> serve(StdinReader& input, asio::posix::stream_descriptor& output,
                               const tp::ToolRegistration& registration) {
  for (;;) {
    auto message = co_await input.read_message();
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (!*message) co_return Outcome{};
    const nlohmann::json& request = **message;
    if (!request.is_object() || !request.contains("id")) continue;  // a notification, a response or a batch
    const nlohmann::json& id = *request.find("id");
    if (!id.is_string() && !id.is_number_integer()) co_return std::unexpected(std::string(kInvalidRequestId));
    // Each awaitable is made in a statement of its own: GCC 12 destroys
    // temporaries of a co_await expression twice.
    auto outcome = co_await answer(request, registration);
    auto write = tp::wire::write_message(output, reply(id, std::move(outcome)));
    auto written = co_await std::move(write);
    if (!written) co_return written;
  }
}

asio::awaitable<Outcome> run_tool_host() {
  for (const char* name : kRefusedVariables) {
    if (std::getenv(name) != nullptr) co_return std::unexpected(std::string(kInheritedCredentials));
  }
  const auto endpoint = text_variable("KESTROVA_TOOL_ENDPOINT");
  if (!endpoint) co_return std::unexpected(std::string(kMissingEndpoint));
  const auto capability = text_variable("KESTROVA_TOOL_CAPABILITY");
  if (!capability) co_return std::unexpected(std::string(kMissingCapability));
  const auto registration = tp::parse_registration(*endpoint, *capability);
  if (!registration) co_return std::unexpected(registration.error());

  const auto executor = co_await asio::this_coro::executor;
  StdinReader input(executor);
  asio::posix::stream_descriptor output(executor, ::dup(STDOUT_FILENO));
  co_return co_await serve(input, output, *registration);
}

}  // namespace

}  // namespace kestrova::tool_host

int main() {
  namespace asio = boost::asio;
  // A closed standard output is a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<asio::thread_pool> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "kestrova-tool-host: failed to build the asynchronous runtime: %s\n", failure.what());
    return 101;
  }
  bool succeeded = false;
  try {
    auto done = asio::co_spawn(asio::make_strand(*runtime), kestrova::tool_host::run_tool_host(), asio::use_future);
    succeeded = done.get().has_value();
  } catch (...) {
    succeeded = false;
  }
  if (!succeeded) std::_Exit(1);
  runtime->join();
  return 0;
}
