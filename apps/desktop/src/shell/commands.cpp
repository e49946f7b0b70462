/*
 * Takes a front-end call from its name and payload to an answer on its responder. dispatch_command
 * refuses arguments that nest too deep, then invoke_handler applies the start-up, access and
 * routing steps and hands the call to commands_run, which picks a wrapper by the kind of body
 * registered in the command's slot. The wrapper takes the lease named in the command table, runs
 * the body, gives the lease back and then resolves or rejects. Bodies have to be registered in
 * CommandRegistry beforehand, since an empty slot is rejected. Exceptions thrown by bodies become
 * interruption texts.
 */
#include "shell/commands.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json_reader.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "shell/command_access.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/startup.hpp"

namespace kestrova::desktop::shell {

namespace asio = boost::asio;

nlohmann::json command_error_from_string(std::string text) { return nlohmann::json(std::move(text)); }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// For key "path", command "link_open" and cause "x" the result reads: invalid args `path` for
// command `link_open`: x.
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
// Interruption texts.

namespace {

// Both views point at string literals, so an entry stays valid for the whole run.
struct CommandsInterruption {
  std::string_view name;
  std::string_view text;
};

inline constexpr std::string_view kCommandsResearchInterrupted = "研究请求被中断";

// The commands whose worker has a text of its own; every other command
// answers kInterrupted.
inline constexpr CommandsInterruption kCommandsInterruptions[] = {
    {"source_reads", "资料版本查询被中断"},
    {"link_open_web", "浏览器打开被中断"},
    {"link_save_file", "另存为操作被中断"},
    {"link_open", "打开操作被中断"},
    {"link_copy_content", "复制文件内容被中断"},
    {"link_table_preview", "表格读取被中断"},
    {"link_preview", "文件预览被中断"},
    {"message_image", "图片读取被中断"},
    {"link_info", "文件信息查询被中断"},
    {"link_save_web", "保存对话框被中断"},
    {"path_resolve", "路径检查被中断"},
    {"path_pick", "路径选择被中断"},
    {"path_browse", "目录查询被中断"},
    {"path_candidates", "路径查询被中断"},
    {"path_search_start", "搜索目录检查被中断"},
    {"search_conversations", "搜索被中断，请重试"},
    {"input_preview", "图片预览被中断"},
    {"input_stage", "附件处理被中断"},
    {"input_clipboard_files", "剪贴板读取被中断"},
    {"input_clipboard_image", "剪贴板读取被中断"},
    {"open_local", "打开操作已中断"},
    {"pick_project_folders", "文件夹选择被中断"},
    {"data_pick_location", "目录选择被中断"},
    {"archive_records", "读取归档被中断"},
    {"studio_file_action", "文件操作被中断"},
    {"studio_file_info", "文件信息查询被中断"},
    {"studio_publication_export", "文件保存被中断"},
    {"appearance_system_fonts", "读取系统字体的任务未完成。"},
    {"research_request", kCommandsResearchInterrupted},
    {"studio_publication_page", kCommandsResearchInterrupted},
    {"studio_publications", kCommandsResearchInterrupted},
    {"studio_publication", kCommandsResearchInterrupted},
    {"studio_publication_status", kCommandsResearchInterrupted},
    {"studio_publication_archive", kCommandsResearchInterrupted},
    {"studio_publication_image", kCommandsResearchInterrupted},
    {"studio_publication_preview", kCommandsResearchInterrupted},
    {"studio_publication_table", kCommandsResearchInterrupted},
    {"studio_publication_text", kCommandsResearchInterrupted},
};

}  // namespace

// `fault` has three states: none when nothing was thrown, an empty text when something without a
// message was thrown, and otherwise the exception's message. Only the two names tested first look
// at it: for studio_open_log, none gives 后台任务已取消 and "disk full" gives 后台任务异常结束：disk full. For
// other names the text is the same whatever the fault.
std::string interruption_text(std::string_view name, std::optional<std::string_view> fault) {
  // These two answer how the work ended instead of a fixed text.
  if (name == "studio_open_log" || name == "data_location") {
    if (!fault) return "后台任务已取消";
    std::string text = "后台任务异常结束";
    if (!fault->empty()) {
      text += "：";
      text += *fault;
    }
    return text;
  }
  for (const auto& entry : kCommandsInterruptions) {
    if (entry.name == name) return std::string(entry.text);
  }
  return std::string(kInterrupted);
}

// ---------------------------------------------------------------------------
// The call.

CommandCall::CommandCall(AppHandle& app, const CommandSpec& spec, CommandPayload payload, std::string window)
    : app_(&app), spec_(&spec), payload_(std::move(payload)), window_(std::move(window)) {}
CommandCall::CommandCall(CommandCall&&) noexcept = default;
CommandCall::~CommandCall() = default;

// Drops the lease and the account client together, and does nothing on a call that holds neither,
// so wrappers can run it on every path.
void CommandCall::release_lease() {
  lease_.reset();
  account_.reset();
}

// Hands the lease to the caller and leaves the call without one, so a later release_lease cannot
// give it back early. The account client stays with the call.
std::optional<runtime::ProfileLease> CommandCall::take_lease() {
  std::optional<runtime::ProfileLease> taken;
  if (lease_) taken.emplace(std::move(*lease_));
  // Moving out of *lease_ leaves the optional engaged with a moved-from lease; the reset makes the
  // call really hold none.
  lease_.reset();
  return taken;
}

nlohmann::json CommandCall::mismatch(std::string_view key, std::string_view cause) const {
  return command_error_from_string(invalid_args_text(key, name(), cause));
}

// Returns a pointer into the call's own payload, so it must not be used after the payload is
// changed or destroyed. A bytes payload fails for every key. JSON that is not an object is
// reported like an object without the key.
Argument<const nlohmann::json*> CommandCall::lookup(std::string_view key) const {
  if (payload_.bytes) {
    return std::unexpected(mismatch(key, "command " + std::string(name()) + " expected a value for key " +
                                             std::string(key) + " but the IPC call used a bytes payload"));
  }
  if (payload_.json.is_object()) {
    auto it = payload_.json.find(key);
    // A key whose value is null counts as present here; readers decide for themselves what null
    // means.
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

// A missing key and an explicit null both give an empty optional, while a value of the wrong type
// is still an error.
Argument<std::optional<std::string>> CommandCall::optional_text(std::string_view key) const {
  auto found = lookup(key);
  if (!found) {
    // lookup fails both for a bytes payload and for an absent key; only the absent key may pass as
    // "not given".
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
  // The three checks throw std::logic_error, so a wrong registration shows up when the body is
  // added and not when the command is first called. The slot returned is still empty; the caller
  // fills in one of its bodies.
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
  // Sync or async in the table: either way the job runs on the worker pool.
  const CommandSpec* spec = find_command(name);
  // Passing the table's own kind makes the kind check in claim pass for either kind. For an
  // unknown name the kind given is irrelevant, because claim throws on the name first.
  claim(name, spec ? spec->kind : CommandKind::sync).worker = std::move(body);
}

// Also false for a name that is not in the table at all.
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

CommandAnswer commands_interrupted(std::string_view name, std::optional<std::string_view> fault = std::nullopt) {
  return std::unexpected(command_error_from_string(interruption_text(name, fault)));
}

// The interruption answer of the exception in flight.
CommandAnswer commands_fault(std::string_view name) {
  // Rethrows the current exception to sort it by type, so this may only be called from inside a
  // catch block; with no exception in flight a bare throw ends the program.
  try {
    throw;
  } catch (const std::exception& error) {
    // what() points into the exception, which is still alive here; the text is copied into the
    // answer before the handler ends.
    return commands_interrupted(name, std::string_view(error.what()));
  } catch (...) {
    // The empty text, unlike no fault, records that something was thrown.
    return commands_interrupted(name, std::string_view());
  }
}

// The lease of the table's lease column; the error text when refused.
std::expected<void, std::string> commands_take_lease(CommandCall& call) {
  // On success the call owns what was taken, and each wrapper must release it before answering. On
  // refusal nothing is stored in the call.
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

// Leaves the lease in the call when it returns; commands_run releases it before sending the
// answer.
CommandAnswer commands_run_sync(const SyncBody& body, CommandCall& call) {
  if (auto taken = commands_take_lease(call); !taken) return std::unexpected(command_error_from_string(taken.error()));
  try {
    return body(call);
  } catch (...) {
    return commands_fault(call.name());
  }
}

// All three parameters are taken by value, so they live in the coroutine frame and stay valid
// across suspension after commands_run has returned.
asio::awaitable<void> commands_run_async(AsyncBody body, CommandCall call, window::Responder responder) {
  CommandAnswer answer = commands_interrupted(call.name());
  if (auto taken = commands_take_lease(call); !taken) {
    answer = std::unexpected(command_error_from_string(taken.error()));
  } else {
    try {
      answer = co_await body(call);
    } catch (...) {
      answer = commands_fault(call.name());
    }
  }
  // Reached after success, refusal and exception alike, since each of them only sets `answer`.
  call.release_lease();
  commands_answer(responder, std::move(answer));
}

// A worker job with the call it owns. Answers once: with the job's outcome,
// or, when the pool drops the job unrun, with the interruption text. Either
// way the lease goes back before the answer is sent.
class CommandsWorkerRun {
 public:
  CommandsWorkerRun(CommandCall call, WorkerJob job, window::Responder responder)
      : call_(std::move(call)), job_(std::move(job)), responder_(std::move(responder)) {}
  // Copying is ruled out because each copy's destructor would send an answer of its own.
  CommandsWorkerRun(const CommandsWorkerRun&) = delete;
  CommandsWorkerRun& operator=(const CommandsWorkerRun&) = delete;
  ~CommandsWorkerRun() {
    // After run() has answered, destruction must stay silent, or the caller would get a second
    // answer.
    if (answered_) return;
    call_.release_lease();
    commands_answer(responder_, commands_interrupted(call_.name()));
  }

  void run() {
    CommandAnswer answer = commands_interrupted(call_.name());
    try {
      answer = job_();
    } catch (...) {
      answer = commands_fault(call_.name());
    }
    job_ = nullptr;  // what the job captured goes with the lease
    call_.release_lease();
    // Set before the answer goes out, so that even if sending it throws, the destructor does not
    // answer again.
    answered_ = true;
    commands_answer(responder_, std::move(answer));
  }

 private:
  CommandCall call_;
  WorkerJob job_;
  window::Responder responder_;
  bool answered_ = false;
};

// Works in two stages: the body runs here on the calling thread and returns a job or an error, and
// only the job goes to the pool. Refusals and errors from the first stage are answered at once.
void commands_run_worker(const WorkerBody& body, CommandCall call, const window::Responder& responder) {
  if (auto taken = commands_take_lease(call); !taken) {
    responder.reject(command_error_from_string(taken.error()));
    return;
  }
  std::expected<WorkerJob, nlohmann::json> job = std::unexpected(nlohmann::json());
  try {
    job = body(call);
  } catch (...) {
    // commands_fault yields an error in every case, so reading .error() without a check is valid.
    job = std::unexpected(commands_fault(call.name()).error());
  }
  auto runtime = call.app().state<DesktopRuntime>();
  // The job is tested first so that an error from the body, such as a bad argument, takes
  // precedence over the absent runtime.
  if (job && !runtime) job = std::unexpected(commands_interrupted(call.name()).error());
  if (!job) {
    // The lease goes back before the answer is sent.
    call.release_lease();
    responder.reject(std::move(job.error()));
    return;
  }
  // The posted handler shares ownership of the run. If the pool destroys the handler without
  // calling it, the last reference goes and the destructor sends the interruption answer.
  auto owned = std::make_shared<CommandsWorkerRun>(std::move(call), std::move(*job), responder);
  asio::post(runtime->workers().executor(), [owned]() { owned->run(); });
}

// Moves the payload and window out of `incoming`, so the caller must not read them afterwards. A
// missing registry is treated like an empty slot.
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
  // No lease has been taken at this point, because the async wrapper takes it only once its
  // coroutine runs, so there is nothing to release.
  if (!runtime) {
    commands_answer(responder, commands_interrupted(spec.name));
    return;
  }
  runtime->spawn(commands_run_async(slot->async, std::move(call), responder));
}

}  // namespace

// Lets an async body run blocking work on the pool. The call's lease moves into the job, so the
// body no longer holds it after this call, and it is freed with the job even if the pool drops the
// work.
base::Awaitable<CommandAnswer> on_worker(CommandCall& call, LeasedWork work) {
  const std::string name(call.name());
  auto runtime = call.app().state<DesktopRuntime>();
  // Checked before take_lease, so on this path the lease stays with the call and its wrapper
  // releases it.
  if (!runtime) co_return commands_interrupted(name);
  using Outcome = std::expected<CommandAnswer, std::optional<std::string>>;
  auto job = [work = std::move(work), lease = call.take_lease()]() mutable -> Outcome {
    // Two results are nested here: the outer one says whether the work threw, and its value is the
    // work's own answer, which can itself be an error.
    Outcome outcome = std::unexpected(std::optional<std::string>());
    try {
      outcome = work(lease);
    } catch (const std::exception& error) {
      outcome = std::unexpected(std::optional<std::string>(error.what()));
    } catch (...) {
      outcome = std::unexpected(std::optional<std::string>(std::string()));
    }
    // Ends the lease on the worker thread, before the waiting coroutine can see the outcome.
    lease.reset();
    return outcome;
  };
  std::optional<Outcome> outcome;
  try {
    outcome = co_await runtime->workers().run_blocking(std::move(job));
  } catch (...) {
    // The pool dropped the work; its lease went with it.
  }
  // Still empty only if run_blocking threw, as the job itself catches whatever the work throws.
  if (!outcome) co_return commands_interrupted(name);
  if (!*outcome) {
    const auto& fault = outcome->error();
    // The view points into `outcome`, which outlives the building of the text.
    co_return commands_interrupted(name, fault ? std::optional<std::string_view>(*fault) : std::nullopt);
  }
  // The first dereference opens the optional and the second the outer result, leaving the work's
  // own answer, success or error.
  co_return std::move(**outcome);
}

// ---------------------------------------------------------------------------
// The dispatcher.

bool invoke_handler(AppHandle& app, IncomingCall call, const window::Responder& responder) {
  // 1.
  if (is_startup_command(call.name)) {
    // Start-up commands skip both the phase test and the access check. The dereference relies on
    // every name accepted by is_startup_command having an entry in the table.
    commands_run(app, *find_command(call.name), call, responder);
    return true;
  }
  // 2.
  auto startup = app.state<Startup>();
  // A missing Startup state counts as not ready, so everything but the start-up commands is
  // refused.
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
  // The one path that returns without having dealt with the responder; false tells the caller that
  // it must answer.
  if (!spec) return false;  // 6.
  commands_run(app, *spec, call, responder);
  return true;
}

namespace {

// Whether `value`, standing at `depth` (the arguments at 1), nests deeper
// than the page bridge's reader lets a message nest (the arguments sit one
// level below the message); walked without recursion, so that no depth
// reaches a recursive copy or reader.
bool nests_too_deep(const nlohmann::json& value, std::size_t depth) {
  // Holds the values still to be visited with their levels. The pointers stay valid because the
  // tree is not changed during the walk.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, depth}};
  while (!open.empty()) {
    // Copies the pair, since a reference to back() would dangle after pop_back.
    const auto [next, level] = open.back();
    open.pop_back();
    // Plain values never count: for [[1]] standing at level 2, the arrays are at 2 and 3, and the
    // number at 4 is skipped.
    if (!next->is_structured()) continue;
    // An array or object on level kMaxDepth is already too deep, even when it is empty.
    if (level >= base::json::kMaxDepth) return true;
    for (const nlohmann::json& item : *next) open.emplace_back(&item, level + 1);
  }
  return false;
}

// The refusal of arguments that nest too deep, in the form of every other
// argument error: it names the first argument (in key order) that does.
// None when they all fit.
std::optional<std::string> too_deep_refusal(const nlohmann::json& arguments, std::string_view command) {
  constexpr std::string_view kTooDeep = "recursion limit exceeded";
  if (!arguments.is_object()) {
    // Without an object there is no key to name, so the whole value is measured from level 1 and
    // the text leaves the key out.
    if (!nests_too_deep(arguments, 1)) return std::nullopt;
    return "invalid args for command `" + std::string(command) + "`: " + std::string(kTooDeep);
  }
  for (const auto& [key, value] : arguments.items()) {
    // The arguments object itself is level 1, so each argument's value starts at 2.
    if (nests_too_deep(value, 2)) return invalid_args_text(key, command, kTooDeep);
  }
  return std::nullopt;
}

}  // namespace

// The depth check comes before any routing, so a call with arguments nested too deep gets that
// refusal even if its name is unknown.
void dispatch_command(AppHandle& app, IncomingCall call, const window::Responder& responder) {
  // Copied because `call` is moved into invoke_handler, while the not-found text needs the name
  // afterwards.
  std::string name = call.name;
  if (auto refused = too_deep_refusal(call.payload.json, name)) {
    responder.reject(command_error_from_string(std::move(*refused)));
    return;
  }
  if (!invoke_handler(app, std::move(call), responder)) responder.reject(command_error_from_string(not_found_text(name)));
}

// Sends a call through dispatch_command as the front end's calls go, and delivers the answer
// through a future instead of a window.
std::future<InvokeOutcome> invoke_in_process(AppHandle& app, std::string name, CommandPayload payload,
                                             std::string window) {
  auto promise = std::make_shared<std::promise<InvokeOutcome>>();
  auto future = promise->get_future();
  // The responder must be answered once only, as a second set_value throws. If the callback is
  // destroyed unanswered, the future reports a broken promise.
  window::Responder responder([promise](bool ok, nlohmann::json value) {
    std::string text = base::json::to_string(value);
    promise->set_value(InvokeOutcome{ok, base::json::expand_written(value), std::move(text)});
  });
  // `app` is captured by reference and so has to outlive the posted task. The lambda is mutable
  // because the call is moved out of its capture.
  app.post([&app, call = IncomingCall{std::move(name), std::move(payload), std::move(window)},
            responder = std::move(responder)]() mutable { dispatch_command(app, std::move(call), responder); });
  return future;
}

}  // namespace kestrova::desktop::shell
