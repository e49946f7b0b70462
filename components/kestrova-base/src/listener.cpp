/*
 * Opens a listening TCP socket and takes connections from it through direct system calls,
 * reporting failures as error codes. accept() alternates between accept_waiting(), which never
 * waits for a connection, and an asynchronous wait for readability.
 */
#include "kestrova/base/async/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace kestrova::base::listener {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

boost::system::error_code listener_errno() { return {errno, boost::system::system_category()}; }

}  // namespace

boost::system::error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  // SOCK_CLOEXEC sets the flag as the socket is created, leaving no moment in which a concurrently
  // started program could inherit it.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return listener_errno();
  boost::system::error_code error;
  acceptor.assign(endpoint.protocol(), fd, error);
  // Until assign succeeds the descriptor is still ours to close; afterwards the acceptor owns it,
  // even if bind or listen fails.
  if (error) {
    ::close(fd);
    return error;
  }
  acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  return error;
}

std::optional<Accepted> accept_waiting(tcp::acceptor& acceptor, const asio::any_io_executor& executor) {
  boost::system::error_code error;
  // In blocking mode accept4 would hold up the thread when no connection is queued.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, error);
  if (error) return Accepted{error, tcp::socket(executor)};
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Accepted taken{{}, tcp::socket(executor)};
      taken.socket.assign(acceptor.local_endpoint(error).protocol(), fd, taken.error);
      if (!taken.error && error) taken.error = error;
      if (taken.error) ::close(fd);
      return taken;
    }
    if (errno == EINTR) continue;
    // An empty queue and a connection that died while queued both mean "nothing now", so accept()
    // simply waits again instead of reporting an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) return std::nullopt;
    return Accepted{listener_errno(), tcp::socket(executor)};
  }
}

asio::awaitable<Accepted> accept(tcp::acceptor& acceptor, asio::any_io_executor executor) {
  for (;;) {
    // Trying first takes an already queued connection without suspending. Readiness can also
    // vanish before the accept, hence the loop.
    if (auto taken = accept_waiting(acceptor, executor)) co_return std::move(*taken);
    auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return Accepted{waited, tcp::socket(executor)};
  }
}

}  // namespace kestrova::base::listener
