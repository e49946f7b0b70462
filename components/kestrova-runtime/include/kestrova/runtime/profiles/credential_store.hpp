#pragma once

// The process's one door to the credential service: API keys of model
// configurations and provider connections, the account's sign-in token, the
// local account record and the client identity. Callers choose the target
// names ("Kestrova/v3/<64 hex>/..."); the store knows nothing of their meaning.
//
// Every call of the service runs on one worker thread ("kestrova-creden", the
// system's 15-byte cut of "kestrova-credentials"), started on first use and
// never stopped: jobs run one at a time in the order they were queued, so two
// operations on one target never interleave. Callers on any thread block
// until their job is answered; there is no time limit.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/secret_text.hpp"
#include "kestrova/platform/credentials.hpp"

namespace kestrova::runtime::credential_store {

inline constexpr std::size_t kMaxSecretBytes = 2560;

inline constexpr std::string_view kStartFailedMessage = "无法启动凭据存储服务";
inline constexpr std::string_view kStoppedMessage = "凭据存储服务已停止";
inline constexpr std::string_view kNoReplyMessage = "凭据存储服务未返回结果";
inline constexpr std::string_view kInvalidSecretMessage = "API Key 为空、过长或含有无效字符";
inline constexpr std::string_view kBadEncodingMessage = "API Key 编码无效";
// A read of a credential the system keyring keeps locked (its unlock refused
// or not possible): the credential is there but cannot be read now.
inline constexpr std::string_view kLockedMessage = "系统钥匙环已锁定，无法读取凭据，请解锁后重试";
inline constexpr std::string_view kLockedWriteMessage = "系统钥匙环已锁定，无法保存凭据，配置尚未保存，请解锁后重试";

// How a removal ended: the credential is gone (or there was none), it stays
// because the keyring is locked, or it stays for another reason.
enum class Removal { removed, locked, failed };

using ReadResult = std::expected<std::optional<base::SecretText>, std::string>;
using WriteResult = std::expected<void, std::string>;

// One worker and its backend. The process uses one (below); tests make their
// own over a memory backend.
class CredentialStore {
 public:
  using BackendFactory = std::function<std::unique_ptr<platform::credentials::Backend>()>;
  // Starts `body` on a new detached thread; false when no thread could be made.
  using ThreadStarter = std::function<bool(std::function<void()> body)>;

  // `make_backend` runs on the worker thread, once, when it starts.
  explicit CredentialStore(BackendFactory make_backend, ThreadStarter start_thread = {});
  ~CredentialStore();
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // The secret of `target`; none when no credential of that target exists.
  // A credential the keyring keeps locked fails with kLockedMessage.
  ReadResult read(std::string_view target);
  // The secrets of `targets` that are stored and readable as text, in no
  // particular order; the others are left out.
  std::vector<base::SecretText> read_each(const std::vector<std::string>& targets);
  // Creates or replaces the credential; the secret must be 1 to 2560 bytes
  // without control characters. A failed write keeps the earlier secret.
  WriteResult write(std::string_view target, std::string_view secret);
  // True when no credential of `target` remains (removed now, or there was
  // none); false when the service refused or the store is unreachable.
  bool remove(std::string_view target);
  // As `remove`, saying why a credential stays.
  Removal remove_reporting(std::string_view target);

  struct Worker;

 private:
  std::shared_ptr<Worker> worker();

  BackendFactory make_backend_;
  ThreadStarter start_thread_;
  std::once_flag started_;
  std::shared_ptr<Worker> worker_;  // null when the thread could not be started
};

// The process's store over the Secret Service.
CredentialStore& process_store();

ReadResult read(std::string_view target);
std::vector<base::SecretText> read_each(const std::vector<std::string>& targets);
WriteResult write(std::string_view target, std::string_view secret);
bool remove(std::string_view target);
Removal remove_reporting(std::string_view target);

// For tests in a child process: the process's store will fail to start its
// thread. Has an effect only before its first use.
void fail_process_thread_start_for_testing();

}  // namespace kestrova::runtime::credential_store
