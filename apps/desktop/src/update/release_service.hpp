#pragma once

// The release service's own account client, created once at start-up: the
// research release check asks the account service for the release list on a
// copy of it, one per request.

#include <memory>
#include <mutex>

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

 private:
  mutable std::mutex mutex_;
  runtime::account::AccountClient client_;
};

}  // namespace kestrova::desktop::update
