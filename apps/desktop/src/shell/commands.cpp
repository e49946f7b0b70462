#include "shell/commands.hpp"

#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "shell/command_access.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/startup.hpp"

namespace kestrova::desktop::shell {

namespace asio = boost::asio;

nlohmann::json command_error_from_string(std::string text) { return nlohmann::json(std::move(text)); }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += cause;
  return text;
}

// ---------------------------------------------------------------------------
// The call.

CommandCall::CommandCall(AppHandle& app, const CommandSpec& spec, CommandPayload payload, std::string window)
    : app_(&app), spec_(&spec), payload_(std::move(payload)), window_(std::move(window)) {}
CommandCall::CommandCall(CommandCall&&) noexcept = default;
CommandCall::~CommandCall() = default;

void CommandCall::release_lease() {
  lease_.reset();
  account_.reset();
}

nlohmann::json CommandCall::mismatch(std::string_view key, std::string_view cause) const {
  return command_error_from_string(invalid_args_text(key, name(), cause));
}

Argument<const nlohmann::json*> CommandCall::lookup(std::string_view key) const {
  if (payload_.bytes) {
    return std::unexpected(mismatch(key, "command " + std::string(name()) + " expected a value for key " +
                                             std::string(key) + " but the IPC call used a bytes payload"));
  }
  if (payload_.json.is_object()) {
    auto it = payload_.json.find(key);
    if (it != payload_.json.end()) return &*it;
  }
  return std::unexpected(
      mismatch(key, "command " + std::string(name()) + " missing required key " + std::string(key)));
}

Argument<nlohmann::json> CommandCall::value(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::unexpected(std::move(found.error()));
  return **found;
}

Argument<std::string> CommandCall::text(std::string_view key) const { return record<std::string>(key); }

Argument<std::optional<std::string>> CommandCall::optional_text(std::string_view key) const {
  auto found = lookup(key);
  if (!found) {
    if (payload_.bytes) return std::unexpected(std::move(found.error()));
    return std::optional<std::string>();
  }
  if ((*found)->is_null()) return std::optional<std::string>();
  auto read = base::json::from_value<std::string>(**found);
  if (!read) return std::unexpected(mismatch(key, read.error().message));
  return std::optional<std::string>(std::move(*read));
}

Argument<bool> CommandCall::flag(std::string_view key) const { return record<bool>(key); }

Argument<std::vector<std::string>> CommandCall::texts(std::string_view key) const {
  return record<std::vector<std::string>>(key);
}

// ---------------------------------------------------------------------------
// The registry.

CommandRegistry::Slot& CommandRegistry::claim(std::string_view name, CommandKind kind) {
  const CommandSpec* spec = find_command(name);
  if (!spec) throw std::logic_error("no command " + std::string(name) + " in the command table");
  if (spec->kind != kind) throw std::logic_error("command " + std::string(name) + " registered with the other kind");
  Slot& slot = slots_[command_index(*spec)];
  if (!slot.empty()) throw std::logic_error("command " + std::string(name) + " registered twice");
  return slot;
}

void CommandRegistry::add_sync(std::string_view name, SyncBody body) {
  claim(name, CommandKind::sync).sync = std::move(body);
}

void CommandRegistry::add_async(std::string_view name, AsyncBody body) {
  claim(name, CommandKind::async).async = std::move(body);
}

void CommandRegistry::add_worker(std::string_view name, WorkerBody body) {
  claim(name, CommandKind::sync).worker = std::move(body);
}

bool CommandRegistry::has(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  return spec && !slot(*spec).empty();
}

// ---------------------------------------------------------------------------
// The wrappers.

namespace {

void commands_answer(const window::Responder& responder, CommandAnswer answer) {
  if (answer) {
    responder.resolve(std::move(*answer));
  } else {
    responder.reject(std::move(answer.error()));
  }
}

CommandAnswer commands_interrupted() { return std::unexpected(command_error_from_string(std::string(kInterrupted))); }

// The lease of the table's lease column; the error text when refused.
std::expected<void, std::string> commands_take_lease(CommandCall& call) {
  switch (call.spec().lease) {
    case LeaseKind::none:
      return {};
    case LeaseKind::profile: {
      auto lease = profile_state::scoped_profiles(call.app(), call.payload());
      if (!lease) return std::unexpected(std::move(lease.error()));
      call.set_lease(std::move(*lease));
      return {};
    }
    case LeaseKind::account: {
      auto scoped = profile_state::scoped_account(call.app(), call.payload());
      if (!scoped) return std::unexpected(std::move(scoped.error()));
      call.set_lease(std::move(scoped->lease));
      call.set_account(std::move(scoped->client));
      return {};
    }
  }
  return {};
}

CommandAnswer commands_run_sync(const SyncBody& body, CommandCall& call) {
  if (auto taken = commands_take_lease(call); !taken) return std::unexpected(command_error_from_string(taken.error()));
  try {
    return body(call);
  } catch (...) {
    return commands_interrupted();
  }
}

asio::awaitable<void> commands_run_async(AsyncBody body, CommandCall call, window::Responder responder) {
  CommandAnswer answer = commands_interrupted();
  if (auto taken = commands_take_lease(call); !taken) {
    answer = std::unexpected(command_error_from_string(taken.error()));
  } else {
    try {
      answer = co_await body(call);
    } catch (...) {
      answer = commands_interrupted();
    }
  }
  call.release_lease();
  commands_answer(responder, std::move(answer));
}

void commands_run_worker(const WorkerBody& body, CommandCall call, const window::Responder& responder) {
  if (auto taken = commands_take_lease(call); !taken) {
    responder.reject(command_error_from_string(taken.error()));
    return;
  }
  std::expected<WorkerJob, nlohmann::json> job = std::unexpected(nlohmann::json());
  try {
    job = body(call);
  } catch (...) {
    job = std::unexpected(commands_interrupted().error());
  }
  auto runtime = call.app().state<DesktopRuntime>();
  if (job && !runtime) job = std::unexpected(commands_interrupted().error());
  if (!job) {
    // The lease goes back before the answer is sent.
    call.release_lease();
    responder.reject(std::move(job.error()));
    return;
  }
  auto owned = std::make_shared<CommandCall>(std::move(call));
  asio::post(runtime->workers().executor(), [owned, job = std::move(*job), responder]() mutable {
    CommandAnswer answer = commands_interrupted();
    try {
      answer = job();
    } catch (...) {
      answer = commands_interrupted();
    }
    owned->release_lease();
    commands_answer(responder, std::move(answer));
  });
}

void commands_run(AppHandle& app, const CommandSpec& spec, IncomingCall& incoming, const window::Responder& responder) {
  auto registry = app.state<CommandRegistry>();
  const CommandRegistry::Slot* slot = registry ? &registry->slot(spec) : nullptr;
  if (!slot || slot->empty()) {
    responder.reject(command_error_from_string(std::string(kNotProvided) + std::string(spec.name)));
    return;
  }
  CommandCall call(app, spec, std::move(incoming.payload), std::move(incoming.window));
  if (slot->sync) {
    CommandAnswer answer = commands_run_sync(slot->sync, call);
    // The lease goes back before the answer is sent.
    call.release_lease();
    commands_answer(responder, std::move(answer));
    return;
  }
  if (slot->worker) {
    commands_run_worker(slot->worker, std::move(call), responder);
    return;
  }
  auto runtime = app.state<DesktopRuntime>();
  if (!runtime) {
    commands_answer(responder, commands_interrupted());
    return;
  }
  runtime->spawn(commands_run_async(slot->async, std::move(call), responder));
}

}  // namespace

// ---------------------------------------------------------------------------
// The dispatcher.

bool invoke_handler(AppHandle& app, IncomingCall call, const window::Responder& responder) {
  // 1.
  if (is_startup_command(call.name)) {
    commands_run(app, *find_command(call.name), call, responder);
    return true;
  }
  // 2.
  auto startup = app.state<Startup>();
  if (!startup || startup->phase() != StartupPhase::ready) {
    responder.reject(command_error_from_string(std::string(kStartingText)));
    return true;
  }
  // 3.
  if (auto passed = command_access::check(app, call.name, call.payload); !passed) {
    responder.reject(command_error_from_string(std::move(passed.error())));
    return true;
  }
  // 4-5.
  const CommandSpec* spec = route_member(route_group(call.name), call.name);
  if (!spec) return false;  // 6.
  commands_run(app, *spec, call, responder);
  return true;
}

void dispatch_command(AppHandle& app, IncomingCall call, const window::Responder& responder) {
  std::string name = call.name;
  if (!invoke_handler(app, std::move(call), responder)) responder.reject(command_error_from_string(not_found_text(name)));
}

std::future<InvokeOutcome> invoke_in_process(AppHandle& app, std::string name, CommandPayload payload,
                                             std::string window) {
  auto promise = std::make_shared<std::promise<InvokeOutcome>>();
  auto future = promise->get_future();
  window::Responder responder([promise](bool ok, nlohmann::json value) {
    promise->set_value(InvokeOutcome{ok, std::move(value)});
  });
  app.post([&app, call = IncomingCall{std::move(name), std::move(payload), std::move(window)},
            responder = std::move(responder)]() mutable { dispatch_command(app, std::move(call), responder); });
  return future;
}

}  // namespace kestrova::desktop::shell
