// The shell's conversation commands: sending, the submission protocol, the
// reads of the conversation state, and the single-record changes of threads
// and workspaces. The asynchronous ones run as jobs on the worker pool that
// own their call and its lease; the synchronous ones hold the store lock only
// around their store calls and publish the new revision after releasing it.

#include "commands/registration.hpp"
#include "commands/frame_answers.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/archive_records.hpp"
#include "kestrova/core/artifacts.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/profiles/environment.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/services/reconnect.hpp"
#include "kestrova/runtime/turn/presentation.hpp"

namespace kestrova::desktop::commands {

namespace {

// The answer of bootstrap.
struct BootstrapState {
  std::vector<nlohmann::json> presentations;
  core::ThreadOverview snapshot;
  // Stays empty when the runtime has no startup model; that does not fail bootstrap.
  std::optional<core::ModelProfile> profile;
  std::optional<std::string> configuration_error;
  bool execution_enabled = false;
  runtime::ExecutionEnvironmentStatus environment;
};

}  // namespace

}  // namespace kestrova::desktop::commands

// Keys in this order, as the page reads them; profile and configuration_error null when absent.
template <>
struct kestrova::base::json::Describe<kestrova::desktop::commands::BootstrapState> {
  using T = kestrova::desktop::commands::BootstrapState;
  static constexpr std::string_view name = "BootstrapState";
  // A member added to the struct also needs an entry here to reach the page, and moving an entry
  // changes the order of the written keys.
  static constexpr auto fields = std::tuple{
      field("presentations", &T::presentations),
      field("snapshot", &T::snapshot),
      field("profile", &T::profile),
      field("configuration_error", &T::configuration_error),
      field("execution_enabled", &T::execution_enabled),
      field("environment", &T::environment),
  };
};

namespace kestrova::desktop::commands {

namespace {

using shell::CommandAnswer;
using shell::CommandCall;

// Shown to the user when create is asked for a kind other than thread or workspace.
inline constexpr std::string_view kUnknownRecordKind = "未知记录类型";
inline constexpr std::string_view kSnapshotMissing = "数据快照不存在";
inline constexpr std::string_view kStopServiceMissing = "停止执行服务尚未就绪，本轮未停止";

// The text of a path, each byte that is not part of valid UTF-8 as U+FFFD.
std::string conversation_lossy_text(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    // Each pass removes at least one byte, so the loop ends for any input. For the bytes 61 FF 62,
    // the first pass copies "a", the second replaces FF by the three bytes of U+FFFD, and the
    // third copies "b". Empty input gives an empty string.
    if (auto scalar = base::decode_scalar(bytes)) {
      out.append(bytes.substr(0, scalar->length));
      bytes.remove_prefix(scalar->length);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(1);
    }
  }
  return out;
}

using WorkerSetup = std::expected<shell::WorkerJob, nlohmann::json>;

// The job of a body that works on the leased runtime. It runs on the worker
// pool, which owns the call and its lease until the job has answered, so the
// lease lives exactly as long as the work, also when nobody waits any more.
template <class F>
WorkerSetup conversation_job(CommandCall& call, F work) {
  // The closure holds a shared pointer to the runtime, and the body receives only a reference. A
  // body may use that reference until it returns but must not store it for later.
  return shell::WorkerJob([runtime = call.lease().shared_runtime(), work = std::move(work)]() mutable -> CommandAnswer {
    return work(*runtime);
  });
}

// ---- send and the submission protocol ---------------------------------------

WorkerSetup conversation_send(CommandCall& call) {
  // Arguments are read while the job is being set up, so a bad one is answered at once and no job
  // is made. The other worker commands here follow the same pattern.
  auto request = call.record<core::SendRequest>("request");
  if (!request) return std::unexpected(request.error());
  // The request is moved into the closure because the job runs after this function has returned; a
  // reference to the local would dangle by then.
  auto work = [send_request = std::move(*request)](runtime::ProfileRuntime& rt) -> CommandAnswer {
    // The send's own request names the thread only; its workspace comes from the thread.
    const core::SendRequest& request = send_request;
    // The lookup is a store call of its own that ends before rt.send starts, so the send is not
    // nested inside with_store. An unknown thread fails here and nothing is sent.
    auto workspace = rt.with_store([&](core::Store& store) -> core::StoreResult<std::string> {
      auto thread = core::load_thread(store.connection(), request.thread_id);
      if (!thread) return std::unexpected(thread.error());
      return thread->workspace_id;
    });
    if (!workspace) return frame::failure(workspace.error().display());
    // Only the five fields below are filled from the request and its thread; the remaining ones,
    // if the type has more, keep their defaults.
    core::ComposerRequest composed;
    composed.client_request_id = request.client_request_id;
    composed.thread_id = request.thread_id;
    composed.workspace_id = *workspace;
    composed.prompt = request.prompt;
    composed.retry_of = request.retry_of;
    return frame::answer(rt.send(std::move(composed)));
  };
  return conversation_job(call, std::move(work));
}

// Looks up the run recorded for a client's request id. It only reads, so no revision is published.
WorkerSetup conversation_submission(CommandCall& call) {
  auto id = call.text("requestId");
  if (!id) return std::unexpected(id.error());
  auto work = [request_id = std::move(*id)](runtime::ProfileRuntime& rt) -> CommandAnswer {
    return frame::store_answer(rt.with_store(
        [&](core::Store& store) { return core::run_for_request(store.connection(), request_id); }));
  };
  return conversation_job(call, std::move(work));
}

CommandAnswer conversation_abandon(CommandCall& call) {
  auto id = call.text("requestId");
  if (!id) return std::unexpected(id.error());
  // Capturing the id by reference works because the store call has finished before this function
  // returns, unlike in the worker jobs, which must own their values.
  return frame::store_answer(
      call.runtime().with_store([&](core::Store& store) { return core::abandon_submission(store, *id); }));
}

CommandAnswer conversation_cancel(CommandCall& call) {
  auto run_id = call.text("runId");
  if (!run_id) return std::unexpected(run_id.error());
  const auto& stop = call.runtime().functions().stop_active_run;
  // The stop function is a replaceable hook and may be unset. The answer then says plainly that
  // the run was not stopped, so the page does not take the cancel as done.
  if (!stop) return frame::failure(std::string(kStopServiceMissing));
  // The hook gets a shared pointer and not a reference, so it can keep the runtime alive if its
  // work outlasts this call.
  return frame::answer(stop(call.lease().shared_runtime(), *run_id));
}

// ---- reads ------------------------------------------------------------------

WorkerSetup conversation_bootstrap(CommandCall& call) {
  auto work = [](runtime::ProfileRuntime& rt) -> CommandAnswer {
    // Only the catalog read can make bootstrap answer a failure. The later steps fill their fields
    // or leave them empty, so a profile without a usable model still gets its threads, with the
    // notice in configuration_error.
    BootstrapState state;
    // 1.
    auto overview = rt.with_store([](core::Store& store) { return core::load_catalog(store); });
    if (!overview) return frame::failure(overview.error().display());
    state.snapshot = std::move(*overview);
    // 2. The presentations the running turns queued, in acceptance order.
    for (const auto& presentation : runtime::presentation::current(rt)) {
      state.presentations.push_back(runtime::presentation_entry(presentation));
    }
    // 3.
    if (const auto& model = rt.startup_model()) {
      // Two names change on the way: provider is taken from the model's owner, and version from
      // its key.
      state.profile = core::ModelProfile{.model = model->model,
                                         .provider = model->owner,
                                         .base_url = model->base_url,
                                         .reasoning_effort = model->reasoning_effort,
                                         .version = model->key};
    }
    // 4.
    state.configuration_error = rt.model_setup_notice();
    // 5.
    state.execution_enabled = rt.config().managed_python.has_value();
    // 6.
    state.environment = runtime::environment::status(rt);
    return base::json::to_written_value(state);
  };
  return conversation_job(call, std::move(work));
}

WorkerSetup conversation_read(CommandCall& call) {
  auto thread = call.text("threadId");
  if (!thread) return std::unexpected(thread.error());
  auto work = [thread_id = std::move(*thread)](runtime::ProfileRuntime& rt) -> CommandAnswer {
    return frame::answer(runtime::reconnect::load_thread_messages(rt, thread_id));
  };
  return conversation_job(call, std::move(work));
}

WorkerSetup conversation_thread_directory(CommandCall& call) {
  auto thread = call.text("threadId");
  if (!thread) return std::unexpected(thread.error());
  auto work = [thread_id = std::move(*thread)](runtime::ProfileRuntime& rt) -> CommandAnswer {
    auto dir = runtime::thread_forks::thread_directories(rt, thread_id);
    if (!dir) return frame::failure(std::move(dir.error()));
    // A path may hold bytes that are not UTF-8, which a JSON string cannot carry, so they are
    // replaced before the text becomes the answer. Such a text is for display and no longer names
    // the folder exactly.
    return conversation_lossy_text(dir->string());
  };
  return conversation_job(call, std::move(work));
}

WorkerSetup conversation_mark_read(CommandCall& call) {
  auto thread = call.text("threadId");
  if (!thread) return std::unexpected(thread.error());
  auto run = call.text("runId");
  if (!run) return std::unexpected(run.error());
  auto work = [thread_id = std::move(*thread), run_id = std::move(*run)](runtime::ProfileRuntime& rt) -> CommandAnswer {
        auto changed =
            rt.with_store([&](core::Store& store) { return core::mark_thread_read(store, thread_id, run_id); });
        if (!changed) return frame::failure(changed.error().display());
        // The store reports whether the mark changed anything. Marking the same run a second time,
        // when that reports false, publishes no revision and so does not make the page reload for
        // nothing.
        if (*changed) rt.publish_revision();
        return nlohmann::json(nullptr);
      };
  return conversation_job(call, std::move(work));
}

WorkerSetup conversation_check_environment(CommandCall& call) {
  // Runs a check, whereas bootstrap only asks for the status; it goes to a worker so that the
  // caller is not held up.
  auto work = [](runtime::ProfileRuntime& rt) -> CommandAnswer { return frame::answer(runtime::environment::check(rt, true)); };
  return conversation_job(call, std::move(work));
}

// ---- single-record changes --------------------------------------------------

CommandAnswer conversation_create(CommandCall& call) {
  // All three arguments are required whatever the kind. A thread does not use the name and a
  // workspace does not use workspaceId, yet leaving either out fails before the store is touched.
  auto kind = call.text("kind");
  if (!kind) return std::unexpected(kind.error());
  auto name = call.text("name");
  if (!name) return std::unexpected(name.error());
  auto workspace = call.text("workspaceId");
  if (!workspace) return std::unexpected(workspace.error());
  runtime::ProfileRuntime& rt = call.runtime();
  // The result type needs a starting value, and an error is the one that cannot pass for a created
  // record. Both store branches overwrite it, and the last branch returns by itself.
  core::StoreResult<std::string> created = std::unexpected(core::StoreError::message(std::string(kUnknownRecordKind)));
  if (*kind == "thread") {
    created = rt.with_store([&](core::Store& store) { return core::create_thread(store.connection(), *workspace); });
  } else if (*kind == "workspace") {
    created = rt.with_store([&](core::Store& store) { return core::create_workspace(store, *name); });
  } else {
    return frame::failure(std::string(kUnknownRecordKind));
  }
  if (!created) return frame::failure(created.error().display());
  // Reached only after a successful creation, and outside the store call, so readers woken by the
  // new revision find the record already there.
  rt.publish_revision();
  return *created;
}

CommandAnswer conversation_rename(CommandCall& call) {
  auto kind = call.text("kind");
  if (!kind) return std::unexpected(kind.error());
  auto id = call.text("id");
  if (!id) return std::unexpected(id.error());
  auto name = call.text("name");
  if (!name) return std::unexpected(name.error());
  runtime::ProfileRuntime& rt = call.runtime();
  // The kind is handed on unchecked, so which kinds can be renamed is decided by the store
  // function and its error text is what the user sees. The same holds for archive below.
  auto renamed = rt.with_store([&](core::Store& store) { return core::rename_record(store, *kind, *id, *name); });
  if (!renamed) return frame::failure(renamed.error().display());
  rt.publish_revision();
  return nlohmann::json(nullptr);
}

CommandAnswer conversation_archive(CommandCall& call) {
  auto kind = call.text("kind");
  if (!kind) return std::unexpected(kind.error());
  auto id = call.text("id");
  if (!id) return std::unexpected(id.error());
  auto archived = call.flag("archived");
  if (!archived) return std::unexpected(archived.error());
  runtime::ProfileRuntime& rt = call.runtime();
  // One command serves both directions: archived true puts the record away and false brings it
  // back.
  auto changed = rt.with_store([&](core::Store& store) { return core::set_archived(store, *kind, *id, *archived); });
  if (!changed) return frame::failure(changed.error().display());
  // Every success publishes, without asking whether the flag differed from before, unlike
  // mark_thread_read.
  rt.publish_revision();
  return nlohmann::json(nullptr);
}

CommandAnswer conversation_read_snapshot(CommandCall& call) {
  auto run = call.text("runId");
  if (!run) return std::unexpected(run.error());
  auto artifact = call.text("artifactId");
  if (!artifact) return std::unexpected(artifact.error());
  runtime::ProfileRuntime& rt = call.runtime();
  // Verification and receipt lookup share one store call, so the content and its receipt come from
  // the same turn at the store. Errors are turned into text inside, which is why the lambda's
  // error type is a string.
  auto result = rt.with_store([&](core::Store& store) -> std::expected<nlohmann::json, std::string> {
    // 2.
    auto snapshot = core::verify_artifacts(store, *run, *artifact);
    if (!snapshot) return std::unexpected(snapshot.error().display());
    // 3.
    auto rows = core::run_artifacts(store, *run);
    if (!rows) return std::unexpected(rows.error().display());
    for (const core::ArtifactRow& row : *rows) {
      // The receipt comes from the run's own artifact rows. With rows a and b and a request for b,
      // the first is skipped and the second supplies id, hash and byte count. If no row matches,
      // the loop runs out and the answer is the snapshot-missing text, even though verification
      // passed.
      if (row.id != *artifact) continue;
      // 4. `snapshot`, then `artifact`.
      return base::json::to_written_value(core::SnapshotWithReceipt{
          std::move(*snapshot), core::ArtifactReceipt{row.id, row.sha256, row.byte_count}});
    }
    return std::unexpected(std::string(kSnapshotMissing));
  });
  // 5. A failed read may have marked the artifact unavailable.
  rt.publish_revision();
  // Tested only after the publish above; returning earlier on an error would hide a changed
  // artifact state from the page.
  if (!result) return frame::failure(std::move(result.error()));
  return std::move(*result);
}

}  // namespace

// The quoted names are the page's contract and often differ from the functions, as with
// "conversation" and conversation_read. The registration call must match the handler's form:
// add_worker takes one that returns a job, add_sync one that returns the answer itself. Moving a
// command between the two groups therefore means rewriting its handler, including which captured
// values it must own.
void register_conversation_commands(shell::CommandRegistry& registry) {
  registry.add_worker("bootstrap", conversation_bootstrap);
  registry.add_worker("check_environment", conversation_check_environment);
  registry.add_worker("conversation", conversation_read);
  registry.add_worker("mark_thread_read", conversation_mark_read);
  registry.add_worker("send", conversation_send);
  registry.add_worker("submission", conversation_submission);
  registry.add_worker("thread_directory", conversation_thread_directory);
  registry.add_sync("abandon_submission", conversation_abandon);
  registry.add_sync("archive", conversation_archive);
  registry.add_sync("cancel", conversation_cancel);
  registry.add_sync("create", conversation_create);
  registry.add_sync("read_snapshot", conversation_read_snapshot);
  registry.add_sync("rename", conversation_rename);
}

}  // namespace kestrova::desktop::commands
