/*
 * Gives each test a background thread that drives asynchronous engine code while the test body
 * stays plain blocking code. Coroutines are spawned onto one shared io_context, and their results
 * come back to the test thread through futures. An engine started here gets that same io_context's
 * executor.
 */
#pragma once

// Runs engine clients on an io_context of its own thread, so that a test can
// wait for one coroutine while the engine's readers go on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "kestrova/base/async/timeout.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/test_support/fake_engine.hpp"

namespace kestrova::codex::testing {

namespace asio = boost::asio;

class EngineHarness : public ::testing::Test {
 protected:
  // The guard keeps run() from returning while no work is queued yet. Members are built in
  // declaration order (io_, work_, thread_), so the thread has to stay declared last.
  EngineHarness() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~EngineHarness() override {
    // stop() makes run() return even with coroutines still pending. The join must come before the
    // members go, since destroying a joinable std::thread terminates the program.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // get() blocks, so a call from the io_context's own thread would wait for ever. An exception
    // thrown by `op` is rethrown here.
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future);
  }

  std::shared_ptr<CodexEngine> start_fake(const test_support::FakeEngineScenario& scenario,
                                          EngineSettings settings = {},
                                          std::optional<std::string> provider_key = std::nullopt) {
    EngineCommand command;
    command.program = test_support::fake_engine_path();
    command.args = {"app-server"};
    for (const auto& [name, value] : scenario.environment()) command.environment.set(name, value);
    command.provider_key = std::move(provider_key);
    auto engine = CodexEngine::start(io_.get_executor(), std::move(command), std::move(settings));
    EXPECT_TRUE(engine) << engine.error().display();
    return engine ? *engine : nullptr;
  }

  // Waits for the next event of `subscriber` (at most `limit`).
  std::expected<agent::EngineEvent, agent::EventStreamError> next_event(
      agent::EventSubscriber& subscriber, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // An empty optional means the limit passed; the expected inside it holds the event or the
    // stream's own error. The lambda object and its reference captures last until run returns, as
    // the coroutine needs.
    auto result = run([&]() -> asio::awaitable<std::optional<std::expected<agent::EngineEvent, agent::EventStreamError>>> {
      co_return co_await base::with_timeout(subscriber.next_event(), limit);
    }());
    if (!result) {
      ADD_FAILURE() << "no event within the limit";
      return std::unexpected(agent::EventStreamError::empty());
    }
    return std::move(*result);
  }

  asio::io_context io_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Errors stand in angle brackets, so they cannot be mistaken for an event's JSON text.
inline std::string event_text(const std::expected<agent::EngineEvent, agent::EventStreamError>& event) {
  if (!event) return "<" + event.error().display() + ">";
  return agent::serialize_event(*event).value();
}

}  // namespace kestrova::codex::testing
