#pragma once

// The registry of update check requests: one watched request counter for the
// desktop update check and one for the research release check, and the check
// lock under which update operations decide whether their result still counts
// and write it. Every request waits briefly and gives way to a newer one.
// It belongs to the self-update, but lives here, below the studio and the
// update folders alike, because the studio's research check shares it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/observable.hpp"

namespace kestrova::desktop::update {

// What a request that won its wait keeps: it sees every later request.
class CheckTicket {
 public:
  CheckTicket(base::ObservableReader<std::uint64_t> reader, std::uint64_t number)
      : reader_(std::move(reader)), number_(number) {}
  std::uint64_t number() const { return number_; }
  // A newer request came, or the counter is gone.
  bool changed() const { return reader_.writer_gone() || reader_.get() != number_; }
  // Completes once changed() holds.
  boost::asio::awaitable<void> wait_changed() const;

 private:
  base::ObservableReader<std::uint64_t> reader_;
  std::uint64_t number_;
};

// A counter of requests, 0 at first; every bump wakes those that wait for a
// change. Thread-safe.
class RequestCounter {
 public:
  std::uint64_t bump() {
    std::uint64_t after = 0;
    writer_.modify([&](std::uint64_t& value) {
      after = ++value;
      return true;
    });
    return after;
  }
  std::uint64_t value() const { return writer_.get(); }
  base::ObservableReader<std::uint64_t> subscribe() const { return writer_.subscribe(); }

 private:
  base::ObservableWriter<std::uint64_t> writer_{0};
};

struct UpdateChecks {
  RequestCounter desktop;
  RequestCounter research;
  // Guards no data: held while a channel change is saved and while an update
  // operation decides on and writes its result. Never across waiting.
  std::mutex check_lock;
};

namespace update_checks {

inline constexpr std::chrono::milliseconds kRequestWait{500};

// Registers one request on `counter` and waits `wait`: the ticket when no
// newer request came meanwhile, else nothing.
boost::asio::awaitable<std::optional<CheckTicket>> await_check(RequestCounter& counter,
                                                               std::chrono::milliseconds wait = kRequestWait);

}  // namespace update_checks

}  // namespace kestrova::desktop::update
