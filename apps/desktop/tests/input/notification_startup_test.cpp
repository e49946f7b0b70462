// The notification steps of the start-up, the second launch, the profile
// switch and the exit, on the real start-up sequence of a guest desktop.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "input/input_actions.hpp"
#include "input/notifications.hpp"
#include "input/toasts.hpp"
#include "input_testing.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/platform/registry.hpp"

namespace kestrova::desktop::input::testing {
namespace {

TEST(NotificationStartup, TheSequenceRegistersHandsOverAndTheExitShutsDown) {
  HostFolder folder;
  folder.variables["XDG_CONFIG_HOME"] = (folder.root / "config").string();
  DesktopOnHeadlessShell desktop(folder);
  const std::string launched = base::new_uuid_v4();
  auto context = build_app_context(AssetTable{});
  ASSERT_TRUE(context);
  auto runtime = std::make_shared<shell::DesktopRuntime>(3, 3);
  auto host = std::make_shared<shell::DesktopHost>(folder.host({"kestrova-desktop", "--notification-activation", launched}));
  kestrova::testing::HeadlessShell app(shell::desktop_shell_config(std::move(*context), runtime, host));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(shell::testing::shell_answer(app.invoke("startup_wait")).ok);

  // 4-5: registered and attached, the rows in the registry store.
  auto service = app.state<notifications::Notifications>();
  ASSERT_TRUE(service && service->toasts());
  const std::string app_id = app.identifier();
  platform::RegistryStore registry(folder.root / "config" / "kestrova");
  EXPECT_EQ(*registry.value("Software\\Classes\\AppUserModelId\\" + app_id, "CustomActivator"),
            platform::RegistryValue::text(toasts::activator_clsid(app_id)));
  const fs::path shortcut = folder.root / "share" / "applications" / (app_id + ".desktop");
  EXPECT_TRUE(fs::exists(shortcut));
  auto status = shell::testing::shell_answer(app.invoke("notification_status"));
  EXPECT_EQ(status.value, (nlohmann::json{{"error", nullptr}, {"app_id", app_id}}));
  // 9.
  EXPECT_TRUE(app.state<input_actions::OpenedInputs>());
  // 25: the activation of the command line, then one of a second launch.
  EXPECT_EQ(service->take_activation(), launched);
  const std::string handed_over = base::new_uuid_v4();
  app.second_launch({"kestrova-desktop", "--notification-activation", handed_over});
  ASSERT_TRUE(app.wait_events(
      [](const auto& events) {
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "notification-activated"; }) == 2;
      },
      10s));
  EXPECT_EQ(service->take_activation(), handed_over);

  // A switch starts over: the front end's report is forgotten.
  ASSERT_TRUE(shell::testing::shell_answer(app.invoke("notification_visibility", {{"visible", {"t"}}})).ok);
  EXPECT_TRUE(service->visibility().reported);
  auto switched = boost::asio::co_spawn(runtime->executor(),
                                        shell::profile_state::switch_profile(app, std::make_shared<InputNamespaceClient>(), "account-1"),
                                        boost::asio::use_future);
  ASSERT_TRUE(switched.get());
  EXPECT_FALSE(service->visibility().reported);
  EXPECT_EQ(service->visibility().scope, app.state<runtime::RuntimeProfiles>()->scope());
  EXPECT_NE(service->visibility().scope, "guest");

  // The exit: a normal identity keeps its registration.
  app.close_window("main");
  ASSERT_TRUE(app.wait_exit(20s));
  EXPECT_TRUE(fs::exists(shortcut));
  EXPECT_TRUE(registry.has_key("Software\\Classes\\AppUserModelId\\" + app_id));
  runtime->stop();
}

}  // namespace
}  // namespace kestrova::desktop::input::testing
