/*
 * Lets the newest request on a counter win: each one takes a number, waits, and gets its ticket
 * only if no later request has changed the counter.
 */
#include "shell/update_checks.hpp"

#include "kestrova/base/async/timeout.hpp"

namespace kestrova::desktop::update {

boost::asio::awaitable<void> CheckTicket::wait_changed() const {
  const std::uint64_t number = number_;
  (void)co_await reader_.wait_until([number](const std::uint64_t& value) { return value != number; });
}

namespace update_checks {

boost::asio::awaitable<std::optional<CheckTicket>> await_check(RequestCounter& counter,
                                                               std::chrono::milliseconds wait) {
  // 1-3.
  auto reader = counter.subscribe();
  const std::uint64_t number = counter.bump();
  CheckTicket ticket(reader, number);
  if (ticket.changed()) co_return std::nullopt;
  // 4. A change seen together with the end of the wait still wins.
  const bool changed_in_time = co_await base::with_timeout(ticket.wait_changed(), wait);
  // If a request takes number 5 and another raises the counter to 6 during the wait, the first
  // returns nothing and the second waits its own turn.
  if (changed_in_time || ticket.changed()) co_return std::nullopt;
  co_return ticket;
}

}  // namespace update_checks

}  // namespace kestrova::desktop::update
