/*
 * Sends one request line to the tool server on the local loopback port and returns its single
 * reply as a ClientResult. The send_* functions put the registration's capability and their input
 * into a request, `send` encodes it, `exchange` sets the operation's deadline around the work, and
 * `attempt` connects, writes and reads. The ClientOperation passed along supplies the deadline and
 * the texts for a failed connection, a closed connection and a timeout. Each exchange opens its
 * own socket, so calls share no connection state.
 */
#include "kestrova/tool_protocol/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <utility>

#include "kestrova/base/async/timeout.hpp"
#include "kestrova/tool_protocol/wire_stream.hpp"

namespace kestrova::tool_protocol {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The false tells callers that the failure is not a timeout; only `exchange` builds a
// ClientFailure with true.
ClientResult failure(std::string_view message) { return std::unexpected(ClientFailure{false, std::string(message)}); }

// Lets `send`, which is not a coroutine, report an encoding error through the same awaitable type.
// The message is taken by value so that the coroutine frame owns it until it is awaited.
asio::awaitable<ClientResult> refuse(std::string message) { co_return failure(message); }

// All parameters are by value because the coroutine suspends: asio::buffer(line) only refers to
// the bytes, so `line` has to live in this frame until the write ends.
asio::awaitable<ClientResult> attempt(std::uint16_t port, std::string line, ClientOperation operation) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [connect_error] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  // Has to precede the general check below, or an abort would be turned into an ordinary
  // connection_failed result.
  wire::throw_if_aborted(connect_error);
  if (connect_error) co_return failure(operation.connection_failed);
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)written;
  wire::throw_if_aborted(write_error);
  if (write_error) co_return failure(kMessageWriteFailed);
  auto reply = co_await wire::read_message(socket);
  if (!reply) co_return failure(reply.error());
  // The reply has two layers: the outer one carries a read error, and an empty inner one means
  // that the peer closed without sending a message.
  if (!*reply) co_return failure(operation.closed);
  co_return std::move(**reply);
}

// Frames `request` and exchanges it; a request too large for a line fails
// before any connection is opened. (Plain functions that hand on the
// awaitable: GCC 12 mishandles temporaries bound to coroutine parameters.)
template <class T>
asio::awaitable<ClientResult> send(const ToolRegistration& registration, const T& request,
                                   const ClientOperation& operation) {
  auto line = wire::encode_message(request);
  if (!line) return refuse(line.error());
  return exchange(registration, std::move(*line), operation);
}

}  // namespace

// Takes its arguments by value, so the awaitable stays valid after the caller's registration and
// operation are gone.
asio::awaitable<ClientResult> exchange(ToolRegistration registration, std::string line, ClientOperation operation) {
  // Made in a statement of its own: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto bounded = base::with_timeout(attempt(registration.port, std::move(line), operation), operation.deadline);
  auto outcome = co_await std::move(bounded);
  // The outer layer is empty when the deadline won. Otherwise it holds the result of `attempt`,
  // which may itself be a failure and is passed on unchanged.
  if (!outcome) co_return std::unexpected(ClientFailure{true, std::string(operation.timed_out)});
  co_return std::move(*outcome);
}

namespace wire {

asio::awaitable<ClientResult> send_research_request(const ToolRegistration& registration, std::string_view tool_name,
                                                    nlohmann::json arguments) {
  return send(registration, research_request(registration.capability, tool_name, std::move(arguments)),
              kResearchOperation);
}

asio::awaitable<ClientResult> send_goal_request(const ToolRegistration& registration, const GoalInput& input) {
  return send(registration, GoalRequest{registration.capability, input}, kGoalOperation);
}

asio::awaitable<ClientResult> send_search_request(const ToolRegistration& registration, std::string call_key,
                                                  const WebSearchInput& input) {
  return send(registration, WebSearchRequest{registration.capability, std::move(call_key), input}, kSearchOperation);
}

}  // namespace wire

namespace presentation {

asio::awaitable<ClientResult> send_open_content_request(const ToolRegistration& registration,
                                                        const OpenContentInput& input) {
  return send(registration, OpenContentRequest{registration.capability, input}, kOpenContentOperation);
}

}  // namespace presentation

namespace questions {

asio::awaitable<ClientResult> send_questions_request(const ToolRegistration& registration, std::string call_key,
                                                     nlohmann::json questions) {
  return send(registration, QuestionRequest{registration.capability, std::move(call_key), std::move(questions)},
              kQuestionsOperation);
}

}  // namespace questions

namespace wire {

asio::awaitable<ClientResult> send_presentation_request(const ToolRegistration& registration,
                                                        const OpenContentInput& input) {
  // Forwards to the function in the presentation namespace, so both names give the same request
  // and the same operation texts.
  return presentation::send_open_content_request(registration, input);
}

asio::awaitable<ClientResult> send_question_request(const ToolRegistration& registration, std::string call_key,
                                                    nlohmann::json questions) {
  return questions::send_questions_request(registration, std::move(call_key), std::move(questions));
}

}  // namespace wire

}  // namespace kestrova::tool_protocol
