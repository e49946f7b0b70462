#pragma once

// Listening TCP sockets whose descriptors, and those of the connections they accept, no child
// process inherits. Asio's own open and accept make descriptors that an exec keeps, and a child
// started meanwhile on another thread (the web view's processes, which the toolkit starts and
// which close nothing) would hold the listener and could take connections meant for it. Here the
// flag is set by the call that makes the descriptor (socket(2) with SOCK_CLOEXEC, accept4(2)),
// so there is no moment at which a fork could take one along.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

namespace kestrova::base::listener {

struct Accepted {
  boost::system::error_code error;
  boost::asio::ip::tcp::socket socket;
};

// Opens `acceptor` on a close-on-exec socket of `endpoint`'s protocol, binds it there and listens.
boost::system::error_code listen(boost::asio::ip::tcp::acceptor& acceptor,
                                 const boost::asio::ip::tcp::endpoint& endpoint);

// The next connection if one is waiting, taken without waiting (the acceptor is made
// non-blocking), its socket close-on-exec on `executor`; nothing when none is. A connection that
// went away before it was taken counts as none.
std::optional<Accepted> accept_waiting(boost::asio::ip::tcp::acceptor& acceptor,
                                       const boost::asio::any_io_executor& executor);

// The next connection, waited for, as accept_waiting takes it. Cancelled (operation_aborted) as
// Asio's own accept is, when the acceptor is cancelled or closed.
boost::asio::awaitable<Accepted> accept(boost::asio::ip::tcp::acceptor& acceptor,
                                        boost::asio::any_io_executor executor);

}  // namespace kestrova::base::listener
