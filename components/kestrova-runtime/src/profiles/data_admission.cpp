/*
 * Tells whether research data is ready for use, checking either on the calling thread or on the
 * runtime's workers.
 */
#include "kestrova/runtime/profiles/data_admission.hpp"

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/runtime_workers.hpp"

namespace kestrova::runtime::data_admission {

TextResult<> admitted(ProfileRuntime& runtime) {
  // Held through check_ready, so code that takes the same mutex cannot swap the service during the
  // check.
  std::lock_guard lock(runtime.research_data_mutex());
  const std::shared_ptr<DataReadiness>& service = runtime.research_data();
  if (!service) return std::unexpected(std::string(kDataNotReady));
  return service->check_ready();
}

boost::asio::awaitable<TextResult<>> admitted_on_workers(std::shared_ptr<ProfileRuntime> runtime) {
  auto outcome = std::make_shared<std::optional<TextResult<>>>();
  // Takes its own share of runtime before the next line moves it away.
  std::function<void()> check = [runtime, outcome]() { outcome->emplace(admitted(*runtime)); };
  auto checking = runtime_workers::run(std::move(runtime), std::move(check));
  co_await std::move(checking);
  co_return std::move(**outcome);
}

}  // namespace kestrova::runtime::data_admission
