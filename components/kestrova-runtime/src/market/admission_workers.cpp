#include "kestrova/runtime/market/admission_workers.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "kestrova/runtime/services/runtime_workers.hpp"

namespace kestrova::runtime::data_admission {

boost::asio::awaitable<TextResult<>> admitted_on_workers(std::shared_ptr<ProfileRuntime> runtime) {
  auto outcome = std::make_shared<std::optional<TextResult<>>>();
  std::function<void()> check = [runtime, outcome]() { outcome->emplace(admitted(*runtime)); };
  co_await runtime_workers::run(std::move(runtime), std::move(check));
  co_return std::move(**outcome);
}

}  // namespace kestrova::runtime::data_admission
