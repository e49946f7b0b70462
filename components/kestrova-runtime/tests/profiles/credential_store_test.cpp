// The credential store over a memory backend: failure texts with the
// service's codes, the worker thread and its ordering, and a worker that
// cannot start.

#include "kestrova/runtime/profiles/credential_store.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::runtime::credential_store {
namespace {

using platform::credentials::MemoryBackend;

// Exercises CredentialStore without a keyring: calls go through the store to a backend made by the
// factory it was given, and come back as values or as the texts users see. One group of tests sets
// failures in a memory backend and reads the resulting messages; another records which thread the
// backend is called on and in what order. The last two make the worker's start fail, for a store
// of their own and for the one behind the free functions.
std::string read_error(const ReadResult& result) { return result ? "" : result.error(); }
std::string write_error(const WriteResult& result) { return result ? "" : result.error(); }

// The test and the backend hold the same shared state, so failures and items can be changed while
// the store is in use. `shared` must stay declared before `store`, whose initialiser copies it.
struct MemoryStore {
  std::shared_ptr<MemoryBackend::Shared> shared = std::make_shared<MemoryBackend::Shared>();
  CredentialStore store{[shared = shared] { return std::make_unique<MemoryBackend>(shared); }};
};

TEST(CredentialStore, ServiceFailuresCarryTheirCodesAndKeepTheOldSecret) {
  MemoryStore memory;
  ASSERT_TRUE(memory.store.write("t", "sk-old"));
  // A set failure applies to each following call of its kind until it is reset; the number is the
  // one that appears in the message.
  memory.shared->failures.write = 5;
  EXPECT_EQ(write_error(memory.store.write("t", "sk-new")), "无法写入 Windows 凭据管理器（系统错误 5），配置尚未保存");
  memory.shared->failures.write.reset();
  EXPECT_EQ((*memory.store.read("t"))->view(), "sk-old");

  memory.shared->failures.read = 1234;
  EXPECT_EQ(read_error(memory.store.read("t")), "无法读取 Windows 凭据（系统错误 1234），请重新填写");
  memory.shared->failures.remove = 5;
  EXPECT_FALSE(memory.store.remove("t"));
  // `remove` only tells success from failure; `remove_reporting` also tells a failed removal from
  // a locked keyring.
  EXPECT_EQ(memory.store.remove_reporting("t"), Removal::failed);
  // A locked keyring: the credential is there, not absent, and says why it stays.
  memory.shared->failures.read = platform::credentials::kLocked;
  memory.shared->failures.remove = platform::credentials::kLocked;
  EXPECT_EQ(read_error(memory.store.read("t")), kLockedMessage);
  EXPECT_EQ(memory.store.remove_reporting("t"), Removal::locked);
  // Clears the read and remove failures together. The item outlived four refused removals and goes
  // with the first one that is allowed.
  memory.shared->failures = {};
  EXPECT_TRUE(memory.store.remove("t"));
  EXPECT_FALSE(*memory.store.read("t"));
}

TEST(CredentialStore, StoredBytesThatAreNotUtf8AreRefusedOnRead) {
  MemoryStore memory;
  // Put straight into the backend's items, so the bytes do not pass through the store's write.
  memory.shared->items["t"] = "\xff\xfe";
  EXPECT_EQ(read_error(memory.store.read("t")), "API Key 编码无效");
}

// The backend notes the thread of every call and the order of writes per target.
class RecordingBackend final : public platform::credentials::Backend {
 public:
  // Held by both test and backend, so it can still be read whatever becomes of the backend. The
  // mutex guards both containers.
  struct Log {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::map<std::string, std::vector<std::string>> writes;
  };
  explicit RecordingBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::expected<std::optional<base::SecretText>, platform::credentials::FailureCode> read(std::string_view) override {
    note();
    return std::optional<base::SecretText>();
  }
  std::expected<void, platform::credentials::FailureCode> write(std::string_view target, std::string_view secret) override {
    // `note` takes and releases the log's mutex itself. It has to come before the lock below,
    // because a std::mutex cannot be locked twice by one thread.
    note();
    std::lock_guard lock(log_->mutex);
    log_->writes[std::string(target)].emplace_back(secret);
    return {};
  }
  std::expected<void, platform::credentials::FailureCode> remove(std::string_view) override {
    note();
    return {};
  }

 private:
  void note() {
    std::lock_guard lock(log_->mutex);
    log_->threads.insert(std::this_thread::get_id());
  }
  std::shared_ptr<Log> log_;
};

TEST(CredentialStore, JobsOfManyCallersRunOnOneThreadInTheirOrder) {
  auto log = std::make_shared<RecordingBackend::Log>();
  CredentialStore store([log] { return std::make_unique<RecordingBackend>(log); });
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&store, t] {
      const std::string target = "target-" + std::to_string(t);
      // Each caller has its own target and makes 100 writes, with a read after j = 0, 10, ... 90,
      // so reads are queued between the writes.
      for (int j = 0; j < 100; ++j) {
        EXPECT_TRUE(store.write(target, "secret-" + std::to_string(j)));
        if (j % 10 == 0) {
          EXPECT_TRUE(store.read(target));
        }
      }
    });
  }
  // After the joins no caller is left to add a job, so the log is read below without its mutex.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(log->threads.size(), 1u);
  EXPECT_EQ(log->threads.count(std::this_thread::get_id()), 0u);
  ASSERT_EQ(log->writes.size(), 16u);
  for (const auto& [target, writes] : log->writes) {
    ASSERT_EQ(writes.size(), 100u) << target;
    for (int j = 0; j < 100; ++j) EXPECT_EQ(writes[j], "secret-" + std::to_string(j)) << target;
  }
}

TEST(CredentialStore, AWorkerThatCannotStartFailsEveryCallWithoutRetrying) {
  int starts = 0;
  CredentialStore store([] { return std::unique_ptr<platform::credentials::Backend>(); },
                        [&starts](std::function<void()>) {
                          ++starts;
                          // Reports that no thread was started and drops the function it was
                          // given, so nothing runs the factory above.
                          return false;
                        });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_error(store.read("t")), "无法启动凭据存储服务");
    EXPECT_EQ(write_error(store.write("t", "sk")), "无法启动凭据存储服务");
    EXPECT_FALSE(store.remove("t"));
  }
  // Nine calls, one attempt: the failed start is remembered.
  EXPECT_EQ(starts, 1);
}

TEST(CredentialStore, TheProcessStoreThatCannotStartFailsInThatProcess) {
  // Forked so that the forced failure stays in the child and cannot reach the store other tests of
  // this program use.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fail_process_thread_start_for_testing();
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
      ok = ok && read_error(read("t")) == "无法启动凭据存储服务";
      ok = ok && write_error(write("t", "sk")) == "无法启动凭据存储服务";
      ok = ok && !remove("t");
    }
    // A failed expectation in the child would not reach the parent's results, so the outcome
    // travels as the exit code. `_exit` leaves without running the exit handlers inherited from
    // the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a child killed by a signal from one that ended by itself; only then does the exit code
  // mean something.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestrova::runtime::credential_store
