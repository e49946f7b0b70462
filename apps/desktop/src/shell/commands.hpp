#pragma once

// The command dispatcher and the registry through which modules put their
// command bodies into the front end's command table (command_table.hpp).
//
// How a module registers its commands:
//   1. Write `void register_<module>_commands(shell::CommandRegistry& registry)`
//      in the module's folder and call, for each of its commands,
//        registry.add_sync("name", body)     for a sync command,
//        registry.add_async("name", body)    for an async command,
//        registry.add_worker("name", body)   for a command (sync or async in
//                                            the table) whose work blocks
//                                            (files, keyring, store, dialogs).
//      The name and kind must match the table; a wrong or repeated name
//      throws std::logic_error when the registry is assembled.
//   2. Add one line calling it to commands/registration.cpp.
// The dispatcher has already run the start-up gate and the access check and,
// per the table's lease column, taken the lease (`CommandCall::lease`) or the
// lease and account client copy (`CommandCall::account`) before the body
// runs: the lease first, the profile scope compared after it. The body reads
// its arguments with CommandCall's readers in parameter order and returns
// the first failure as it comes. A body answers once, by its return value;
// an exception that leaves it, or a worker job that never runs, answers the
// command's interruption text (interruption_text). A command without a body
// answers kNotProvided and its name.
//
// Threads: sync bodies run on the window thread inside the dispatch; async
// bodies run as tasks on the desktop runtime (their lease is taken in the
// task); a worker body reads its arguments on the window thread and returns
// the job, which runs on the worker pool owning the call and its lease, and
// answers from there. So the lease lives exactly as long as the job works on
// the runtime, also after the front end stopped waiting: an account switch
// waits for the job's end. An async body that needs a worker for part of its
// work hands that part over with on_worker, which moves the lease along.

#include <array>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "shell/command_table.hpp"
#include "window/shell.hpp"

namespace kestrova::runtime::account {
class AccountClient;
}

namespace kestrova::desktop::shell {

using window::AppHandle;

inline constexpr std::string_view kStartingText = "应用正在启动，请稍后重试。";
inline constexpr std::string_view kNotProvided = "该功能尚未提供：";
inline constexpr std::string_view kInterrupted = "本地数据操作被中断";

// The failure text of a command whose body ended without an outcome (an
// exception, or a worker job dropped before it ran): the command's own text,
// kInterrupted for the commands that have none of their own. `fault` is the
// exception's message, none when the work was dropped; the two commands
// without a fixed text (`studio_open_log`, `data_location`) answer a
// description built from it.
std::string interruption_text(std::string_view name, std::optional<std::string_view> fault = std::nullopt);

// The arguments of a call: a JSON object, or raw bytes in place of one.
struct CommandPayload {
  nlohmann::json json = nlohmann::json::object();
  std::optional<std::string> bytes;

  static CommandPayload of(nlohmann::json json) { return CommandPayload{std::move(json), std::nullopt}; }
  static CommandPayload of_bytes(std::string bytes) {
    return CommandPayload{nlohmann::json(nullptr), std::move(bytes)};
  }
};

// A result value, or the error value (a JSON string, except `submit`'s
// failure object). A record in an answer is carried as its written text
// (base::json::to_written_value), so that the page gets its members in the
// order the record declares them.
using CommandAnswer = std::expected<nlohmann::json, nlohmann::json>;
template <class T>
using Argument = std::expected<T, nlohmann::json>;

// The error value of a text: the same text as a JSON string.
nlohmann::json command_error_from_string(std::string text);

// "Command <name> not found": the answer to a name the table does not hold,
// shared by the bridge and the in-process entry.
std::string not_found_text(std::string_view name);

// The invalid-arguments text for `key` of `command` with `cause`.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);

// One call as a body sees it.
class CommandCall {
 public:
  CommandCall(AppHandle& app, const CommandSpec& spec, CommandPayload payload, std::string window);
  CommandCall(CommandCall&&) noexcept;
  ~CommandCall();

  AppHandle& app() const { return *app_; }
  const CommandSpec& spec() const { return *spec_; }
  std::string_view name() const { return spec_->name; }
  const std::string& window() const { return window_; }
  const CommandPayload& payload() const { return payload_; }

  // The lease the wrapper took (table column lease "yes" or "account").
  bool has_lease() const { return lease_.has_value(); }
  runtime::ProfileLease& lease() { return *lease_; }
  runtime::ProfileRuntime& runtime() { return lease_->runtime(); }
  // Gives the lease back before the body ends.
  void release_lease();
  // Moves the lease out (to a worker that works on the runtime); the call has
  // none afterwards.
  std::optional<runtime::ProfileLease> take_lease();
  // The account client copy (lease column "account").
  const std::shared_ptr<runtime::account::AccountClient>& account() const { return account_; }

  // Readers of the argument object, by kind.
  Argument<std::string> text(std::string_view key) const;
  // A string, or none for null or an absent key.
  Argument<std::optional<std::string>> optional_text(std::string_view key) const;
  Argument<bool> flag(std::string_view key) const;
  Argument<std::vector<std::string>> texts(std::string_view key) const;
  // Any JSON value under the key (the key must be present).
  Argument<nlohmann::json> value(std::string_view key) const;
  // A record read by its reader (an object, or its fields as an array).
  template <base::json::Encodable T>
  Argument<T> record(std::string_view key) const {
    auto raw = lookup(key);
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto read = base::json::from_value<T>(**raw);
    if (!read) return std::unexpected(mismatch(key, read.error().message));
    return std::move(*read);
  }

  // Used by the dispatcher.
  void set_lease(runtime::ProfileLease lease) { lease_.emplace(std::move(lease)); }
  void set_account(std::shared_ptr<runtime::account::AccountClient> account) { account_ = std::move(account); }

 private:
  nlohmann::json mismatch(std::string_view key, std::string_view cause) const;
  // The value under `key`, or the error of a missing key or a bytes payload.
  Argument<const nlohmann::json*> lookup(std::string_view key) const;

  AppHandle* app_;
  const CommandSpec* spec_;
  CommandPayload payload_;
  std::string window_;
  std::optional<runtime::ProfileLease> lease_;
  std::shared_ptr<runtime::account::AccountClient> account_;
};

using SyncBody = std::function<CommandAnswer(CommandCall&)>;
using AsyncBody = std::function<base::Awaitable<CommandAnswer>(CommandCall&)>;
using WorkerJob = std::function<CommandAnswer()>;
// Reads the arguments on the window thread; the job it returns keeps what it
// needs (the call, and its lease, stay alive until the job has answered).
using WorkerBody = std::function<std::expected<WorkerJob, nlohmann::json>(CommandCall&)>;

// Work of an async body for the worker pool, with the call's lease moved in
// (none when the command takes none). The work owns the lease: it is given
// back when the work ends, also when the awaiting task is gone by then.
using LeasedWork = std::function<CommandAnswer(std::optional<runtime::ProfileLease>& lease)>;
// Runs `work` on the desktop's worker pool; an exception or a pool that drops
// the work answers the command's interruption text.
base::Awaitable<CommandAnswer> on_worker(CommandCall& call, LeasedWork work);

class CommandRegistry {
 public:
  void add_sync(std::string_view name, SyncBody body);
  void add_async(std::string_view name, AsyncBody body);
  void add_worker(std::string_view name, WorkerBody body);
  bool has(std::string_view name) const;

  struct Slot {
    SyncBody sync;
    AsyncBody async;
    WorkerBody worker;
    bool empty() const { return !sync && !async && !worker; }
  };
  const Slot& slot(const CommandSpec& spec) const { return slots_[command_index(spec)]; }

 private:
  Slot& claim(std::string_view name, CommandKind kind);
  std::array<Slot, kCommandCount> slots_;
};

// The call as the window shell hands it over.
struct IncomingCall {
  std::string name;
  CommandPayload payload;
  std::string window = "main";
};

// The dispatcher: start-up commands, the start-up gate, the access check,
// then the route groups. True when the call is (or will be) answered; false
// for a name the table does not hold, the responder left unanswered.
// Window thread. Needs the CommandRegistry state object.
bool invoke_handler(AppHandle& app, IncomingCall call, const window::Responder& responder);

// The window shell's entry: the dispatcher, and the not-found text for a
// call it did not handle.
void dispatch_command(AppHandle& app, IncomingCall call, const window::Responder& responder);

// The in-process entry for tests and other modules: the same handler with a
// responder of its own, run on the window thread. Any thread except the
// window thread (it waits for nothing, but the future is completed there or
// by the command's task).
struct InvokeOutcome {
  bool ok = false;
  // The answer with every written record read back into a free value.
  nlohmann::json value;
  // The answer as the page receives it, compact.
  std::string text;
};
std::future<InvokeOutcome> invoke_in_process(AppHandle& app, std::string name, CommandPayload payload,
                                             std::string window = "main");

}  // namespace kestrova::desktop::shell
