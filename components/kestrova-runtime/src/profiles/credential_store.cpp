/*
 * Runs credential reads, writes and removals one at a time on a single worker thread that owns the
 * backend. A public method starts that thread if needed, queues a job through call and blocks on a
 * future until the job has replied. Jobs run in the order they were queued, so a read queued after
 * a write reaches the backend after that write. The free functions at the end forward to one
 * process-wide store.
 */
#include "kestrova/runtime/profiles/credential_store.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "kestrova/base/text.hpp"

namespace kestrova::runtime::credential_store {

namespace {

using platform::credentials::Backend;

// Reports a thread the system refused as false, which worker() turns into a store without a
// worker.
bool start_detached_thread(std::function<void()> body) {
  try {
    std::thread thread(std::move(body));
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// C0, DEL and C1: tab (0x09), 0x7F and 0x85 are control characters, 0xA0 is not.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The size limit is in bytes, not characters. Each pass decodes one scalar and drops its bytes, so
// multi-byte characters are tested whole.
bool is_acceptable_secret(std::string_view secret) {
  if (secret.empty() || secret.size() > kMaxSecretBytes || !base::is_valid_utf8(secret)) return false;
  while (!secret.empty()) {
    const auto decoded = base::decode_scalar(secret);
    if (!decoded || is_control(decoded->scalar)) return false;
    secret.remove_prefix(decoded->length);
  }
  return true;
}

std::string read_failure(platform::credentials::FailureCode code) {
  if (code == platform::credentials::kLocked) return std::string(kLockedMessage);
  return "无法读取 Windows 凭据（系统错误 " + std::to_string(code) + "），请重新填写";
}

std::string write_failure(platform::credentials::FailureCode code) {
  if (code == platform::credentials::kLocked) return std::string(kLockedWriteMessage);
  return "无法写入 Windows 凭据管理器（系统错误 " + std::to_string(code) + "），配置尚未保存";
}

std::atomic<bool> process_start_fails{false};

}  // namespace

// The queue between callers and the worker thread. Callers hold a share of it
// while they queue; the worker holds one for its life.
struct CredentialStore::Worker {
  using Job = std::function<void(Backend&)>;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;

  void push(Job job) {
    {
      // The lock ends before notify_one, so the woken worker need not wait for this caller to let
      // go of it.
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
  }

  void run(const BackendFactory& make_backend) {
    // Exactly 15 characters: Linux thread names hold 16 bytes with the terminating NUL, and a
    // longer name is rejected.
    pthread_setname_np(pthread_self(), "kestrova-creden");
    // Made on the worker thread and used by its jobs alone, so the backend object is not shared
    // between threads.
    const std::unique_ptr<Backend> backend = make_backend();
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups and a job pushed before the wait began.
        wake.wait(lock, [&] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs without the lock, so callers can queue while a slow backend call is under way.
      job(*backend);
    }
  }
};

CredentialStore::CredentialStore(BackendFactory make_backend, ThreadStarter start_thread)
    : make_backend_(std::move(make_backend)),
      start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(start_detached_thread)) {}

// The worker thread is never joined: it keeps its own share of the queue and
// of the factory and waits for jobs until the process ends.
CredentialStore::~CredentialStore() = default;

std::shared_ptr<CredentialStore::Worker> CredentialStore::worker() {
  // One attempt per store: if the starter returns false, worker_ stays null and later calls fail
  // without trying again.
  std::call_once(started_, [&] {
    auto worker = std::make_shared<Worker>();
    auto factory = std::make_shared<BackendFactory>(make_backend_);
    if (start_thread_([worker, factory] { worker->run(*factory); })) worker_ = std::move(worker);
  });
  return worker_;
}

namespace {

// Queues `work` and waits for its reply; `stopped` and `no_reply` are what the
// caller answers when the job cannot be queued or nobody answered.
template <class Reply>
Reply call(const std::shared_ptr<CredentialStore::Worker>& worker, std::function<Reply(Backend&)> work, Reply no_reply) {
  // Shared because std::function needs a copyable callable and a promise is move-only.
  auto reply = std::make_shared<std::promise<Reply>>();
  std::future<Reply> answer = reply->get_future();
  worker->push([reply, work = std::move(work)](Backend& backend) mutable { reply->set_value(work(backend)); });
  try {
    // Throws future_error when the job was destroyed without setting a value.
    return answer.get();
  } catch (const std::future_error&) {
    return no_reply;
  }
}

}  // namespace

ReadResult CredentialStore::read(std::string_view target) {
  auto queue = worker();
  if (!queue) return std::unexpected(std::string(kStartFailedMessage));
  std::string name(target);
  return call<ReadResult>(
      queue,
      [name](Backend& backend) -> ReadResult {
        auto stored = backend.read(name);
        if (!stored) return std::unexpected(read_failure(stored.error()));
        // An empty optional passes through unchanged; a value that is present has to be UTF-8.
        if (*stored && !base::is_valid_utf8((*stored)->view())) return std::unexpected(std::string(kBadEncodingMessage));
        return std::move(*stored);
      },
      ReadResult(std::unexpected(std::string(kNoReplyMessage))));
}

std::vector<base::SecretText> CredentialStore::read_each(const std::vector<std::string>& targets) {
  auto queue = worker();
  if (!queue) return {};
  return call<std::vector<base::SecretText>>(
      queue,
      [targets](Backend& backend) {
        std::vector<base::SecretText> found = backend.read_each(targets);
        // Drops badly encoded entries silently, where read reports them, so positions in the
        // result need not match those in targets.
        std::erase_if(found, [](const base::SecretText& text) { return !base::is_valid_utf8(text.view()); });
        return found;
      },
      {});
}

WriteResult CredentialStore::write(std::string_view target, std::string_view secret) {
  auto queue = worker();
  if (!queue) return std::unexpected(std::string(kStartFailedMessage));
  std::string name(target);
  // The job's own copy of the secret, cleared before the reply is set; the caller's text is left
  // as it is.
  auto copy = std::make_shared<base::SecretText>(secret);
  return call<WriteResult>(
      queue,
      [name, copy](Backend& backend) -> WriteResult {
        WriteResult result;
        if (!is_acceptable_secret(copy->view())) {
          result = std::unexpected(std::string(kInvalidSecretMessage));
        } else if (auto written = backend.write(name, copy->view()); !written) {
          result = std::unexpected(write_failure(written.error()));
        }
        copy->clear();
        return result;
      },
      WriteResult(std::unexpected(std::string(kNoReplyMessage))));
}

// Locked and failed both become false; remove_reporting tells them apart.
bool CredentialStore::remove(std::string_view target) { return remove_reporting(target) == Removal::removed; }

Removal CredentialStore::remove_reporting(std::string_view target) {
  auto queue = worker();
  if (!queue) return Removal::failed;
  std::string name(target);
  return call<Removal>(
      queue,
      [name](Backend& backend) {
        auto removed = backend.remove(name);
        if (removed) return Removal::removed;
        return removed.error() == platform::credentials::kLocked ? Removal::locked : Removal::failed;
      },
      Removal::failed);
}

CredentialStore& process_store() {
  // The starter reads the flag at the first call that needs the worker, so the test switch has to
  // be set before then to have an effect.
  static CredentialStore store(
      [] { return platform::credentials::secret_service(); },
      [](std::function<void()> body) { return !process_start_fails.load() && start_detached_thread(std::move(body)); });
  return store;
}

ReadResult read(std::string_view target) { return process_store().read(target); }
std::vector<base::SecretText> read_each(const std::vector<std::string>& targets) {
  return process_store().read_each(targets);
}
WriteResult write(std::string_view target, std::string_view secret) { return process_store().write(target, secret); }
bool remove(std::string_view target) { return process_store().remove(target); }
Removal remove_reporting(std::string_view target) { return process_store().remove_reporting(target); }

void fail_process_thread_start_for_testing() { process_start_fails.store(true); }

}  // namespace kestrova::runtime::credential_store
