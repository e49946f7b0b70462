/*
 * Moves attachments from a thread's draft to a follow-up message and reads them back in order.
 * attach checks the attachments one by one and links them through followup_inputs rows;
 * followup_attachments joins those rows to draft_attachments and resolves the sources. The stored
 * position is what preserves the request's order.
 */
#include <kestrova/core/followup_inputs.hpp>

#include <kestrova/core/lib.hpp>
#include <kestrova/core/sources.hpp>
#include <kestrova/core/sqlite.hpp>

namespace kestrova::core {

StoreResult<std::vector<DraftAttachment>> followup_attachments(Store& store, std::string_view followup_id) {
  auto rows = store.connection().query_all(
      "SELECT a.id,a.name,a.kind,a.mime,a.size FROM draft_attachments a JOIN followup_inputs f "
      "ON a.id=f.attachment_id WHERE f.followup_id=?1 ORDER BY f.position",
      input_attachments::load_draft_attachment_row,
      followup_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return resolve_attachment_sources(store, std::move(*rows));
}

namespace followup_inputs {

// Opens no savepoint of its own: an error on the third attachment comes after the first two were
// written, so the caller must be able to roll back, as enqueue_followup does.
StoreResult<void> attach(Store& store, std::string_view followup_id, const ComposerRequest& request) {
  Connection& db = store.connection();
  if (request.attachments.size() > kMaxDraftAttachments) {
    return std::unexpected(StoreError::message(kTooManyInputsMessage));
  }
  std::uint64_t total = 0;
  for (std::size_t position = 0; position < request.attachments.size(); ++position) {
    const std::string& id = request.attachments[position];
    auto draft_key = db.query_row("SELECT draft_key FROM draft_attachments WHERE id=?1",
                                  [](const Row& row) { return row.text(0); }, id);
    if (!draft_key) return std::unexpected(std::move(draft_key.error()));
    // The thread id doubles as the draft key, so a request without a thread cannot claim
    // attachments.
    if (!request.thread_id || *draft_key != *request.thread_id) {
      return std::unexpected(StoreError::message(kInputNotInDraftMessage));
    }
    auto content = verify_draft_attachment(store, id);
    if (!content) return std::unexpected(std::move(content.error()));
    if (auto usable = check_source_reference(db, id); !usable) return usable;
    total += content->size();
    // A running total that lands exactly on the limit still passes.
    if (total > kMaxDraftBytes) return std::unexpected(StoreError::message(kInputsTooLargeMessage));
    if (auto inserted = db.execute("INSERT INTO followup_inputs VALUES(?1,?2,?3)", followup_id, id, position);
        !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    if (auto taken = db.execute("UPDATE draft_attachments SET draft_key='' WHERE id=?1", id); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
  }
  return {};
}

}  // namespace followup_inputs

}  // namespace kestrova::core
