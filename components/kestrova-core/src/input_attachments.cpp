/*
 * Keeps the attachments of message drafts, each as a file named after its id and a
 * draft_attachments row with its size and digest. The file is written before its row and removed
 * before its row, so an interruption leaves a file without a row or a released row without a file,
 * and purge_orphan_draft_attachments clears up both. Discarding first releases a row from its
 * draft; row and file go only when no run and no follow-up refers to them. Content is read through
 * verify_draft_attachment, which holds it against the row. The attachment_files functions take
 * suffix, messages and SQL as arguments, so they are not bound to this table.
 */
#include <kestrova/core/input_attachments.hpp>

#include <kestrova/core/drafts.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/sqlite.hpp>

#include <kestrova/base/hash.hpp>
#include <kestrova/base/ids.hpp>
#include <kestrova/base/text.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/platform/files.hpp>
#include <kestrova/platform/paths.hpp>

#include <algorithm>
#include <array>
#include <system_error>

namespace kestrova::core {

namespace fs = std::filesystem;

namespace {

// The accepted values of `kind`; add_draft_attachment refuses others. Only "selection" has its
// content parsed as well.
constexpr std::array<std::string_view, 6> kAttachmentKinds = {
    "file", "text", "image", "selection", "directory", "reference"};

// Needs the columns id, name, kind, mime and size in exactly this order, so each SELECT that uses
// it has to keep to that. The other fields of the attachment stay unset.
StoreResult<DraftAttachment> read_attachment(const Row& row) {
  DraftAttachment attachment;
  auto id = row.text(0);
  auto name = row.text(1);
  auto kind = row.text(2);
  auto mime = row.text(3);
  auto size = row.integer(4);
  // The four texts share one type and are tested together; size has another type and follows on
  // its own.
  for (const auto* failed : {&id, &name, &kind, &mime}) {
    if (!*failed) return std::unexpected(failed->error());
  }
  if (!size) return std::unexpected(std::move(size.error()));
  attachment.id = std::move(*id);
  attachment.name = std::move(*name);
  attachment.kind = std::move(*kind);
  attachment.mime = std::move(*mime);
  attachment.size = *size;
  return attachment;
}

// Passes a failed query on unchanged, so both listings can hand over their result untested.
StoreResult<std::vector<DraftAttachment>> completed_listing(
    Store& store, StoreResult<std::vector<DraftAttachment>> rows) {
  if (!rows) return rows;
  return resolve_attachment_sources(store, std::move(*rows));
}

// The file's own status, a link not followed.
StoreResult<fs::file_status> own_status(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // symlink_status also sets the error code for a missing path. Here a missing file is an answer,
  // not a failure: the clean-up needs it to drop a row whose file is already gone.
  if (error && status.type() != fs::file_type::not_found) return std::unexpected(StoreError::io(error));
  return status;
}

StoreResult<void> remove_file(const fs::path& path) {
  if (auto removed = platform::remove_entry(path); !removed) {
    return std::unexpected(StoreError::io(removed.error()));
  }
  return {};
}

// Creates `path` new and writes `content` to the disk; on a failed write or
// flush the partial file is removed.
StoreResult<void> write_new_file(const fs::path& path, std::string_view content) {
  auto file = platform::File::create_new(path);
  if (!file) return std::unexpected(StoreError::io(file.error()));
  auto written = file->write_all(content);
  // The flush runs only after a complete write, so `written` holds the first error. Closing comes
  // before the removal because some platforms do not delete an open file.
  if (written) written = file->sync();
  file->close();
  if (!written) {
    (void)platform::remove_entry(path);
    return std::unexpected(StoreError::io(written.error()));
  }
  return {};
}

// Runs and follow-ups share the draft's row and file instead of copying them, so either reference
// keeps both alive.
StoreResult<bool> is_referenced(Connection& connection, std::string_view id) {
  return connection.query_row(
      "SELECT EXISTS(SELECT 1 FROM run_attachments WHERE attachment_id=?1 "
      "UNION SELECT 1 FROM followup_inputs WHERE attachment_id=?1)",
      [](const Row& row) { return row.flag(0); }, id);
}

StoreResult<std::vector<std::string>> texts(Connection& connection, std::string_view sql) {
  return connection.query_all(sql, [](const Row& row) { return row.text(0); });
}

}  // namespace

// The callers here pass a status taken without following links, so a link is refused even when it
// points to a regular file.
StoreResult<void> require_regular_file(const fs::file_status& status) {
  if (status.type() != fs::file_type::regular) {
    return std::unexpected(StoreError::message(kRegularFileOnlyMessage));
  }
  return {};
}

// Builds the path from the id on each call; the path stored in the row is not used for reading or
// removing.
StoreResult<fs::path> attachment_path(const Store& store, std::string_view id) {
  return attachment_files::file_path(store, id, ".input", kAttachmentIdInvalidMessage,
                                     kAttachmentFolderLinkMessage);
}

// Adding the same content under the same name and kind again returns the attachment already in the
// draft. All tests come before the file is written, so a refusal leaves nothing behind.
StoreResult<DraftAttachment> add_draft_attachment(Store& store, std::string_view draft_key,
                                                  std::string_view name, std::string_view kind,
                                                  std::string_view mime, std::string_view content) {
  Connection& db = store.connection();
  if (auto checked = check_draft_key(db, draft_key); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto valid = validate_text(name, kMaxAttachmentNameChars); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The limit is inclusive: content of exactly kMaxAttachmentBytes is accepted.
  if (content.size() > kMaxAttachmentBytes || std::ranges::find(kAttachmentKinds, kind) == kAttachmentKinds.end()) {
    return std::unexpected(StoreError::message(kAttachmentUnsupportedMessage));
  }
  std::optional<InputSelection> selection;
  // Parsed before anything is stored, so a malformed selection is never written; the parsed form
  // is returned with the attachment.
  if (kind == "selection") {
    auto parsed = InputSelection::validate(content);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    selection = std::move(*parsed);
  }

  auto staged = draft_attachments(store, draft_key);
  if (!staged) return std::unexpected(std::move(staged.error()));
  std::uint64_t total = 0;
  // Adds up the draft's size and looks for a duplicate in one pass. Name, kind and size are
  // compared first because reading the file costs more. The mime type is not compared, so a
  // duplicate keeps the one it was added with.
  for (const DraftAttachment& existing : *staged) {
    total += static_cast<std::uint64_t>(existing.size);
    if (existing.name != name || existing.kind != kind ||
        existing.size != static_cast<std::int64_t>(content.size())) {
      continue;
    }
    // An existing file that is missing or altered does not count as a duplicate, and the content
    // is stored anew.
    if (auto bytes = verify_draft_attachment(store, existing.id); bytes && *bytes == content) {
      return existing;
    }
  }
  // Stands after the loop because the total is complete only then, and because a duplicate needs
  // no room and is returned even from a full draft.
  if (staged->size() >= kMaxDraftAttachments || total + content.size() > kMaxDraftBytes) {
    return std::unexpected(StoreError::message(kDraftLimitMessage));
  }

  DraftAttachment attachment{.id = new_id(),
                             .name = std::string(name),
                             .kind = std::string(kind),
                             .mime = std::string(mime),
                             .size = static_cast<std::int64_t>(content.size()),
                             .unavailable = std::nullopt,
                             .reference = std::nullopt,
                             .selection = std::move(selection)};
  auto path = attachment_path(store, attachment.id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto written = write_new_file(*path, content); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The INSERT names no columns, so the values must follow the column order of the table.
  auto inserted = db.execute("INSERT INTO draft_attachments VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                             attachment.id, draft_key, name, kind, mime, attachment.size,
                             path->string(), base::sha256_hex(content), base::now_ms());
  // Without its row the file could not be found again, so it is taken back; if that fails too, the
  // clean-up removes it later.
  if (!inserted) {
    (void)platform::remove_entry(*path);
    return std::unexpected(std::move(inserted.error()));
  }
  return attachment;
}

// Rowid order lists the attachments as they were added.
StoreResult<std::vector<DraftAttachment>> draft_attachments(Store& store, std::string_view draft_key) {
  return completed_listing(
      store, store.connection().query_all(
                 "SELECT id,name,kind,mime,size FROM draft_attachments WHERE draft_key=?1 ORDER BY rowid",
                 read_attachment, draft_key));
}

// The join does not look at draft_key, so a run still lists attachments whose draft has been
// discarded. The order is the position recorded for the run.
StoreResult<std::vector<DraftAttachment>> run_attachments(Store& store, std::string_view run_id) {
  return completed_listing(
      store, store.connection().query_all(
                 "SELECT a.id,a.name,a.kind,a.mime,a.size FROM draft_attachments a JOIN run_attachments r "
                 "ON a.id=r.attachment_id WHERE r.run_id=?1 ORDER BY r.position",
                 read_attachment, run_id));
}

// Returns the content only if size and digest still match what was recorded when it was added.
StoreResult<std::string> verify_draft_attachment(Store& store, std::string_view id) {
  struct Recorded {
    std::int64_t size;
    std::string digest;
  };
  auto recorded = store.connection().query_row(
      "SELECT size,digest FROM draft_attachments WHERE id=?1",
      [](const Row& row) -> StoreResult<Recorded> {
        auto size = row.integer(0);
        if (!size) return std::unexpected(std::move(size.error()));
        auto digest = row.text(1);
        if (!digest) return std::unexpected(std::move(digest.error()));
        return Recorded{*size, std::move(*digest)};
      },
      id);
  // Has to come before the general error test: a missing row gets a message of its own, while
  // other database errors pass through.
  if (!recorded && recorded.error().is_no_rows()) return std::unexpected(StoreError::message(kAttachmentMissingMessage));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  auto path = attachment_path(store, id);
  if (!path) return std::unexpected(std::move(path.error()));
  return attachment_files::read_checked(*path, recorded->size, kMaxAttachmentBytes, recorded->digest,
                                        kAttachmentSizeChangedMessage,
                                        kAttachmentContentChangedMessage);
}

StoreResult<void> discard_draft_attachment(Store& store, std::string_view draft_key,
                                           std::string_view id) {
  Connection& db = store.connection();
  // Tests that the attachment is in this draft and releases it in one statement. No changed row
  // means an unknown id, another draft, or an attachment already discarded.
  auto released = db.execute("UPDATE draft_attachments SET draft_key='' WHERE id=?1 AND draft_key=?2",
                             id, draft_key);
  if (!released) return std::unexpected(std::move(released.error()));
  if (*released == 0) return std::unexpected(StoreError::message(kAttachmentNotInDraftMessage));
  auto used = is_referenced(db, id);
  if (!used) return std::unexpected(std::move(used.error()));
  // A run or follow-up still needs it, so only the tie to the draft is cut.
  if (*used) return {};
  auto path = attachment_path(store, id);
  if (!path) return std::unexpected(std::move(path.error()));
  // If this fails, the row stays behind as released, and the next purge tries again.
  if (auto removed = remove_file(*path); !removed) return removed;
  if (auto deleted = db.execute("DELETE FROM draft_attachments WHERE id=?1", id); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return {};
}

// All keys are parsed before the transaction starts, so one malformed key changes nothing. Files
// stay where they are; purge_orphan_draft_attachments removes them when the store is next opened.
StoreResult<void> discard_draft(Store& store, const std::vector<std::string>& draft_keys) {
  for (const std::string& key : draft_keys) {
    if (auto parsed = parse_draft_key(key); !parsed) return std::unexpected(std::move(parsed.error()));
  }
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    for (const std::string& key : draft_keys) {
      // OR IGNORE lets a key be discarded twice, or stand twice in the list, without an error.
      if (auto marked = db.execute("INSERT OR IGNORE INTO discarded_drafts(id) VALUES(?1)", key); !marked) {
        return std::unexpected(std::move(marked.error()));
      }
      if (auto freed = db.execute("UPDATE draft_attachments SET draft_key='' WHERE draft_key=?1", key);
          !freed) {
        return std::unexpected(std::move(freed.error()));
      }
    }
    return {};
  });
}

// Lists the `new:` drafts that still hold attachments and were not discarded, each key once.
StoreResult<std::vector<std::string>> orphan_new_draft_keys(Store& store) {
  return texts(store.connection(),
               "SELECT DISTINCT draft_key FROM draft_attachments WHERE draft_key LIKE 'new:%' "
               "AND draft_key NOT IN (SELECT id FROM discarded_drafts)");
}

StoreResult<std::vector<std::string>> discarded_draft_ids(Store& store) {
  return texts(store.connection(), "SELECT id FROM discarded_drafts");
}

// Works in two passes: released rows nobody refers to, with their files, and then files that have
// no row. Runs as a step of opening the store.
StoreResult<void> purge_orphan_draft_attachments(Store& store) {
  Connection& db = store.connection();
  auto released = texts(db,
                        "SELECT id FROM draft_attachments WHERE draft_key='' "
                        "AND id NOT IN (SELECT attachment_id FROM run_attachments) "
                        "AND id NOT IN (SELECT attachment_id FROM followup_inputs)");
  if (!released) return std::unexpected(std::move(released.error()));
  for (const std::string& id : *released) {
    // A row whose id is not ours or whose file is no longer a regular file is
    // left as it is, row and entry: removing it is not the clean-up's call.
    auto path = attachment_path(store, id);
    if (!path) {
      // Only an invalid id is skipped. Other failures, such as a link on the way to the folder,
      // end the clean-up, since they would concern every row.
      if (path.error().text() == kAttachmentIdInvalidMessage) continue;
      return std::unexpected(std::move(path.error()));
    }
    auto status = own_status(*path);
    if (!status) return std::unexpected(std::move(status.error()));
    // A missing file means an earlier removal stopped halfway, so only the row is left to delete.
    if (status->type() != fs::file_type::not_found) {
      if (!require_regular_file(*status)) continue;
      if (auto removed = remove_file(*path); !removed) return removed;
    }
    if (auto deleted = db.execute("DELETE FROM draft_attachments WHERE id=?1", id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  // Comes last. Rows skipped above still exist, so their files count as used and stay.
  return attachment_files::remove_unused(store, ".input",
                                         "SELECT EXISTS(SELECT 1 FROM draft_attachments WHERE id=?1)",
                                         attachment_path);
}

namespace input_attachments {
// Lets a query made elsewhere reuse the reading of a row; it must select the same five columns in
// the same order.
StoreResult<DraftAttachment> load_draft_attachment_row(const Row& row) { return read_attachment(row); }

// Unlike the listings, this does not call resolve_attachment_sources. An unknown id gives the
// query's no-rows error.
StoreResult<DraftAttachment> load_draft_attachment(Connection& connection, std::string_view id) {
  return connection.query_row("SELECT id,name,kind,mime,size FROM draft_attachments WHERE id=?1",
                              read_attachment, id);
}
}  // namespace input_attachments

namespace attachment_files {
StoreResult<fs::path> file_path(const Store& store, std::string_view id, std::string_view suffix,
                                std::string_view id_message, std::string_view link_message) {
  // An id of this form holds no separator and no "..", so the joined path stays inside the folder.
  if (id.size() != 36 || !base::is_hyphenated_uuid(id)) {
    return std::unexpected(StoreError::message(id_message));
  }
  // Asked on every call, because the folder can be replaced by a link while the store is open.
  auto linked = platform::has_link_on_path(store.attachments_dir());
  if (!linked) return std::unexpected(StoreError::io(linked.error()));
  if (*linked) return std::unexpected(StoreError::message(link_message));
  return store.attachments_dir() / (std::string(id) + std::string(suffix));
}

StoreResult<std::string> read_checked(const fs::path& path, std::int64_t size, std::uint64_t max_size,
                                      std::string_view digest, std::string_view size_message,
                                      std::string_view digest_message) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error) return std::unexpected(StoreError::io(error));
  // Must come before file_size, which follows links and would give the length of the target.
  if (auto regular = require_regular_file(status); !regular) {
    return std::unexpected(std::move(regular.error()));
  }
  const auto length = fs::file_size(path, error);
  if (error) return std::unexpected(StoreError::io(error));
  // The negative test comes first because the cast would turn -1 into a huge number. A recorded
  // size of 10 with 12 bytes on disk ends here, before anything is read.
  if (size < 0 || static_cast<std::uint64_t>(size) > max_size || length != static_cast<std::uint64_t>(size)) {
    return std::unexpected(StoreError::message(size_message));
  }
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(StoreError::io(file.error()));
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(StoreError::io(bytes.error()));
  // The length is compared again because the file may have changed since it was measured; the
  // digest finds changes that keep the length.
  if (bytes->size() != length || base::sha256_hex(*bytes) != digest) {
    return std::unexpected(StoreError::message(digest_message));
  }
  return std::move(*bytes);
}

// `exists_sql` gets the id as ?1 and must return one flag. Files whose id has a row are kept.
StoreResult<void> remove_unused(Store& store, std::string_view suffix, std::string_view exists_sql,
                                PathOf path_of) {
  const fs::path& folder = store.attachments_dir();
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::unexpected(StoreError::io(error));
  // A failed increment turns the iterator into the end iterator, so the loop simply stops; the
  // error is reported after it.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().native();
    // Other names in the folder belong to someone else and are passed over. With ".input", a name
    // of 42 characters leaves 42 - 6 = 36 for the id.
    if (!base::is_valid_utf8(name) || !name.ends_with(suffix)) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - suffix.size());
    if (stem.size() != 36 || !base::is_hyphenated_uuid(stem)) continue;
    auto used = store.connection().query_row(exists_sql, [](const Row& row) { return row.flag(0); },
                                             stem);
    if (!used) return std::unexpected(std::move(used.error()));
    if (*used) continue;
    // The path is built anew through `path_of`, so its own tests apply to each file before it is
    // removed.
    auto path = path_of(store, stem);
    if (!path) return std::unexpected(std::move(path.error()));
    auto status = own_status(*path);
    if (!status) return std::unexpected(std::move(status.error()));
    // A folder or link that happens to have a fitting name is left in place.
    if (!require_regular_file(*status)) continue;
    if (auto removed = remove_file(*path); !removed) return removed;
  }
  // Tells a listing that broke off from one that reached its end; files removed before the break
  // stay removed.
  if (error) return std::unexpected(StoreError::io(error));
  return {};
}
}  // namespace attachment_files

}  // namespace kestrova::core
