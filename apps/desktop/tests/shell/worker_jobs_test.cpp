// The thread and settings reads and the submission run as jobs on the worker
// pool that own their call and its lease: with every thread that runs command
// tasks held up, they still answer and their lease is given back, so no
// awaiting task keeps it; the submission's market-data admission runs on a
// worker thread.

#include <boost/asio/post.hpp>

#include <atomic>
#include <future>

#include "command_modules_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;

// The desktop runtime of DesktopOnHeadlessShell runs its tasks on 3 threads.
constexpr int kTaskThreads = 3;

// Holds every task thread of the desktop runtime until it goes out of scope.
class HeldTaskThreads {
 public:
  explicit HeldTaskThreads(DesktopRuntime& runtime) : released_(release_.get_future().share()) {
    for (int i = 0; i < kTaskThreads; ++i) {
      asio::post(runtime.executor(), [this, released = released_] {
        ++held_;
        released.wait();
      });
    }
    for (int i = 0; i < 4000 && held_ < kTaskThreads; ++i) std::this_thread::sleep_for(5ms);
    // A further task finds no thread free.
    asio::post(runtime.executor(), [probe = probe_] { *probe = true; });
    std::this_thread::sleep_for(100ms);
  }
  ~HeldTaskThreads() { release_.set_value(); }

  bool all_held() const { return held_ == kTaskThreads && !*probe_; }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<int> held_{0};
  std::shared_ptr<std::atomic<bool>> probe_ = std::make_shared<std::atomic<bool>>(false);
};

// Admits, and counts the checks made off the desktop's worker pool.
class WorkerAdmission : public runtime::DataReadiness {
 public:
  explicit WorkerAdmission(DesktopRuntime& runtime) : runtime_(runtime) {}
  core::TextResult<> check_ready() override {
    ++checks;
    if (!runtime_.workers().executor().running_in_this_thread()) ++off_workers;
    return {};
  }
  std::atomic<int> checks{0};
  std::atomic<int> off_workers{0};

 private:
  DesktopRuntime& runtime_;
};

using WorkerJobs = CommandModuleTest;

TEST_F(WorkerJobs, ThreadAndSettingsReadsAnswerWhileNoCommandTaskCanRun) {
  start();
  const core::Run run = running();
  HeldTaskThreads held(desktop.runtime());
  ASSERT_TRUE(held.all_held());

  const InvokeOutcome conversation = call("conversation", {{"threadId", run.thread_id}});
  ASSERT_TRUE(conversation.ok) << conversation.value.dump();
  EXPECT_TRUE(conversation.value.is_object());
  const InvokeOutcome directory = call("thread_directory", {{"threadId", run.thread_id}});
  ASSERT_TRUE(directory.ok) << directory.value.dump();
  EXPECT_FALSE(directory.value.get<std::string>().empty());
  const InvokeOutcome general = call("general_get");
  ASSERT_TRUE(general.ok) << general.value.dump();
  EXPECT_TRUE(general.value.is_object());
  // A failing read answers its text the same way.
  const InvokeOutcome missing = call("conversation", {{"threadId", "no-such-thread"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value.is_string());
  // Each job gave its lease back as it ended; no task was there to hold one.
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

TEST_F(WorkerJobs, TheSubmissionAndItsAdmissionRunOnAWorker) {
  start();
  auto admission = std::make_shared<WorkerAdmission>(desktop.runtime());
  rt->set_research_data(admission);
  HeldTaskThreads held(desktop.runtime());
  ASSERT_TRUE(held.all_held());

  const InvokeOutcome submitted = call("submit", {{"request", base::json::to_value(composer(std::nullopt))}});
  ASSERT_TRUE(submitted.ok) << submitted.value.dump();
  EXPECT_EQ(runs->count(), 1u);
  EXPECT_GE(admission->checks.load(), 1);
  EXPECT_EQ(admission->off_workers.load(), 0);
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
