// The listener's descriptors and those of its connections carry close-on-exec from their first
// moment, and its accept behaves as Asio's: a waiting connection at once, cancelled by a close.

#include "kestrova/base/async/listener.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace kestrova::base {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

bool listener_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(Listener, TheListenerAndEachConnectionItAcceptsAreClosedOnExec) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(listener::listen(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
  EXPECT_TRUE(listener_close_on_exec(acceptor.native_handle()));
  EXPECT_FALSE(listener::accept_waiting(acceptor, io.get_executor())) << "nobody has connected yet";

  // One connection already waiting, one that comes while the accept waits.
  tcp::socket first(io);
  first.connect(acceptor.local_endpoint());
  auto waiting = listener::accept_waiting(acceptor, io.get_executor());
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(waiting->error) << waiting->error.message();
  EXPECT_TRUE(listener_close_on_exec(waiting->socket.native_handle()));

  std::optional<listener::Accepted> second;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { second = co_await listener::accept(acceptor, io.get_executor()); },
                 asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second) << "the accept waits for a connection";
  tcp::socket other(io);
  other.connect(acceptor.local_endpoint());
  io.restart();
  io.run();
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->error) << second->error.message();
  EXPECT_TRUE(listener_close_on_exec(second->socket.native_handle()));
  // It is the connection made: what one end writes the other reads, blocking as Asio's own is.
  asio::write(other, asio::buffer("x", 1));
  char got = 0;
  asio::read(second->socket, asio::buffer(&got, 1));
  EXPECT_EQ(got, 'x');
}

TEST(Listener, AWaitingAcceptEndsAbortedWhenTheAcceptorCloses) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(listener::listen(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
  std::optional<listener::Accepted> ended;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { ended = co_await listener::accept(acceptor, io.get_executor()); },
                 asio::detached);
  asio::post(io, [&] { acceptor.close(); });
  io.run();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error, asio::error::operation_aborted);
}

}  // namespace
}  // namespace kestrova::base
