/*
 * Sets up the surroundings of the input tests: a desktop signed in to a test account, and a
 * program search confined to the test's folder. SignedInDesktop replaces the start-up sequence
 * with one that creates the profiles, injects the studio state and switches to the account; call()
 * then sends commands through the dispatcher and waits for their answers. InputPrograms writes
 * desktop entries and defaults as files and hands out searches that read them. Both work in a
 * HostFolder, and InputPrograms only refers to one, which must outlive it.
 */
#pragma once

// The desktop on the headless shell with a signed-in account's runtime (its
// conversation store real, under the test's folder), for the input commands
// that the guest may not use; and private XDG folders for the program search.

#include <boost/asio/awaitable.hpp>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "../shell/shell_testing.hpp"
#include "input/input_actions.hpp"
#include "input/notifications.hpp"
#include "input/open_with.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "studio/studio_idle.hpp"
#include "studio/studio_runtime.hpp"
#include "shell/commands.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup.hpp"
#include "shell/startup_sequence.hpp"

namespace kestrova::desktop::input::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::DesktopOnHeadlessShell;
using shell::testing::HostFolder;
using shell::testing::shell_write;

inline constexpr std::string_view kInputDraft = "new:workspace-default";

// The mode is set after the write, since the system refuses to run a file without the execute bit.
inline void input_executable(const fs::path& path, std::string_view text) {
  shell_write(path, text);
  ::chmod(path.c_str(), 0755);
}

// It has no state, so a clone is simply a new object that reports the same namespace.
class InputNamespaceClient : public runtime::AccountClient {
 public:
  std::string account_namespace() const override { return "Kestrova/v3/test/input"; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<InputNamespaceClient>(); }
};

// Private XDG folders, PATH and shells file under the test's folder.
struct InputPrograms {
  HostFolder& folder;
  // The initialiser reads folder, so folder has to stay declared above it.
  std::map<std::string, std::string> variables{
      {"HOME", (folder.root / "home").string()},
      {"XDG_DATA_HOME", (folder.root / "share").string()},
      {"XDG_DATA_DIRS", (folder.root / "system-share").string()},
      {"XDG_CONFIG_HOME", (folder.root / "config").string()},
      {"XDG_CONFIG_DIRS", (folder.root / "system-config").string()},
      {"PATH", (folder.root / "bin").string()},
  };
  open_with::ProgramSearch search() const {
    open_with::ProgramSearch search;
    // The lambda holds its own copy of the map: a search outlives this object, and later changes
    // to variables do not reach it. A name not in the map counts as unset, and the real
    // environment is not asked.
    search.variable = [variables = variables](std::string_view name) -> std::optional<std::string> {
      auto it = variables.find(std::string(name));
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
    search.shells_file = folder.root / "shells";
    return search;
  }
  void desktop_entry(const std::string& id, const std::string& exec) const {
    // Entries go to the system data folder, not the user's, so they are found through
    // XDG_DATA_DIRS.
    shell_write(folder.root / "system-share" / "applications" / id,
                "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\n");
  }
  void default_for(const std::string& mime, const std::string& id) const {
    // The whole file is written each time, so a second call replaces the first default.
    shell_write(folder.root / "config" / "mimeapps.list", "[Default Applications]\n" + mime + "=" + id + "\n");
  }
};

// The desktop signed in to "account-1", its opened copies under "opened".
class SignedInDesktop {
 public:
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  fs::path opened_root = folder.root / "opened";

  // `before` runs on the application before the start-up (state to inject).
  // With `notifications`, the notification service starts as in the
  // start-up, its assets under "app-data".
  void start(const std::function<void(window::AppHandle&)>& before = {}, bool notifications = false) {
    // An ASSERT that fails in here leaves only this method, not the test that called it.
    fs::create_directories(opened_root);
    auto& shell = desktop.make();
    if (before) before(shell);
    auto root = folder.root / "profiles";
    shell.manage(std::make_shared<input_actions::OpenedInputs>(opened_root));
    // The sequence captures this, so the object must stay in place until the start-up is over; the
    // wait at the end sees to that.
    shell.manage(std::make_shared<shell::StartupSequence>(
        shell::StartupSequence{[root, notifications, this](window::AppHandle& app) -> boost::asio::awaitable<bool> {
          if (notifications) input::notifications::start_service(app, folder.root / "app-data");
          runtime::ProfileConfig base;
          base.profile_dir = root;
          base.cache_dir = root / "cache";
          base.log_dir = root / "logs";
          base.temp_dir = root / "temp";
          auto made = runtime::RuntimeProfiles::create(base, runtime::ProviderCatalog{std::string("目录"), std::nullopt, false},
                                                       shell::runtime_functions(desktop.runtime()));
          if (!made) co_return false;
          // The switch is given only the application, so the profiles and the studio have to be
          // managed there before it runs.
          app.manage(*made);
          // The switch stops and restarts the studio.
          app.manage(studio::Studio::create(root / "program", {}));
          app.manage(std::make_shared<studio::Views>());
          auto switched =
              co_await shell::profile_state::switch_profile(app, std::make_shared<InputNamespaceClient>(), "account-1");
          co_return switched.has_value();
        }}));
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell::testing::shell_answer(shell.invoke("startup_wait")).ok);
  }

  // After 20 s without an answer the test is marked as failed and an empty outcome is returned, so
  // a command that hangs does not block the whole run.
  shell::InvokeOutcome call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto future = shell::invoke_in_process(desktop.shell(), std::move(name), shell::CommandPayload::of(std::move(args)));
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer in time";
      return {};
    }
    return future.get();
  }

  runtime::ProfileRuntime& runtime() { return desktop.shell().state<runtime::RuntimeProfiles>()->lease()->runtime(); }
};

}  // namespace kestrova::desktop::input::testing
