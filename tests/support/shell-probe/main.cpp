// kestrova-shell-probe: the window shell on a fixture front end, for tests.
//
//   kestrova-shell-probe --identifier ID [--data DIR] [--page FILE] [--port N]
//                        [--automation] [--front-end [--appearance JSON]
//                        [--ready-delay-ms N]] [more arguments...]
//
// It opens the window "main" from the product's window entry on the probe's
// own page table, with the product's initialisation script and DIR as the web
// site data folder. The page drives a scenario and reports through the probe's
// commands; the probe prints one line per report, native call and event on
// standard output:
//   SHOWN <window>           (the window was asked to show)
//   REPORT {"name":..., "ok":..., "detail":...}
//   CALL <command>
//   SECOND {"arguments":[...], "cwd":...}
//   EXIT_REQUESTED <code|none>
//   LOOP_ENDED               (the shell's hook once its event loop has ended)
//   STATE_GONE               (a state object of the set-up let go)
//
// With --front-end the window shows the built front end linked into the
// program (apps/desktop/dist) instead of the probe's pages, and the probe
// answers its start-up commands as a desktop that is still starting:
// appearance_get with the JSON record of --appearance (refused without it),
// appearance_ready by showing the window after --ready-delay-ms, and
// startup_wait never.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "kestrova/base/json.hpp"
#include "window/shell.hpp"

extern "C" const std::uint8_t kestrova_probe_assets_begin[];
extern "C" const std::uint8_t kestrova_probe_assets_end[];

namespace {

using kestrova::desktop::AssetTable;
using namespace kestrova::desktop::window;

// The product's initialisation script: the browser's own context menu is off.
constexpr std::string_view kProbeContextMenuScript =
    "// Installed at document creation in every native frame, and at the browser entry.\n"
    "// Bubble at window level so product context menus handle the event first.\n"
    "globalThis.addEventListener('contextmenu', (event) => event.preventDefault());";

std::mutex probe_output_mutex;

void probe_print(const std::string& kind, const std::string& text) {
  std::lock_guard lock(probe_output_mutex);
  if (text.empty()) {
    std::fprintf(stdout, "%s\n", kind.c_str());
  } else {
    std::fprintf(stdout, "%s %s\n", kind.c_str(), text.c_str());
  }
  std::fflush(stdout);
}

struct ProbeOptions {
  std::string identifier = "app.kestrova.desktop.probe";
  std::string data;
  std::string page = "index.html";
  int port = 0;
  bool automation = false;
  bool front_end = false;
  std::optional<nlohmann::json> appearance;
  int ready_delay_ms = 0;
  std::vector<std::string> extra;
};

// Registered at the set-up: says when the shell lets go of its state objects.
struct StateWatch {
  ~StateWatch() { probe_print("STATE_GONE", ""); }
};

struct ProbeState {
  std::atomic<int> native_calls{0};
  ProbeOptions options;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::mutex held_mutex;
  std::vector<Responder> held;  // startup_wait calls that are never answered
};

void probe_invoke(ProbeState& state, AppHandle& app, InvokeRequest request, Responder responder) {
  const nlohmann::json& args = request.args;
  if (request.command == "appearance_ready") {
    const int delay = state.options.front_end ? state.options.ready_delay_ms : 0;
    std::thread([&app, window = request.window, responder, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      app.post([&app, window, responder] {
        probe_print("SHOWN", window);
        app.show_window(window);
        responder.resolve(nullptr);
      });
    }).detach();
  } else if (state.options.front_end && request.command == "appearance_get" && state.options.appearance) {
    responder.resolve(*state.options.appearance);
  } else if (state.options.front_end && request.command == "startup_wait") {
    std::lock_guard lock(state.held_mutex);
    state.held.push_back(std::move(responder));
  } else if (request.command == "probe_config") {
    responder.resolve({{"port", state.options.port}, {"identifier", app.identifier()}, {"extra", state.options.extra}});
  } else if (request.command == "probe_report") {
    probe_print("REPORT", kestrova::base::json::to_string(args));
    responder.resolve(nullptr);
  } else if (request.command == "probe_native_calls") {
    responder.resolve(state.native_calls.load());
  } else if (request.command == "probe_channel") {
    auto channel = app.channel(request.window, args.value("onEvent", nlohmann::json()));
    const int count = args.value("count", 0);
    if (!channel) {
      responder.reject("no channel");
      return;
    }
    std::thread([channel, count, responder] {
      for (int i = 0; i < count; ++i) channel->send({{"index", i}, {"text", "消息"}});
      responder.resolve(count);
    }).detach();
  } else if (request.command == "probe_late_release") {
    // Answered from a worker that keeps its responder until the answer has
    // reached the window thread, and lets it go only then, on the worker.
    std::thread([&app, responder, index = args.value("index", 0)] {
      responder.resolve(index);
      auto delivered = std::make_shared<std::promise<void>>();
      auto after = delivered->get_future();
      // Posted after the answer, so it runs after it on the window thread.
      app.post([delivered] { delivered->set_value(); });
      after.wait();
    }).detach();
  } else if (request.command == "probe_channel_after_reload") {
    // Keeps sending until the page that owns the channel is gone; prints how
    // often the failure was reported.
    auto channel = app.channel(request.window, args.value("onEvent", nlohmann::json()));
    if (!channel) {
      responder.reject("no channel");
      return;
    }
    auto closed = std::make_shared<std::atomic<int>>(0);
    channel->on_closed([closed] { closed->fetch_add(1); });
    responder.resolve(nullptr);
    std::thread([channel, closed] {
      int failed = 0;
      for (int i = 0; i < 400 && failed < 5; ++i) {
        if (!channel->send(i)) failed++;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      probe_print("CHANNEL_CLOSED", std::to_string(closed->load()) + " " + std::to_string(failed));
    }).detach();
  } else if (request.command == "probe_exit") {
    if (args.contains("code")) {
      app.request_exit(args.value("code", 0));
    } else {
      app.request_exit(std::nullopt);
    }
    responder.resolve(nullptr);
  } else if (request.command == "probe_restart") {
    app.request_restart();
    responder.resolve(nullptr);
  } else if (request.command == "probe_set_theme") {
    const std::string theme = args.value("theme", "");
    app.set_theme(request.window, theme == "dark"    ? std::optional(kestrova::desktop::WindowTheme::dark)
                                  : theme == "light" ? std::optional(kestrova::desktop::WindowTheme::light)
                                                     : std::nullopt);
    responder.resolve(nullptr);
  } else if (request.command == "probe_dialog") {
    // A folder dialog awaited from a worker, answered by the scripted dialogs.
    state.dialogs->push(std::vector<std::filesystem::path>{"/tmp/选中的目录"});
    std::thread([&app, responder] {
      auto chosen = app.dialogs().pick_folder("选择目录");
      if (chosen && *chosen) {
        responder.resolve((*chosen)->string());
      } else {
        responder.reject(chosen ? "cancelled" : chosen.error());
      }
    }).detach();
  } else {
    responder.reject("Command " + request.command + " not found");
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto state = std::make_shared<ProbeState>();
  std::vector<std::string> arguments(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--identifier" && i + 1 < argc) {
      state->options.identifier = argv[++i];
    } else if (arg == "--data" && i + 1 < argc) {
      state->options.data = argv[++i];
    } else if (arg == "--page" && i + 1 < argc) {
      state->options.page = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      state->options.port = std::stoi(argv[++i]);
    } else if (arg == "--automation") {
      state->options.automation = true;
    } else if (arg == "--front-end") {
      state->options.front_end = true;
      state->options.page = "index.html";
    } else if (arg == "--appearance" && i + 1 < argc) {
      auto record = kestrova::base::json::read<nlohmann::json>(argv[++i]);
      if (record) state->options.appearance = *record;
    } else if (arg == "--ready-delay-ms" && i + 1 < argc) {
      state->options.ready_delay_ms = std::stoi(argv[++i]);
    } else {
      state->options.extra.push_back(arg);
    }
  }
  auto table = AssetTable::from_blob(std::span<const std::uint8_t>(
      kestrova_probe_assets_begin, static_cast<std::size_t>(kestrova_probe_assets_end - kestrova_probe_assets_begin)));
  if (state->options.front_end) table = AssetTable::embedded();
  auto context = kestrova::desktop::build_app_context(table ? *table : AssetTable{});
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 101;
  }
  context->config.identifier = state->options.identifier;

  ShellConfig config;
  config.context = std::move(*context);
  config.arguments = arguments;
  config.allow_automation = state->options.automation;
  config.dialogs = state->dialogs;
  config.on_native_call = [state](const InvokeRequest& request) {
    state->native_calls.fetch_add(1);
    probe_print("CALL", request.command);
  };
  config.setup = [state](AppHandle& app) -> std::expected<void, std::string> {
    const kestrova::desktop::WindowConfig* entry = app.context().config.window("main");
    if (entry == nullptr) return std::unexpected(std::string("主窗口配置缺失"));
    app.manage(std::make_shared<StateWatch>());
    kestrova::desktop::WindowConfig window = *entry;
    window.url = state->options.page;
    WindowOptions options;
    options.init_scripts.emplace_back(kProbeContextMenuScript);
    if (!state->options.data.empty()) options.data_directory = state->options.data;
    return app.create_window(window, options);
  };
  config.on_invoke = [state](AppHandle& app, InvokeRequest request, Responder responder) {
    probe_invoke(*state, app, std::move(request), std::move(responder));
  };
  config.on_run_event = [](AppHandle&, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::exit_requested) probe_print("EXIT_REQUESTED", event.code ? std::to_string(*event.code) : "none");
  };
  config.on_loop_ended = [] { probe_print("LOOP_ENDED", ""); };
  config.on_second_instance = [](AppHandle& app, std::vector<std::string> arguments, std::string cwd) {
    nlohmann::json launch = {{"arguments", arguments}, {"cwd", cwd}};
    probe_print("SECOND", kestrova::base::json::to_string(launch));
    app.emit("probe-second", launch);
  };
  return run_shell(std::move(config));
}
