#pragma once

// The tool endpoint of one research turn: a listener on 127.0.0.1 with a
// fresh capability, whose accept loop serves the tool host's calls, at most
// four at a time, each on a task of its own that reads one request line
// (within 5 s), routes it by plane and writes at most one reply line, all
// within 100 s. Nothing of the endpoint is logged; the capability leaves the
// process only through the engine's environment.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"

#include "kestrova/runtime/tools/tool_runtime.hpp"
#include "kestrova/tool_protocol/wire.hpp"

namespace kestrova::runtime {

inline constexpr std::string_view kEndpointBindFailed = "无法启动本地登记服务";
inline constexpr std::string_view kEndpointAddressFailed = "无法取得登记地址";
inline constexpr std::string_view kRequestTimedOut = "本地请求超时";

struct EndpointOptions {
  std::chrono::milliseconds request_read_limit{5000};  // to read the request line
  std::chrono::milliseconds call_limit{100000};        // for a whole call
  std::size_t max_connections = 4;
  // The pause before accepting again after a transient accept failure
  // (ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM).
  std::chrono::milliseconds accept_retry_pause{100};
};

class ToolEndpoint;

namespace registration {

struct AcceptLoop;

// Starts the endpoint of `run_id`: the run must load from the store (else the
// store error's text), then a listener is bound on 127.0.0.1:0 and the accept
// loop starts on an io thread of the endpoint's own, where its calls are
// served too (blocking work goes to the runtime's workers). Fails with
// kEndpointBindFailed, kEndpointAddressFailed or a registration text.
base::Awaitable<std::expected<ToolEndpoint, std::string>> start(std::shared_ptr<ToolRuntime> runtime,
                                                                std::string run_id,
                                                                EndpointOptions options = {});

// Stops the accept loop and waits until it has ended; its connection tasks
// are cancelled with it, so their peers see the connection close.
base::Awaitable<void> close(ToolEndpoint endpoint);

}  // namespace registration

// What the turn holds while it runs: the registration handed to the engine
// launch and the running accept loop. Dropping an endpoint that was not
// closed asks its accept loop to stop without waiting for it.
class ToolEndpoint {
 public:
  ToolEndpoint(ToolEndpoint&&) noexcept;
  ToolEndpoint& operator=(ToolEndpoint&&) noexcept;
  ~ToolEndpoint();

  const tool_protocol::ToolRegistration& registration() const { return registration_; }
  // "127.0.0.1:<port>", for KESTROVA_TOOL_ENDPOINT.
  std::string address_text() const { return registration_.address_text(); }
  // 64 lower-case hexadecimal digits, for KESTROVA_TOOL_CAPABILITY.
  const std::string& capability() const { return registration_.capability; }

 private:
  friend base::Awaitable<std::expected<ToolEndpoint, std::string>> registration::start(
      std::shared_ptr<ToolRuntime>, std::string, EndpointOptions);
  friend base::Awaitable<void> registration::close(ToolEndpoint);
  ToolEndpoint(tool_protocol::ToolRegistration registration, std::unique_ptr<registration::AcceptLoop> loop);

  tool_protocol::ToolRegistration registration_;
  std::unique_ptr<registration::AcceptLoop> loop_;
};

}  // namespace kestrova::runtime
