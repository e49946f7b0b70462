/*
 * Wraps a working engine and changes only the outcome of its shutdown. Every other call is passed
 * to the inner engine with its arguments moved along, and the inner awaitable is returned as it
 * is, so results and errors come through untouched. Shutdown awaits the real one first and
 * replaces its success with a fixed error, which leaves the caller with a failure report and an
 * engine that has in fact stopped.
 */
#pragma once

// An engine that forwards everything to a real one but reports its shutdown
// as failed after the real shutdown ended the process: for the callers that
// must answer a failing shutdown without leaving the engine running.

#include <boost/asio/awaitable.hpp>

#include "kestrova/codex/engine.hpp"

namespace kestrova::runtime::engine_double {

// Adds no state of its own beyond the reference, so the wrapper and the inner engine can be used
// side by side.
class FailingShutdown : public codex::AgentEngine {
 public:
  // Shortens the return types; Result<T> is the same type that the base class declares, as the
  // overrides require.
  template <class T>
  using Result = boost::asio::awaitable<codex::EngineResult<T>>;
  using Path = std::filesystem::path;
  using json = nlohmann::json;

  // The inner engine is borrowed: it must outlive this wrapper and each awaitable obtained through
  // it.
  explicit FailingShutdown(codex::AgentEngine& inner) : inner_(inner) {}

  // What shutdown answers once the real shutdown succeeded.
  static codex::AgentError error() { return codex::AgentError::config("engine still busy"); }

  // Not a coroutine: the call is made at once and its awaitable handed on, so awaiting it waits
  // directly on the inner engine.
  Result<codex::EngineInfo> initialize() override { return inner_.initialize(); }
  Result<json> model_list() override { return inner_.model_list(); }
  Result<void> skills_extra_roots_set(std::vector<Path> roots) override {
    return inner_.skills_extra_roots_set(std::move(roots));
  }
  Result<codex::SkillCatalog> skills_list(Path cwd) override { return inner_.skills_list(std::move(cwd)); }
  Result<void> skills_config_write(Path cwd, Path path, bool on) override {
    return inner_.skills_config_write(std::move(cwd), std::move(path), on);
  }
  Result<codex::EngineThread> thread_start(codex::ThreadOptions o) override { return inner_.thread_start(std::move(o)); }
  Result<codex::EngineThread> thread_resume(std::string id, codex::ThreadOptions o) override {
    return inner_.thread_resume(std::move(id), std::move(o));
  }
  Result<json> thread_read(std::string id) override { return inner_.thread_read(std::move(id)); }
  Result<codex::EngineThread> thread_fork(std::string id, codex::ThreadOptions o) override {
    return inner_.thread_fork(std::move(id), std::move(o));
  }
  Result<codex::EngineTurn> send_text(std::string id, std::string text) override {
    return inner_.send_text(std::move(id), std::move(text));
  }
  // The cancel signal goes on by reference, so notifying the caller's object reaches the inner
  // engine. It has to stay alive until the sample is done.
  Result<codex::EngineSample> thread_sample(std::string id, std::string turn, std::string prompt,
                                            base::Notify& cancel) override {
    return inner_.thread_sample(std::move(id), std::move(turn), std::move(prompt), cancel);
  }
  Result<void> thread_revert(std::string id, std::string turn) override {
    return inner_.thread_revert(std::move(id), std::move(turn));
  }
  Result<codex::EngineTurn> turn_start(std::string id, std::vector<codex::TurnInput> input) override {
    return inner_.turn_start(std::move(id), std::move(input));
  }
  Result<void> turn_interrupt(std::string id, std::string turn) override {
    return inner_.turn_interrupt(std::move(id), std::move(turn));
  }
  Result<void> turn_steer(std::string id, std::string turn, std::string client,
                          std::vector<codex::TurnInput> input) override {
    return inner_.turn_steer(std::move(id), std::move(turn), std::move(client), std::move(input));
  }
  Result<void> respond_server_request(codex::RequestId id, json result) override {
    return inner_.respond_server_request(std::move(id), std::move(result));
  }
  Result<void> reject_server_request(codex::RequestId id) override {
    return inner_.reject_server_request(std::move(id));
  }
  // Subscribers come from the inner engine, so its real events are what the caller sees.
  std::shared_ptr<agent::EventSubscriber> events() override { return inner_.events(); }
  // This one is a coroutine, because it must act after the inner call. The wrapper has to live
  // until it completes.
  Result<void> shutdown() override {
    auto stopped = co_await inner_.shutdown();
    // A genuine failure is reported as it is. Getting the text of error() thus tells a test that
    // the real shutdown went through.
    if (!stopped) co_return stopped;
    co_return std::unexpected(error());
  }

 private:
  codex::AgentEngine& inner_;
};

}  // namespace kestrova::runtime::engine_double
