/*
 * Answers the composer_skills command by finding which engine home and folder belong to a draft,
 * launching an engine on that home and returning its skill list as JSON. The place is settled
 * first because the launch needs the home and the listing needs the workspace. Control then passes
 * to on_engine, which runs the requests and stops the engine before it looks at their outcome.
 * Failures travel up as plain text and become the command's answer at the end.
 */
#include "commands/composer_skills_command.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/codex/skill_entries.hpp"
#include "kestrova/core/drafts.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"
#include "kestrova/runtime/studio/studio_context.hpp"

namespace kestrova::desktop::commands {

namespace fs = std::filesystem;
using shell::CommandAnswer;
using shell::CommandCall;

namespace composer_skills {

namespace {

// Where the call's engine keeps its state and which folder it lists.
struct ComposerSkillsPlace {
  fs::path home;
  fs::path workspace;
};

// The draft's engine home and workspace. Blocking: it reads the store.
core::TextResult<ComposerSkillsPlace> composer_skills_place(runtime::ProfileRuntime& runtime,
                                                           const std::string& draft) {
  auto scope = runtime.with_store([&](core::Store& store) { return core::resolve_draft_key(store.connection(), draft); });
  if (!scope) return std::unexpected(scope.error().display());
  const fs::path data_root = runtime.config().profile_dir;
  // A draft that belongs to no thread yet uses the profile's own agent directory, and the profile
  // directory doubles as its workspace.
  if (!scope->thread_id) return ComposerSkillsPlace{core::storage_paths::agent_dir(data_root), data_root};
  auto home = runtime::thread_forks::thread_agent_dir(runtime, *scope->thread_id);
  if (!home) return std::unexpected(std::move(home.error()));
  auto folder = runtime::thread_forks::thread_directories(runtime, *scope->thread_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code error;
  // The overload with an error code does not throw, so a folder that was deleted or cannot be
  // examined counts as absent. The workspace then falls back to the profile directory while the
  // home stays the thread's.
  const bool exists = fs::is_directory(*folder, error);
  return ComposerSkillsPlace{std::move(*home), exists && !error ? std::move(*folder) : data_root};
}

// Initialise, skill context, listing: the first failure's text.
boost::asio::awaitable<core::TextResult<codex::SkillCatalog>> composer_skills_listing(
    std::shared_ptr<runtime::ProfileRuntime> runtime, codex::AgentEngine& engine, const fs::path& workspace) {
  if (auto initialized = co_await engine.initialize(); !initialized) {
    co_return std::unexpected(initialized.error().display());
  }
  std::optional<fs::path> source = runtime::studio_context::active_research_source(*runtime);
  // The context has to be loaded before the listing, since the engine is asked for skills only
  // once it has been given them for this workspace.
  auto context = co_await runtime::studio_context::load_skill_context(runtime, engine, workspace, std::move(source));
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto catalog = co_await engine.skills_list(workspace);
  if (!catalog) co_return std::unexpected(catalog.error().display());
  co_return std::move(*catalog);
}

}  // namespace

base::Awaitable<core::TextResult<std::string>> on_engine(std::shared_ptr<runtime::ProfileRuntime> runtime,
                                                         codex::AgentEngine& engine, fs::path workspace) {
  auto catalog = co_await composer_skills_listing(std::move(runtime), engine, workspace);
  auto stopped = co_await engine.shutdown();
  // The listing's error is tested first, so when both the listing and the shutdown fail, the
  // caller sees the cause and not the follow-up.
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  if (!stopped) co_return std::unexpected(stopped.error().display());
  co_return codex::skills::serialize(codex::skills::collect_sorted_records(*catalog));
}

}  // namespace composer_skills

namespace {

boost::asio::awaitable<CommandAnswer> composer_skills_command(CommandCall& call) {
  auto draft = call.text("draft");
  if (!draft) co_return std::unexpected(draft.error());
  std::shared_ptr<runtime::ProfileRuntime> runtime = call.lease().shared_runtime();

  // The store is read on the engine launcher's workers; without them the
  // launch below answers its own text.
  const auto launcher = runtime->launch_context();
  // The closure owns its runtime pointer and a copy of the draft key, so running it on another
  // thread touches nothing of the call.
  auto prepare = [runtime, draft = *draft] { return composer_skills::composer_skills_place(*runtime, draft); };
  // (No co_await inside a conditional expression: GCC 12 destroys its
  // temporaries twice.)
  core::TextResult<composer_skills::ComposerSkillsPlace> place = std::unexpected(std::string());
  if (launcher && launcher->workers) {
    place = co_await launcher->workers->run_blocking(prepare);
  } else {
    // Without workers the store read runs right here and blocks the current thread for its
    // duration.
    place = prepare();
  }
  if (!place) co_return frame::failure(std::move(place.error()));

  codex::EngineLaunch launch(runtime->config().engine_program, place->home);
  launch.request_timeout = std::chrono::seconds(30);
  launch.concurrent = true;  // turns of the profile's threads share the home
  auto engine = co_await runtime::runtime_engines::launch(*runtime, std::move(launch));
  if (!engine) co_return frame::failure(std::move(engine.error()));

  // The engine stays owned by this coroutine while on_engine is awaited, which keeps the reference
  // passed to it valid.
  auto text = co_await composer_skills::on_engine(runtime, **engine, std::move(place->workspace));
  if (!text) co_return frame::failure(std::move(text.error()));
  co_return base::json::written(*text);
}

}  // namespace

void register_composer_skills_command(shell::CommandRegistry& registry) {
  registry.add_async("composer_skills", composer_skills_command);
}

}  // namespace kestrova::desktop::commands
