#pragma once

// The desktop signed in on the headless shell, for the file commands: the
// workspace's working folder, files written into it, and the answers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "../input/input_testing.hpp"
#include "kestrova/runtime/projects/projects.hpp"

namespace kestrova::desktop::files::testing {

namespace fs = std::filesystem;
using input::testing::SignedInDesktop;

inline constexpr std::string_view kFilesWorkspace = "workspace-default";

class FilesDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    signed_in.start(before_start);
    auto folder = runtime::workspace_paths::open_directory(signed_in.runtime(), std::nullopt, kFilesWorkspace);
    ASSERT_TRUE(folder) << folder.error();
    work = *folder;
  }

  // A file of the working folder with `bytes`.
  fs::path put(const std::string& name, std::string_view bytes) {
    const fs::path path = work / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A sparse file of `size` zero bytes (a hole), after `head`.
  fs::path sparse(const std::string& name, std::uintmax_t size, std::string_view head = {}) {
    const fs::path path = put(name, head);
    fs::resize_file(path, size);
    return path;
  }

  shell::InvokeOutcome link(std::string command, std::string_view path, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json args = {{"thread", nullptr}, {"workspace", kFilesWorkspace}, {"path", path}};
    args.update(extra);
    return signed_in.call(std::move(command), std::move(args));
  }
  static nlohmann::json error_of(std::string_view text) { return nlohmann::json(std::string(text)); }

  std::function<void(window::AppHandle&)> before_start;
  SignedInDesktop signed_in;
  fs::path work;
};

}  // namespace kestrova::desktop::files::testing
