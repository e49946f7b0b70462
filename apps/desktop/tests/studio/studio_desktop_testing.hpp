#pragma once

// A desktop of the parts a studio needs, on a data root of its own, for the
// studio tests that start, stop and watch a studio: the desktop's runtime,
// the headless shell, runtime profiles with the guest's runtime active, the
// Studio and its views; and a GET of a build from a studio's page server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "headless_shell.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/startup_sequence.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_idle.hpp"
#include "studio/studio_runtime.hpp"
#include "studio_testing.hpp"

namespace kestrova::desktop::studio::testing {

inline const std::string kLifeChannel = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A loopback connection to the studio's base address `url`
// ("http://127.0.0.1:<port>/<token>"): its descriptor (-1 when nothing
// answers), its host and token.
struct LifeConnection {
  int fd = -1;
  int port = 0;
  std::string host;
  std::string token;
};
inline LifeConnection life_connect(const std::string& url) {
  LifeConnection connection;
  const std::string rest = url.substr(std::string("http://").size());
  connection.host = rest.substr(0, rest.find('/'));
  connection.token = rest.substr(rest.find('/') + 1);
  connection.port = std::stoi(connection.host.substr(connection.host.find(':') + 1));
  connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(connection.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(connection.fd);
    connection.fd = -1;
  }
  return connection;
}

// The status line's code of a GET of `build` below the studio's base
// address, or 0 when nothing answers.
inline int life_get(const std::string& url, const std::string& build) {
  const LifeConnection connection = life_connect(url);
  if (connection.fd < 0) return 0;
  const int fd = connection.fd;
  const std::string& host = connection.host;
  const std::string& token = connection.token;
  const std::string request = "GET /" + token + "/" + build + "/" + kLifeChannel +
                              "?parent=kestrova%3A%2F%2Fapp HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer.substr(9, 3));
}

struct LifeOptions {
  bool git = true;
  std::optional<std::filesystem::path> development{};
  std::chrono::milliseconds update_wait{2000};
};

// The desktop's parts a studio needs, on a data root of its own: the
// desktop's runtime, the headless shell, runtime profiles with the guest's
// runtime active, the Studio (its release folder `release`) and the views.
class LifeDesktop {
 public:
  LifeDesktop(const std::filesystem::path& root, const std::filesystem::path& release, LifeOptions options = {}) : root_(root) {
    desktop_ = std::make_shared<shell::DesktopRuntime>(3, 3);
    window::ShellConfig config;
    config.context = *build_app_context(AssetTable{});
    app_ = std::make_unique<kestrova::testing::HeadlessShell>(std::move(config));
    app_->manage(desktop_);
    runtime::ProfileConfig base;
    base.profile_dir = root / "data";
    base.cache_dir = base.profile_dir / "cache";
    base.log_dir = base.profile_dir / "logs";
    base.temp_dir = base.profile_dir / "temp";
    if (options.git) base.private_git_path = std::filesystem::path("/usr/bin/git");
    base.research_source_path = options.development;
    runtime::ProfileTimings timings;
    timings.update_wait = options.update_wait;
    auto made = runtime::RuntimeProfiles::create(base, runtime::ProviderCatalog{std::string("目录"), std::nullopt, false},
                                                 shell::runtime_functions(*desktop_), timings);
    EXPECT_TRUE(made) << made.error();
    profiles_ = *made;
    app_->manage(profiles_);
    // Kept: the watch's looks at the queue hold the runtime for moments of
    // their own, refusing leases meanwhile.
    runtime_ = profiles_->lease()->shared_runtime();
    studio_ = Studio::create(root / "program", [release](std::string_view name) -> std::optional<std::string> {
      if (name == "KESTROVA_RESEARCH_RELEASE") return release.string();
      return std::nullopt;
    });
    app_->manage(studio_);
    views_ = std::make_shared<Views>();
    app_->manage(views_);
  }
  ~LifeDesktop() {
    run(studio_runtime::stop(*studio_));
    runtime_.reset();
    desktop_->stop();
    app_.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(desktop_->executor(), std::move(task), boost::asio::use_future).get();
  }
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(desktop_->executor(), std::move(task), boost::asio::use_future);
  }

  std::shared_ptr<runtime::ProfileRuntime> active() const { return runtime_; }
  StudioBuildStatus restart(bool guest = false) {
    run(studio_runtime::restart(studio_, *app_, active(), guest));
    return studio_runtime::status(*studio_);
  }
  void stop() { run(studio_runtime::stop(*studio_)); }

  std::vector<std::string> studio_events() const {
    std::vector<std::string> texts;
    for (const auto& event : app_->events()) {
      if (event.name == "studio-changed") texts.push_back(base::json::to_string(event.payload));
    }
    return texts;
  }
  core::ResearchPaths paths() const { return runtime::studio_paths::research_layout(*active()); }
  nlohmann::json state_file(std::string_view name) const {
    return nlohmann::json::parse(file_text(paths().research / "state" / name));
  }
  // The update logs of the research log folder.
  std::vector<std::filesystem::path> update_logs() const {
    std::vector<std::filesystem::path> logs;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(paths().logs, error)) {
      if (entry.path().filename().string().starts_with("update-")) logs.push_back(entry.path());
    }
    return logs;
  }
  // Stores `release` under releases/ and selects it, as a finished download does.
  void select(const test_support::release_packer::PackedRelease& release) {
    auto manifest = studio_download::read_release_manifest(release.folder);
    ASSERT_TRUE(manifest) << manifest.error();
    auto stored = studio_activation::install_release(paths(), release.folder, *manifest);
    ASSERT_TRUE(stored) << stored.error();
    std::ofstream(paths().research / "state" / "selected-release.json", std::ios::trunc) << "\"" + release.id + "\"";
  }

  kestrova::testing::HeadlessShell& app() { return *app_; }
  Studio& studio() { return *studio_; }
  std::shared_ptr<Studio> shared_studio() { return studio_; }
  Views& views() { return *views_; }
  runtime::RuntimeProfiles& profiles() { return *profiles_; }
  const std::shared_ptr<runtime::RuntimeProfiles>& shared_profiles() const { return profiles_; }
  shell::DesktopRuntime& desktop_runtime() { return *desktop_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<shell::DesktopRuntime> desktop_;
  std::unique_ptr<kestrova::testing::HeadlessShell> app_;
  std::shared_ptr<runtime::RuntimeProfiles> profiles_;
  std::shared_ptr<runtime::ProfileRuntime> runtime_;
  std::shared_ptr<Studio> studio_;
  std::shared_ptr<Views> views_;
};

}  // namespace kestrova::desktop::studio::testing
