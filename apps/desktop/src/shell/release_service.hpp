#pragma once

// The release service's own account client, created once at start-up: the
// research release check asks the account service for the release list on a
// copy of it, one per request. Created with the update tasks, kept here
// so that the studio's check reaches it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kestrova/runtime/account/account.hpp"

namespace kestrova::desktop::update {

class ReleaseService {
 public:
  explicit ReleaseService(runtime::account::AccountClient client) : client_(std::move(client)) {}

  // A copy for one request (it shares the HTTP client).
  runtime::account::AccountClient client() const {
    std::lock_guard lock(mutex_);
    return client_;
  }

  // Packages whose last download failed its size or digest check, by the
  // asset's address and digest: the automatic pass leaves them alone for a
  // while instead of fetching them again on every retry.
  void record_failed_package(const std::string& key, std::uint64_t at_ms) {
    std::lock_guard lock(mutex_);
    failed_[key] = at_ms;
  }
  void clear_failed_package(const std::string& key) {
    std::lock_guard lock(mutex_);
    failed_.erase(key);
  }
  bool failed_recently(const std::string& key, std::uint64_t now_ms, std::uint64_t window_ms) const {
    std::lock_guard lock(mutex_);
    const auto found = failed_.find(key);
    return found != failed_.end() && now_ms >= found->second && now_ms - found->second < window_ms;
  }

 private:
  mutable std::mutex mutex_;
  runtime::account::AccountClient client_;
  std::map<std::string, std::uint64_t> failed_;
};

}  // namespace kestrova::desktop::update
