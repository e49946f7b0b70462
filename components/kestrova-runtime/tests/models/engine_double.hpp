/*
 * Stands in for an agent engine whose calls fail on their own terms, while a shared record tells
 * the test what happened to it. The test keeps one reference to the EngineRecord and hands another
 * to the EngineDouble, so the record can still be read after the owner has destroyed the engine.
 * Most calls go through one helper that answers not_initialized; thread_sample and shutdown are
 * the ones that write to the record and can be made to succeed or fail.
 */
#pragma once

// An engine that is never started: every request fails, shutdown answers
// what the test set and counts, and a shared flag tells whether the object
// is still alive. For the kept prediction engines, whose owner only shuts
// them down or drops them.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrova/codex/engine.hpp"

namespace kestrova::runtime::engine_double {

namespace asio = boost::asio;

// Shared between test and engine. The counters and the flag are atomic, so a test may poll them
// while the engine runs on another thread.
struct EngineRecord {
  std::atomic<int> shutdowns{0};
  std::atomic<bool> alive{true};
  // What thread_sample answers (refused when unset), and what it was asked.
  std::optional<codex::EngineSample> sample;
  // Counts refused calls as well as answered ones.
  std::atomic<int> samples{0};
  // Arguments of the latest call only. They are plain strings, so read them once that call has
  // completed.
  std::string sampled_thread, sampled_turn, sampled_prompt;
};

// The record pointer must not be null: the destructor writes through it, as do shutdown and
// thread_sample.
class EngineDouble : public codex::AgentEngine {
 public:
  // Without an error text, shutdown succeeds; with one, each shutdown fails with it.
  EngineDouble(std::shared_ptr<EngineRecord> record, std::optional<std::string> shutdown_error = std::nullopt)
      : record_(std::move(record)), shutdown_error_(std::move(shutdown_error)) {}
  // Turns false when the last owner lets go, which is how a test sees that an engine was dropped
  // and not just shut down.
  ~EngineDouble() override { record_->alive = false; }

  // A coroutine, so the error arrives when the result is awaited, not when the method is called.
  // The overrides hand its awaitable straight back and ignore their arguments.
  template <class T>
  static asio::awaitable<codex::EngineResult<T>> refused() {
    co_return std::unexpected(codex::AgentError::not_initialized());
  }
  asio::awaitable<codex::EngineResult<codex::EngineInfo>> initialize() override { return refused<codex::EngineInfo>(); }
  asio::awaitable<codex::EngineResult<nlohmann::json>> model_list() override { return refused<nlohmann::json>(); }
  asio::awaitable<codex::EngineResult<void>> skills_extra_roots_set(std::vector<std::filesystem::path>) override {
    return refused<void>();
  }
  asio::awaitable<codex::EngineResult<codex::SkillCatalog>> skills_list(std::filesystem::path) override {
    return refused<codex::SkillCatalog>();
  }
  asio::awaitable<codex::EngineResult<void>> skills_config_write(std::filesystem::path, std::filesystem::path,
                                                                 bool) override {
    return refused<void>();
  }
  asio::awaitable<codex::EngineResult<codex::EngineThread>> thread_start(codex::ThreadOptions) override {
    return refused<codex::EngineThread>();
  }
  asio::awaitable<codex::EngineResult<codex::EngineThread>> thread_resume(std::string, codex::ThreadOptions) override {
    return refused<codex::EngineThread>();
  }
  asio::awaitable<codex::EngineResult<nlohmann::json>> thread_read(std::string) override {
    return refused<nlohmann::json>();
  }
  asio::awaitable<codex::EngineResult<codex::EngineThread>> thread_fork(std::string, codex::ThreadOptions) override {
    return refused<codex::EngineThread>();
  }
  asio::awaitable<codex::EngineResult<codex::EngineTurn>> send_text(std::string, std::string) override {
    return refused<codex::EngineTurn>();
  }
  // Notes the call before it decides on the answer, so a refused sample leaves its traces too. The
  // cancel signal is not looked at, since the answer comes without any waiting.
  asio::awaitable<codex::EngineResult<codex::EngineSample>> thread_sample(std::string thread, std::string turn,
                                                                          std::string prompt, base::Notify&) override {
    ++record_->samples;
    record_->sampled_thread = std::move(thread);
    record_->sampled_turn = std::move(turn);
    record_->sampled_prompt = std::move(prompt);
    if (!record_->sample) co_return std::unexpected(codex::AgentError::not_initialized());
    // Returns a copy; the record keeps its sample for further calls.
    co_return *record_->sample;
  }
  asio::awaitable<codex::EngineResult<void>> thread_revert(std::string, std::string) override { return refused<void>(); }
  asio::awaitable<codex::EngineResult<codex::EngineTurn>> turn_start(std::string, std::vector<codex::TurnInput>) override {
    return refused<codex::EngineTurn>();
  }
  asio::awaitable<codex::EngineResult<void>> turn_interrupt(std::string, std::string) override { return refused<void>(); }
  asio::awaitable<codex::EngineResult<void>> turn_steer(std::string, std::string, std::string,
                                                        std::vector<codex::TurnInput>) override {
    return refused<void>();
  }
  asio::awaitable<codex::EngineResult<void>> respond_server_request(codex::RequestId, nlohmann::json) override {
    return refused<void>();
  }
  asio::awaitable<codex::EngineResult<void>> reject_server_request(codex::RequestId) override { return refused<void>(); }
  // There is no event stream, so whoever uses this double must cope with a null subscriber.
  std::shared_ptr<agent::EventSubscriber> events() override { return nullptr; }
  asio::awaitable<codex::EngineResult<void>> shutdown() override {
    // Counted ahead of the error check, so failed attempts show up in the count as well.
    ++record_->shutdowns;
    if (shutdown_error_) co_return std::unexpected(codex::AgentError::config(*shutdown_error_));
    co_return codex::EngineResult<void>{};
  }

 private:
  std::shared_ptr<EngineRecord> record_;
  std::optional<std::string> shutdown_error_;
};

}  // namespace kestrova::runtime::engine_double
