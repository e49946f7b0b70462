#pragma once

// What the tests of the catalog, transfer and download requests share: a
// data root, the fixture account service with the fixture data service on
// it, a signed-in account whose token sits in a memory credential store, the
// data service opened on the root with the fixture's hosts and connect-to
// mapping, a worker pool and an io_context thread that runs the coroutines.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/data_service.hpp"
#include "market_testing.hpp"

namespace kestrova::runtime::market_testing {

// An io_context on a thread of its own.
class FixtureLoop {
 public:
  FixtureLoop() : thread_([this] { io_.run(); }) {}
  ~FixtureLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

// Polls `done` every 10 ms for at most 30 s (generous: the machine may be busy).
template <class F>
bool data_eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Every file name below `root` that begins with ".tmp".
inline std::vector<std::string> temporaries_below(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path().string());
  }
  return found;
}

// The folders directly below `root`.
inline std::vector<std::string> folders_in(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory()) found.push_back(entry.path().filename().string());
  }
  return found;
}

class DataFixtureTest : public ::testing::Test {
 protected:
  using Service = test_support::FixtureDataService;

  DataFixtureTest() {
    shared_->items[client_.credential_target()] = token_;
    DataSettings settings;
    settings.hosts = ObjectHosts{data_.dataset_host(), data_.object_suffix()};
    settings.transfer = account_http::TransferSettings{data_.ca_file(), data_.connect_to()};
    settings.transfer_limits = account_http::Limits{std::chrono::milliseconds(10000), std::chrono::milliseconds(60000),
                                                    std::chrono::milliseconds(60000)};
    service_ = data_local::init(dir_.path(), client_, settings);
  }

  fs::path market() const { return dir_.path() / "market-data"; }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return loop_.run(std::move(op));
  }

  // Called with each request the account service reads, before its answer.
  void on_request(std::function<void(const test_support::AccountServiceRequest&)> observer) {
    std::lock_guard lock(observer_->mutex);
    observer_->call = std::move(observer);
  }

  // The data/ requests of `method` and `path`.
  std::vector<test_support::AccountServiceRequest> requests_of(const std::string& method,
                                                               const std::string& path) const {
    auto all = data_.requests();
    std::erase_if(all, [&](const auto& request) { return request.method != method || request.path != path; });
    return all;
  }

  struct Observer {
    std::mutex mutex;
    std::function<void(const test_support::AccountServiceRequest&)> call;
  };

  TempDir dir_;
  std::shared_ptr<platform::credentials::MemoryBackend::Shared> shared_ =
      std::make_shared<platform::credentials::MemoryBackend::Shared>();
  credential_store::CredentialStore store_{
      [shared = shared_] { return std::make_unique<platform::credentials::MemoryBackend>(shared); }};
  std::shared_ptr<Observer> observer_ = std::make_shared<Observer>();
  test_support::FixtureAccountService account_{test_support::FixtureAccountService::Options{
      nullptr, std::nullopt, nullptr, "sms", [observer = observer_](const test_support::AccountServiceRequest& request) {
        std::lock_guard lock(observer->mutex);
        if (observer->call) observer->call(request);
      }}};
  Service data_{account_};
  std::string token_ = account_.sign_in("13800000001");
  account::AccountClient client_ = account::load_service_config(
      std::string(kInstance), std::nullopt, account_.base_url(), std::nullopt, {}, &store_,
      account_http::Limits{std::chrono::milliseconds(10000), std::chrono::milliseconds(30000),
                           std::chrono::milliseconds(30000)});
  base::WorkerPool pool_{4};
  FixtureLoop loop_;
  std::shared_ptr<DataService> service_;
};

}  // namespace kestrova::runtime::market_testing
