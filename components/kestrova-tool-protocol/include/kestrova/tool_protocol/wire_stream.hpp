#pragma once

// Reading and writing wire lines on Asio streams (TCP sockets, local socket
// pairs, pipes). This header pulls in Asio: include it only from .cpp files
// that use Asio already.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#if defined(__linux__)
#include <sys/socket.h>
#endif

#include <cstddef>
#include <expected>
#include <string>

#include "kestrova/tool_protocol/wire.hpp"

namespace kestrova::tool_protocol::wire {

// A cancelled operation stays a cancellation (an exception), so that a
// deadline or an abort around these coroutines is not taken for an I/O error.
inline void throw_if_aborted(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) throw boost::system::system_error(error);
}

// Reads into `reader` from `stream`, waiting through the io_context, until
// it holds a whole line or the peer closed; then its result.
template <class AsyncReadStream>
boost::asio::awaitable<ReadResult> read_rest(AsyncReadStream& stream, LineReader& reader) {
  namespace asio = boost::asio;
  for (;;) {
    const auto buffer = reader.buffer();
    auto [error, count] = co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                          asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(error);
    if (count > 0 && reader.consume(count)) break;
    if (error == asio::error::eof) {
      reader.consume(0);
      break;
    }
    if (error) co_return std::unexpected(std::string(kMessageReadFailed));
  }
  co_return reader.result();
}

// Reads one line from `stream` by the rules of LineReader: a JSON value,
// nothing when the peer closed before sending a byte, or an error text
// (kMessageReadFailed when the stream reports an error).
template <class AsyncReadStream>
boost::asio::awaitable<ReadResult> read_message(AsyncReadStream& stream) {
  LineReader reader;
  auto reading = read_rest(stream, reader);
  co_return co_await std::move(reading);
}

// As read_message, for a socket: takes what has arrived already without
// waiting (a request is most often there whole by the time its connection is
// accepted) and waits through the io_context only for the rest. Leaves the
// socket in non-blocking mode.
template <class Socket>
boost::asio::awaitable<ReadResult> read_socket_message(Socket& socket) {
  namespace asio = boost::asio;
  LineReader reader;
  boost::system::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  const bool at_once = !error;
  while (at_once) {
    const auto buffer = reader.buffer();
    const std::size_t count = socket.read_some(asio::buffer(buffer.data(), buffer.size()), error);
    if (count > 0 && reader.consume(count)) co_return reader.result();
    if (error == asio::error::eof) {
      reader.consume(0);
      co_return reader.result();
    }
    if (error == asio::error::would_block) break;
    if (error) co_return std::unexpected(std::string(kMessageReadFailed));
  }
  auto reading = read_rest(socket, reader);
  co_return co_await std::move(reading);
}

// Writes `message` as one line: kMessageTooLarge before any byte is sent
// when its JSON text is kMaxLineBytes or longer, kMessageWriteFailed when the
// stream refuses the bytes (the peer then has part of a line or nothing).
// `message` is taken by value: GCC 12 mishandles temporaries bound to
// reference parameters of coroutines.
template <class AsyncWriteStream, base::json::Encodable T>
boost::asio::awaitable<std::expected<void, std::string>> write_message(AsyncWriteStream& stream, T message) {
  namespace asio = boost::asio;
  const auto line = encode_message(message);
  if (!line) co_return std::unexpected(line.error());
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
  (void)written;
  throw_if_aborted(error);
  if (error) co_return std::unexpected(std::string(kMessageWriteFailed));
  co_return std::expected<void, std::string>{};
}

// What follows a line written to a socket.
enum class AfterLine {
  more,  // the stream stays open for more
  end,   // the writer closes the socket right after the line
};

// As write_message, for a socket: hands the line to the socket at once (it
// takes a reply line whole as a rule) and waits through the io_context only
// for what it did not take. Leaves the socket in non-blocking mode.
// With AfterLine::end the line is handed over as more to come, where the
// system allows it: it then leaves with the end of the stream that the
// writer's close adds, as one segment, and the reader wakes once for both.
// The writer must close the socket at once (else the system sends the line
// on its own after a short delay).
template <class Socket, base::json::Encodable T>
boost::asio::awaitable<std::expected<void, std::string>> write_socket_message(Socket& socket, T message,
                                                                              AfterLine after = AfterLine::more) {
  namespace asio = boost::asio;
  const auto line = encode_message(message);
  if (!line) co_return std::unexpected(line.error());
  std::size_t sent = 0;
  boost::system::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (!error) {
#if defined(MSG_MORE)
    const auto flags = static_cast<asio::socket_base::message_flags>(after == AfterLine::end ? MSG_MORE : 0);
#else
    const asio::socket_base::message_flags flags = 0;
    (void)after;
#endif
    while (!error && sent < line->size()) sent += socket.send(asio::buffer(*line) + sent, flags, error);
    if (!error) co_return std::expected<void, std::string>{};
    if (error != asio::error::would_block) co_return std::unexpected(std::string(kMessageWriteFailed));
  }
  auto [rest_error, written] =
      co_await asio::async_write(socket, asio::buffer(*line) + sent, asio::as_tuple(asio::use_awaitable));
  (void)written;
  throw_if_aborted(rest_error);
  if (rest_error) co_return std::unexpected(std::string(kMessageWriteFailed));
  co_return std::expected<void, std::string>{};
}

}  // namespace kestrova::tool_protocol::wire
