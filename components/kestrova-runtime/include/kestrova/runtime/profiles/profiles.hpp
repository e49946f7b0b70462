#pragma once

// The one opened runtime of the application (the guest's or the signed-in
// account's) and the leases through which every command and service reaches
// it. An account switch, an update install and a research update need the
// runtime without other users: the switching state refuses new leases and
// waits until every lease is back; the update guard is the exclusive use of
// an idle runtime. The waiting operations are in profiles_async.hpp.
//
// Lock order: `state` before `saved`, and `state` before a runtime's
// execution gate before its store. Nothing waits while holding either mutex.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime {

inline constexpr std::string_view kGuestScope = "guest";
inline constexpr std::string_view kLeaseSwitching = "账户正在切换，请稍后重试。";
inline constexpr std::string_view kLeaseUpdating = "研究工程正在更新，请稍后重试。";
inline constexpr std::string_view kNoActiveRuntime = "账户尚未就绪";
inline constexpr std::string_view kSuspendSwitching = "应用正在切换状态，请稍后重试。";
inline constexpr std::string_view kInvalidAccountFolder = "账号目录无效";
inline constexpr std::string_view kNoSavedSession = "缺少更新前的会话状态";
inline constexpr std::string_view kAccountClientMissing = "登录服务暂未配置，请稍后重试。";

// The waits' bounds; tests run them short.
struct ProfileTimings {
  std::chrono::milliseconds update_wait{2000};        // begin_update's wait for exclusive use
  std::chrono::milliseconds suspend_wait{250};        // suspend_for_update's wait for the leases
  std::chrono::milliseconds deactivate_wait{60000};   // deactivate's wait for the leases
};

class RuntimeProfiles;

// A counted lease of the active runtime for one operation. Move-only; its end
// gives the lease back.
class ProfileLease {
 public:
  ProfileLease(ProfileLease&& other) noexcept;
  ProfileLease& operator=(ProfileLease&&) = delete;
  ~ProfileLease();

  ProfileRuntime& runtime() const;
  const std::shared_ptr<ProfileRuntime>& shared_runtime() const;

 private:
  friend class RuntimeProfiles;
  ProfileLease(std::shared_ptr<RuntimeProfiles> profiles, std::shared_ptr<ProfileRuntime> runtime);
  std::shared_ptr<RuntimeProfiles> profiles_;
  std::shared_ptr<ProfileRuntime> runtime_;
};

// Exclusive use of an idle runtime for a research update; counts as one
// lease and refuses other leases while it lives. Move-only.
class ProfileUpdateGuard {
 public:
  ProfileUpdateGuard(ProfileUpdateGuard&& other) noexcept;
  ProfileUpdateGuard& operator=(ProfileUpdateGuard&&) = delete;
  ~ProfileUpdateGuard();

  ProfileRuntime& runtime() const { return *runtime_; }

 private:
  friend struct ProfilesAsync;
  ProfileUpdateGuard(std::shared_ptr<RuntimeProfiles> profiles, std::shared_ptr<ProfileRuntime> runtime);
  std::shared_ptr<RuntimeProfiles> profiles_;
  std::shared_ptr<ProfileRuntime> runtime_;
};

// What suspend_for_update answers.
struct Suspended {
  std::shared_ptr<ProfileRuntime> runtime;
};
struct NotIdle {};

// A runtime is idle when its execution gate is free, every task of the gate
// list has finished and no run is queued, running or cancelling.
TextResult<bool> is_idle(ProfileRuntime& runtime);

namespace profiles {
// The scope key of an account: SHA-256 (64 lowercase hex) of the account
// namespace, "|" and the account identifier.
std::string scope_of(const AccountClient& client, std::string_view account);
}  // namespace profiles

class RuntimeProfiles : public std::enable_shared_from_this<RuntimeProfiles> {
 public:
  // Creates the data root (base.profile_dir) and its "temp", a new guest
  // folder, and opens the guest runtime as the active one.
  static TextResult<std::shared_ptr<RuntimeProfiles>> create(ProfileConfig base, ProviderCatalog catalog,
                                                             RuntimeFunctions functions,
                                                             ProfileTimings timings = {});
  ~RuntimeProfiles();

  std::string scope() const;
  bool is_switching() const;
  TextResult<ProfileLease> lease();

  // Opens the account's runtime (the guest's without an account) and makes
  // it active; the replaced runtime is not shut down (deactivate does that).
  TextResult<std::shared_ptr<ProfileRuntime>> activate(const std::optional<std::string>& account,
                                                       const std::shared_ptr<AccountClient>& client);

  // Reopens the runtime that suspend_for_update saved.
  TextResult<std::shared_ptr<ProfileRuntime>> restore_after_update(const std::shared_ptr<AccountClient>& client);

  const ProfileConfig& base() const { return base_; }
  const std::filesystem::path& guest_directory() const { return guest_directory_.path(); }
  const ProfileTimings& timings() const { return timings_; }
  // The count of leases outstanding (an update guard is one), and whether a
  // guard exists: for diagnostics and tests.
  std::uint64_t lease_count() const;
  bool is_updating() const;

  struct ReleaseCounter;  // profiles.cpp

 private:
  friend class ProfileLease;
  friend class ProfileUpdateGuard;
  friend struct ProfilesAsync;

  RuntimeProfiles(ProfileConfig base, ProviderCatalog catalog, RuntimeFunctions functions, ProfileTimings timings,
                  core::CacheLease guest_directory);
  TextResult<std::shared_ptr<ProfileRuntime>> open_runtime(ProfileConfig config) const;
  void notify_released();

  ProfileConfig base_;
  ProviderCatalog catalog_;
  RuntimeFunctions functions_;
  ProfileTimings timings_;
  core::CacheLease guest_directory_;

  mutable std::mutex state_mutex_;
  std::string scope_;
  std::shared_ptr<ProfileRuntime> active_;
  std::uint64_t leases_ = 0;
  bool switching_ = false;
  bool updating_ = false;

  std::shared_ptr<ReleaseCounter> released_;

  std::mutex saved_mutex_;
  std::optional<ProfileConfig> saved_;
};

}  // namespace kestrova::runtime
