/*
 * Guards the generation of a thread's title through its title_state. claim_title_generation moves
 * it from pending to generating, and finish_title_generation from there to generated or failed;
 * each update names the state it expects, so a call that comes too late changes nothing.
 */
#include <kestrova/core/titles.hpp>

#include <kestrova/base/text.hpp>
#include <kestrova/core/runs.hpp>

#include <utility>

namespace kestrova::core {
namespace {

// Whether the text holds a character below U+0020 or from U+007F to U+009F.
bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    const auto scalar = base::decode_scalar(text);
    if (!scalar) return true;  // validate_text has refused such a text already
    if (scalar->scalar < 0x20 || (scalar->scalar >= 0x7F && scalar->scalar <= 0x9F)) return true;
    text.remove_prefix(scalar->length);
  }
  return false;
}

}  // namespace

// The test and the change are one UPDATE, so of two callers for the same pending thread one gets
// true and the other false. A copied thread starts as manual and cannot be claimed.
StoreResult<bool> claim_title_generation(Store& store, std::string_view run_id) {
  Connection& db = store.connection();
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != RunStatus::queued && run->status != RunStatus::running) return false;
  auto claimed = db.execute(
      "UPDATE threads SET title_state='generating' WHERE id=?1 AND title_state='pending'",
      run->thread_id);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  return *claimed == 1;
}

// No title means that generation failed: COALESCE then keeps the present title and the state
// becomes failed.
StoreResult<void> finish_title_generation(Store& store, std::string_view thread_id,
                                          const std::optional<std::string>& title) {
  if (title) {
    if (auto checked = validate_text(*title, base::text_limits::kName); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (has_control_character(*title)) {
      return std::unexpected(StoreError::message(kInvalidSummaryTitleMessage));
    }
  }
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    auto changed = db.execute(
        "UPDATE threads SET title=COALESCE(?1,title),title_state=?2 "
        "WHERE id=?3 AND title_state='generating'",
        title, title ? "generated" : "failed", thread_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // No changed row means the thread was no longer generating. That counts as success, without a
    // new revision.
    if (*changed > 0) return Store::bump_revision(db);
    return {};
  });
}

}  // namespace kestrova::core
