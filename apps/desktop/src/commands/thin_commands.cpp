// Synchronous commands that call one runtime operation and answer its
// result or text: the web search mode (read and set), retrying a waiting run now, a
// workspace's project folders, and the product manual the program carries.

#include <optional>
#include <string>
#include <vector>

#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/core/web_search.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/profiles/product_skills.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/projects/projects.hpp"
#include "kestrova/runtime/research/web_search.hpp"

namespace kestrova::desktop::commands {

namespace {

using shell::CommandAnswer;
using shell::CommandCall;

// The mode is answered as the text that `mode_text` gives it, the same form the set command
// answers, so the front end can treat both replies alike.
CommandAnswer thin_search_settings_get(CommandCall& call) {
  auto mode = runtime::web_search::settings(call.runtime());
  if (!mode) return frame::failure(mode.error());
  return nlohmann::json(std::string(core::web_search::mode_text(*mode)));
}

CommandAnswer thin_search_settings_set(CommandCall& call) {
  auto mode = call.record<core::SearchMode>("mode");
  if (!mode) return std::unexpected(mode.error());
  // The answer is built from the mode that `set_mode` returns, not from the argument, so the
  // caller sees what the runtime reports as stored.
  auto stored = runtime::web_search::set_mode(call.runtime(), *mode);
  if (!stored) return frame::failure(stored.error());
  return nlohmann::json(std::string(core::web_search::mode_text(*stored)));
}

// Both ids are read before the runtime is asked. A bad argument returns its own error unchanged,
// while the outcome of the operation goes through `frame::answer`.
CommandAnswer thin_retry_now(CommandCall& call) {
  auto run = call.text("runId");
  if (!run) return std::unexpected(run.error());
  auto recovery = call.text("recoveryId");
  if (!recovery) return std::unexpected(recovery.error());
  return frame::answer(runtime::continuation::retry_now(call.runtime(), *run, *recovery));
}

CommandAnswer thin_save_project(CommandCall& call) {
  auto id = call.optional_text("id");
  // This tests whether the argument could be read, not whether an id was given. An absent id
  // passes the test, and `*id` then hands an empty optional to `save_project`.
  if (!id) return std::unexpected(id.error());
  auto name = call.text("name");
  if (!name) return std::unexpected(name.error());
  auto directories = call.texts("directories");
  if (!directories) return std::unexpected(directories.error());
  return frame::answer(runtime::projects::save_project(call.runtime(), *id, *name, *directories));
}

CommandAnswer thin_project(CommandCall& call) {
  auto id = call.text("id");
  if (!id) return std::unexpected(id.error());
  return frame::answer(runtime::projects::load_project(call.runtime(), *id));
}

// Needs no runtime: the text is built into the program.
CommandAnswer thin_product_manual(CommandCall&) {
  // The manual's text is copied into a string that the JSON answer owns.
  return nlohmann::json(std::string(runtime::product_skills::manual_text()));
}

}  // namespace

// These handlers are plain functions without a suspension point, so each one runs its runtime
// operation to the end before it answers. An operation that has to wait belongs in an async or
// worker command instead.
void register_thin_commands(shell::CommandRegistry& registry) {
  registry.add_sync("search_settings_get", thin_search_settings_get);
  registry.add_sync("search_settings_set", thin_search_settings_set);
  registry.add_sync("retry_now", thin_retry_now);
  registry.add_sync("save_project", thin_save_project);
  registry.add_sync("project", thin_project);
  registry.add_sync("product_manual", thin_product_manual);
}

}  // namespace kestrova::desktop::commands
