#pragma once

// The hosted model catalog download of `refresh_managed_models`.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kestrova::runtime::account {
class AccountClient;
}

namespace kestrova::desktop::commands {

inline constexpr std::chrono::milliseconds kHostedCatalogLimit{5000};
inline constexpr std::size_t kHostedCatalogBytes = 65536;

// GET "model/catalog" of the client's service within 5 s: the body of a
// 2xx reply of at most 65,536 bytes, or none for any failure (no usable
// service, no reply, an interrupted or oversized body, another status).
// Blocks; run it on a worker.
std::optional<std::string> download_hosted_catalog(const runtime::account::AccountClient& client);

}  // namespace kestrova::desktop::commands
