// One steer delivery into the running engine turn.

#include <utility>

#include "kestrova/codex/engine.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/runtime/conversation/attachment_inputs.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime::followups {

namespace {

// The note of a steer the engine did not take, and whether its receipt is
// uncertain: only a configuration error or an error answer is a refusal.
std::pair<std::string, bool> delivery_note(ProfileRuntime& runtime, const codex::AgentError& error) {
  const bool refused =
      error.kind() == codex::AgentError::Kind::Config || error.kind() == codex::AgentError::Kind::Rpc;
  std::string note = "引导";
  note += refused ? "未被接收，可继续排队" : "接收未确认，请先核对本轮回复";
  note += "：";
  note += error.display();
  return {models::redact_secrets(runtime, note), !refused};
}

}  // namespace

base::Awaitable<TextResult<>> deliver_pending(std::shared_ptr<codex::AgentEngine> engine, std::string thread_id,
                                              std::string turn_id, std::shared_ptr<ProfileRuntime> runtime,
                                              core::Run run) {
  auto claimed =
      runtime->with_store([&](core::Store& store) { return core::begin_steer_delivery(store, run.id); });
  if (!claimed) co_return std::unexpected(claimed.error().display());
  if (!*claimed) co_return TextResult<>{};
  const core::Followup followup = std::move(**claimed);
  runtime->publish_revision();

  std::optional<std::string> note;
  bool uncertain = false;
  auto input = attachments::followup_inputs(*runtime, run, followup);
  if (!input) {
    note = input.error();
  } else {
    auto steered = co_await engine->turn_steer(thread_id, turn_id, followup.id, std::move(*input));
    if (!steered) std::tie(note, uncertain) = delivery_note(*runtime, steered.error());
  }
  auto settled = runtime->with_store(
      [&](core::Store& store) { return core::finish_steer(store, followup.id, turn_id, note, uncertain); });
  if (!settled) co_return std::unexpected(settled.error().display());
  runtime->publish_revision();
  co_return TextResult<>{};
}

}  // namespace kestrova::runtime::followups
