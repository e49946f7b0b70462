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
#include "mcp_session.hpp"
#include "service.hpp"

namespace kestrova::tool_host {

namespace {

namespace asio = boost::asio;
namespace tp = tool_protocol;

using Outcome = std::expected<void, std::string>;

constexpr std::string_view kInheritedCredentials = "Tool Host 不应继承模型或开发凭据";
constexpr std::string_view kMissingEndpoint = "缺少登记地址";
constexpr std::string_view kMissingCapability = "缺少登记凭证";

// Checked in this order; the presence of any one, whatever its value, refuses.
constexpr const char* kRefusedVariables[] = {"KESTROVA_PROVIDER_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY",
                                             "CODEX_ACCESS_TOKEN",        "GITHUB_TOKEN",   "GH_TOKEN"};

// A variable's value when it is present and valid UTF-8, used untrimmed.
std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// One request at a time: a reply is written and flushed before the next line
// is read, so replies come in request order.
asio::awaitable<Outcome> serve(LineInput& input, asio::posix::stream_descriptor& output,
                               const tp::ToolRegistration& registration) {
  for (;;) {
    auto message = co_await input.read_message();
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (!*message) co_return Outcome{};
    auto answered = co_await respond(**message, registration);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    if (!*answered) continue;
    auto write = tp::wire::write_message(output, std::move(**answered));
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
  LineInput input(executor, ::dup(STDIN_FILENO));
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
