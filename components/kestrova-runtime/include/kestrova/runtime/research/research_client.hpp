#pragma once

// The two kinds of worker thread of the research service process: the
// reader of its start-up line, and one thread per operation request, each
// with its own HTTP client and connection to the loopback address.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime::research_service {

using core::TextResult;

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kSendingError = "error sending request";
inline constexpr std::string_view kDecodingError = "error decoding response body";
inline constexpr std::string_view kInterrupted = "研究服务请求被中断";
inline constexpr std::size_t kStartupBuffer = 8192;

// The line read, or the read failure's text.
using StartupLine = std::expected<std::string, std::string>;

// One message from the reader to the launch. The launch waits on it; when it
// stops waiting (drops its end), the late message is discarded.
class StartupChannel {
 public:
  void send(StartupLine line);
  // The message, or none when `limit` passes first.
  std::optional<StartupLine> receive_for(std::chrono::steady_clock::duration limit);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<StartupLine> line_;
};

// Reads up to and including the first line feed (or to the end) from `fd`,
// closes it, and sends the result to the channel if its receiver still
// holds it. Blocking.
void read_startup_line(int fd, std::weak_ptr<StartupChannel> channel);
// Runs read_startup_line on a detached thread of its own.
void start_startup_reader(int fd, std::weak_ptr<StartupChannel> channel);

// The time limit of an operation: the whole request, from the connection to
// the reply body's last byte.
struct OperationLimits {
  std::chrono::steady_clock::duration total = std::chrono::seconds(30);
};

// The body of one operation: {"operation", "args"} in that order, as its
// written text; `args` keeps the written texts inside it.
nlohmann::json operation_body(std::string_view operation, const nlohmann::json& args);

// One POST of `body` (compact JSON in our writer: a written text inside it
// kept as it stands, the members of a free object sorted) to `address` with the
// bearer `token`, straight to the address (never through a proxy); the
// reply's "result", or its text "error", or the client failure text.
// Blocking.
TextResult<nlohmann::json> send_operation(std::string address, std::string token, nlohmann::json body,
                                          OperationLimits limits = {});

// The same request, answering the reply's whole text instead of its
// parsed "result" (its "error" still answered as the failure), so that a
// reader can hold it to rules a parsed value has lost, such as keys given
// twice. Blocking.
TextResult<std::string> send_operation_text(std::string address, std::string token, nlohmann::json body,
                                            OperationLimits limits = {});

// send_operation on a new thread, waited for; kInterrupted when the thread
// ends without a result.
TextResult<nlohmann::json> execute_on_thread(std::string address, std::string token, nlohmann::json body,
                                             OperationLimits limits = {});
// send_operation_text on a new thread, waited for.
TextResult<std::string> execute_text_on_thread(std::string address, std::string token, nlohmann::json body,
                                               OperationLimits limits = {});

// The standard reason phrase of an HTTP status ("" for an unknown one).
std::string_view reason_phrase(long status);

}  // namespace kestrova::runtime::research_service
