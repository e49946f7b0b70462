#include "shell/entry.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/fixtures/fixture_server.hpp"
#include "kestrova/platform/file_modes.hpp"
#include "commands/registration.hpp"
#include "input/appearance.hpp"
#include "input/notifications.hpp"
#include "shell/commands.hpp"
#include "shell/instance.hpp"
#include "shell/startup.hpp"

namespace kestrova::desktop::shell {

namespace {

// "--mock-mcp": only the fixture MCP server, on a runtime of its own, until
// standard input ends. No window, data root or state object exists.
int entry_fixture_mode() {
  // A closed standard output is a write error (exit code 1), not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<base::WorkerPool> runtime;
  try {
    runtime.emplace(2);
  } catch (const std::exception&) {
    std::fputs("async runtime\n", stderr);
    return 101;
  }
  std::promise<bool> served;
  auto outcome = served.get_future();
  boost::asio::post(runtime->executor(), [&served] { served.set_value(fixtures::serve_mock_mcp().has_value()); });
  return outcome.get() ? 0 : 1;
}

struct EntryContextBuild {
  const AssetTable* assets = nullptr;
  std::optional<std::expected<AppContext, std::string>> context;
};

// A build that throws fails like one that answers its failure: the thread
// never lets an exception out, which would abort the process.
void* entry_build_context(void* data) {
  auto* build = static_cast<EntryContextBuild*>(data);
  try {
    build->context.emplace(build_app_context(*build->assets));
  } catch (const std::exception& error) {
    build->context.emplace(std::unexpected(std::string(error.what())));
  } catch (...) {
    build->context.emplace(std::unexpected(std::string("unknown exception")));
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, joined at
// once. nullopt: the thread could not be made.
std::optional<std::expected<AppContext, std::string>> entry_context_on_big_stack(const AssetTable& assets) {
  EntryContextBuild build{&assets, std::nullopt};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::nullopt;
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attributes, 8388608) == 0 &&
                    pthread_create(&thread, &attributes, entry_build_context, &build) == 0;
  pthread_attr_destroy(&attributes);
  if (!made) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(build.context);
}

}  // namespace

std::expected<void, std::string> setup(window::AppHandle& app) {
  auto host = app.state<DesktopHost>();
  // 1.
  auto storage = resolve_data_root(*host);
  if (!storage) {
    app.dialogs().message(std::string(kDataRootDialogTitle), storage.error(), window::MessageKind::error);
    return std::unexpected(storage.error());
  }
  // 2. An earlier registration stays.
  app.manage(std::make_shared<DesktopStorage>(std::move(*storage)));
  const std::filesystem::path root = app.state<DesktopStorage>()->root;
  // 3.
  if (!app.has_window(kMainWindow)) {
    const WindowConfig* entry = app.context().config.window(kMainWindow);
    if (entry == nullptr) return std::unexpected(std::string(kMainWindowMissing));
    window::WindowOptions options;
    options.init_scripts.emplace_back(kContextMenuScript);
    for (const std::string& script : host->check_scripts) options.init_scripts.push_back(script);
    options.data_directory = core::storage_paths::webview_dir(root);
    if (auto made = app.create_window(*entry, options); !made) return std::unexpected(made.error());
  }
  // 4.
  if (auto applied = input::appearance::load(app, core::storage_paths::config_dir(root)); !applied) {
    return std::unexpected(applied.error());
  }
  // 5.
  start_startup(app);
  return {};
}

void on_second_instance(window::AppHandle& app, std::vector<std::string> arguments, std::string) {
  // A toast activation handed over by a second launch.
  input::notifications::handle_launch_arguments(app, arguments);
  if (!app.has_window(kMainWindow)) return;
  app.show_window(kMainWindow);
  app.focus_window(kMainWindow);
}

window::ShellConfig desktop_shell_config(AppContext context, std::shared_ptr<DesktopRuntime> runtime,
                                         std::shared_ptr<DesktopHost> host) {
  window::ShellConfig config;
  config.arguments = host->arguments;
  config.context = std::move(context);
  auto exit_requested = std::make_shared<std::atomic<bool>>(false);
  config.setup = [runtime, host](window::AppHandle& app) -> std::expected<void, std::string> {
    app.manage(runtime);
    app.manage(host);
    // A registry the test registered first stays.
    app.manage(commands::desktop_command_registry());
    return setup(app);
  };
  config.on_window_event = [](window::AppHandle& app, const window::WindowEvent& event) {
    input::appearance::on_window_event(app, event);
    input::notifications::on_window_event(app, event);
  };
  config.on_invoke = [](window::AppHandle& app, window::InvokeRequest request, window::Responder responder) {
    dispatch_command(app, IncomingCall{std::move(request.command), CommandPayload::of(std::move(request.args)),
                                       std::move(request.window)},
                     responder);
  };
  config.on_run_event = [exit_requested](window::AppHandle& app, const window::RunEvent& event) {
    handle_run_event(app, event, *exit_requested);
  };
  config.on_second_instance = on_second_instance;
  // The tasks and the work on the workers hold the application by reference
  // (a revision listener woken by a change sent just before the exit emits
  // through it, as does a research check that the exit cut short): they end
  // before the shell begins to let go of its state, the workers' within the
  // runtime's bound.
  config.on_loop_ended = [runtime] { (void)runtime->stop(); };
  return config;
}

int run_desktop(std::vector<std::string> arguments, const AssetTable& assets, TestSwitches switches) {
  // What the desktop and its children (the engine, the tools, the web view's
  // processes) create is the researcher's alone, whatever mask it was started
  // with: set before any thread runs, since the mask is the whole process's.
  platform::make_created_files_private();
  // 1.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--mock-mcp") return entry_fixture_mode();
  }
  // 2.
  auto context = entry_context_on_big_stack(assets);
  if (!context) {
    std::fprintf(stderr, "%s\n", std::string(kContextThreadFailed).c_str());
    return 101;
  }
  if (!*context) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n", context->error().c_str());
    return 101;
  }
  auto host = std::make_shared<DesktopHost>(DesktopHost::from_process(std::move(arguments)));
  host->without_update_channel = switches.without_update_channel;
  host->check_scripts = std::move(switches.check_scripts);
  // 3-4.
  std::string identifier = apply_instance_identity(*host, (*context)->config.identifier);
  (*context)->config.identifier = notification_launch_args(host->arguments, std::move(identifier));
  // 5-8. The runtime lives until the event loop has ended.
  auto runtime = std::make_shared<DesktopRuntime>(4, 4);
  window::ShellConfig config = desktop_shell_config(std::move(**context), runtime, host);
  config.allow_automation = switches.allow_automation;
  const int code = window::run_shell(std::move(config));
  // A start-up step cancelled by the exit may still run on a worker (the
  // shell waited for it at the end of its loop); the process ends once it
  // has, or at once without static destructors that it could still use.
  if (!runtime->stop()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace kestrova::desktop::shell
