/*
 * Turns unresolved reviews in the research folder into diagnostic entries, and hands a chosen one
 * over for repair. Listing and repairing both go through entry_failure, which prefers a saved
 * repair record and otherwise builds a failure from the excerpts in the review's folder. Both hold
 * the repair lock while they work; listing takes the work lock as well, after the repair lock, and
 * that order should be kept wherever the two are combined.
 */
#include "kestrova/runtime/studio/studio_pending.hpp"

#include <system_error>
#include <utility>

#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"
#include "kestrova/runtime/studio/studio_repair_send.hpp"

namespace kestrova::runtime::studio_pending {

namespace fs = std::filesystem;
using core::TextResult;
using studio_repair::PageFailure;
using studio_repair::PageFailureNotice;

namespace {

fs::path pending_research(const ProfileRuntime& runtime) {
  return core::storage_paths::research_dir(runtime.config().profile_dir);
}

// symlink_status does not follow links, so a link to a regular file gives false, as does a missing
// path.
bool pending_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// The first kRecordExcerptBytes of `bytes`, decoded leniently. A character
// that the cut splits becomes one U+FFFD, not one for each of its bytes kept.
std::string excerpt_text(std::string_view bytes) {
  if (bytes.size() <= kRecordExcerptBytes) return base::lossy_utf8(bytes);
  const std::size_t cut = kRecordExcerptBytes;
  // A split character begins at most three bytes before the cut, at the
  // first byte that is not a continuation byte.
  for (std::size_t kept = 1; kept <= 3; ++kept) {
    // With a cut at 10 and a three-byte character starting at 8, byte 9 is skipped as a
    // continuation and start becomes 8. Length 3 exceeds the 2 bytes kept, so the text is the
    // first 8 bytes plus one U+FFFD. The limit must be at least three for this subtraction to stay
    // in range.
    const std::size_t start = cut - kept;
    if ((static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) continue;
    const auto whole = base::decode_scalar(bytes.substr(start));
    // Decoding looks past the cut, which is possible because the input is longer than the limit.
    // Bytes that form no character, or a character that ends by the cut, need no special
    // treatment.
    if (!whole || whole->length <= kept) break;
    std::string text = base::lossy_utf8(bytes.substr(0, start));
    base::append_utf8(text, U'\uFFFD');
    return text;
  }
  // Also reached when three continuation bytes precede the cut, as with a four-byte character that
  // ends exactly there.
  return base::lossy_utf8(bytes.substr(0, cut));
}

// The first bytes of a record of the entry's folder as text; the empty text
// when it is not a regular file.
TextResult<std::string> pending_excerpt(const fs::path& folder, std::string_view name) {
  // An absent record is normal and adds nothing to the diagnostic, whereas a regular file that
  // cannot be read is an error.
  if (!pending_regular_file(folder / name)) return std::string();
  auto bytes = core::project_files::read_source_file(folder, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return excerpt_text(*bytes);
}

}  // namespace

TextResult<PageFailure> entry_failure(ProfileRuntime& runtime, const core::Review& review) {
  auto folder = core::project_review::pending_dir(review, pending_research(runtime));
  if (!folder) return std::unexpected(std::move(folder.error()));
  // A saved record wins over the excerpts and is returned as stored, with its own id, revision and
  // diagnostic.
  if (pending_regular_file(*folder / kRepairFile)) {
    auto bytes = core::project_files::read_source_file(*folder, kRepairFile);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return core::read_json_text<PageFailure>(*bytes);
  }
  std::string diagnostic(review.kind == "official" ? kOfficialDiagnostic : kWorkDiagnostic);
  // The conflict text comes before the failure text. The byte limit applies to each record
  // separately, so the diagnostic can hold two full excerpts after its heading.
  for (std::string_view name : {kConflictFile, kFailureFile}) {
    auto excerpt = pending_excerpt(*folder, name);
    if (!excerpt) return std::unexpected(std::move(excerpt.error()));
    diagnostic += *excerpt;
  }
  const auto& redact = runtime.functions().redact_secrets;
  PageFailure failure;
  failure.id = review.id;
  failure.revision = std::string(studio_repair::kPendingPrefix) + review.id;
  // Without a redaction function the entire diagnostic is replaced by a fixed message, so the raw
  // excerpts are not returned.
  failure.diagnostic = redact ? redact(runtime, diagnostic) : std::string(kRedactionMissing);
  return failure;
}

// The result is all or nothing: an error on one review discards the entries already gathered.
TextResult<std::vector<DiagnosticEntry>> pending_sources(ProfileRuntime& runtime) {
  auto repair = runtime.slots().repair_lock.lock();
  if (!repair) return std::unexpected(std::move(repair.error()));
  auto work = studio_work::lock_work(runtime);
  if (!work) return std::unexpected(std::move(work.error()));
  const fs::path research = pending_research(runtime);
  auto reviews = core::project_review::load_pending(research);
  if (!reviews) return std::unexpected(std::move(reviews.error()));
  std::vector<DiagnosticEntry> entries;
  for (core::Review& review : *reviews) {
    if (review.resolved) continue;
    auto repository = runtime.managed_git();
    if (!repository) return std::unexpected(std::move(repository.error()));
    if (auto verified = core::project_review::verify_pending_refs(review, *repository, research); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
    // Tested a second time because verify_pending_refs is handed the review itself, between the
    // two tests.
    if (review.resolved) continue;
    auto failure = entry_failure(runtime, review);
    if (!failure) return std::unexpected(std::move(failure.error()));
    auto again = runtime.managed_git();
    if (!again) return std::unexpected(std::move(again.error()));
    auto base = core::project_review::review_base(review, *again, research);
    if (!base) return std::unexpected(std::move(base.error()));
    auto notice = studio_repair::notice_for(runtime, *failure);
    if (!notice) return std::unexpected(std::move(notice.error()));
    // A review without a base is still listed; only the last flag tells the difference.
    entries.push_back(DiagnosticEntry{review.id, review.kind, review.created_ms, failure->diagnostic,
                                      std::move(*notice), review.kind == "official", base->has_value()});
  }
  return entries;
}

TextResult<PageFailureNotice> resolve_pending(ProfileRuntime& runtime, std::string_view failure_id,
                                              std::string_view request_id,
                                              std::optional<core::ModelSelection> selection) {
  auto repair = runtime.slots().repair_lock.lock();
  if (!repair) return std::unexpected(std::move(repair.error()));
  const fs::path research = pending_research(runtime);
  auto reviews = core::project_review::load_pending(research);
  if (!reviews) return std::unexpected(std::move(reviews.error()));
  // Points into the loaded vector, which must stay unchanged until the last use of found.
  const core::Review* found = nullptr;
  for (const core::Review& review : *reviews) {
    if (review.id == failure_id && !review.resolved) {
      found = &review;
      break;
    }
  }
  // An unknown id and a review resolved in the meantime give the same answer.
  if (!found) return std::unexpected(std::string(kEntryGone));
  auto failure = entry_failure(runtime, *found);
  if (!failure) return std::unexpected(std::move(failure.error()));
  auto folder = core::project_review::pending_dir(*found, research);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The path passed here is the one entry_failure looks at first, so a record stored there takes
  // the place of the excerpts on the next call.
  return studio_repair_send::submit_repair(runtime, std::move(*failure), *folder / kRepairFile, failure_id,
                                           request_id, std::move(selection));
}

}  // namespace kestrova::runtime::studio_pending
