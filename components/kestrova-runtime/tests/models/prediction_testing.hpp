/*
 * Opens a runtime on engine and task doubles, but with the real cancel entry for predictions, and
 * waits until its environment check has finished so that sending works. A test then usually makes
 * a finished run, binds it to an engine thread and turn, and builds a source whose double records
 * what was sampled. Sources reach the runtime's shared list only through the fixture's keep step,
 * under the list's mutex.
 */
#pragma once

// What the prediction tests share: a runtime whose messages can be sent,
// finished runs of a thread, and kept sources with engine doubles.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "../profiles/runtime_testing.hpp"
#include "engine_double.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/runtime/models/message_predictions.hpp"
#include "kestrova/runtime/profiles/environment.hpp"

namespace kestrova::runtime::prediction_testing {

using namespace runtime_testing;
using profiles_testing::TempDir;
using engine_double::EngineDouble;
using engine_double::EngineRecord;
namespace mp = message_predictions;

class PredictionRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeFunctions functions = doubles_.table(loop_);
    functions.cancel_running = mp::cancel_running_entry(loop_.executor());
    auto opened = ProfileRuntime::open(account_config(dir_.path()), provider_list(), std::move(functions));
    ASSERT_TRUE(opened) << opened.error();
    runtime_ = *opened;
    runtime_->set_research_data(std::make_shared<ReadyData>());
    // A ready execution environment, so that messages can be sent.
    doubles_.tasks_end.set = true;
    ASSERT_TRUE(environment::check(*runtime_, false));
    // The check goes on after the call returns. A gate that is locked at the moment counts as not
    // ready yet, so the poll simply tries again.
    ASSERT_TRUE(eventually([&] {
      auto gate = runtime_->execution_gate().try_lock();
      return gate && !gate->any_running();
    }));
  }
  // Lets task doubles end, even if a test held them back, before the runtime is dropped.
  void TearDown() override {
    doubles_.tasks_end.set = true;
    runtime_.reset();
  }

  // A run of a thread that finished now, the thread's latest.
  core::Run finished_run(std::optional<std::string> thread = std::nullopt) {
    auto request = new_thread_request();
    request.thread_id = thread;
    auto run = runtime_->send(request);
    // Throws because the ASSERT macros need a function that returns void.
    if (!run) throw std::runtime_error(run.error());
    // No engine runs here; the row is set to succeeded directly.
    runtime_->with_store([&](core::Store& store) {
      EXPECT_TRUE(store.connection().execute("UPDATE runs SET status='succeeded', finished_at=?2 WHERE id=?1",
                                             run->id, base::now_ms()));
    });
    return *run;
  }

  // Records the run's engine thread and turn, as a turn does.
  void bind(const core::Run& run, const std::string& engine_thread, const std::string& turn) {
    // For a second run of the same thread the first engine thread stays and the new argument is
    // ignored; only the turn row is added.
    runtime_->with_store([&](core::Store& store) {
      EXPECT_TRUE(store.connection().execute("INSERT OR IGNORE INTO engine_bindings VALUES(?1,?2,'0.164.0',?1)",
                                             run.thread_id, engine_thread));
      EXPECT_TRUE(store.connection().execute("INSERT INTO run_turns VALUES(?1,?2,?3)", run.id, run.thread_id, turn));
    });
  }

  // The gateway is left null, so predict() refuses this source until a test puts one in.
  PredictionSource source(std::string thread, std::shared_ptr<EngineRecord> record,
                          std::optional<std::string> shutdown_error = std::nullopt) {
    return PredictionSource{std::move(thread), nullptr, nullptr,
                            std::make_shared<EngineDouble>(std::move(record), std::move(shutdown_error)), nullptr};
  }
  void keep(PredictionSource kept) {
    std::lock_guard lock(runtime_->prediction_sources_mutex());
    runtime_->prediction_sources().push_back(std::move(kept));
  }
  std::size_t kept() {
    std::lock_guard lock(runtime_->prediction_sources_mutex());
    return runtime_->prediction_sources().size();
  }

  TempDir dir_;
  Loop loop_;
  Doubles doubles_;
  std::shared_ptr<ProfileRuntime> runtime_;
};

}  // namespace kestrova::runtime::prediction_testing
