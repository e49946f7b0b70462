// Check requests: the newest of requests close together wins, a lone one
// waits its turn, and a ticket sees every later request.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/update_checks.hpp"

namespace kestrova::desktop::update {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(UpdateChecks, OfTwoRequestsCloseTogetherOnlyTheNewerOneWins) {
  asio::io_context io;
  UpdateChecks checks;
  std::optional<bool> first_won;
  std::optional<bool> second_won;
  std::optional<bool> ticket_saw_later;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto ticket = co_await update_checks::await_check(checks.research, 400ms);
    first_won = ticket.has_value();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Runs once the first request has bumped the counter and waits.
    auto ticket = co_await update_checks::await_check(checks.research, 400ms);
    second_won = ticket.has_value();
    if (ticket) {
      EXPECT_FALSE(ticket->changed());
      checks.research.bump();  // a restart of the checks, or a newer request
      co_await ticket->wait_changed();
      ticket_saw_later = ticket->changed();
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(first_won, false);
  EXPECT_EQ(second_won, true);
  EXPECT_EQ(ticket_saw_later, true);
  // The other counter is untouched.
  EXPECT_EQ(checks.desktop.value(), 0u);
  EXPECT_EQ(checks.research.value(), 3u);
}

}  // namespace
}  // namespace kestrova::desktop::update
