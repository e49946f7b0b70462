/*
 * Tracks which saved source versions a run has read and carries those reads over to the run that
 * retries it. What a run may read follows from its references, gathered from its own attachments
 * and from follow-ups anchored to it. Copying first loads all saved files of the old run, then
 * tests each read against the new run's state and references before it is inserted.
 */
#include <kestrova/core/source_reads.hpp>

#include <kestrova/core/input_attachments.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/input_selection.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/sqlite.hpp>

#include <algorithm>

namespace kestrova::core {

namespace {

struct Read {
  std::string source_id;
  std::string path;
  std::string version_id;
};

// Whether `reference` of the new run covers a read of `path` in `source_id`.
bool covers(const InputSource& reference, std::string_view source_id, std::string_view path) {
  if (reference.source.id != source_id) return false;
  if (reference.path == path) return true;
  if (reference.kind != "directory") return false;
  // An empty directory path stands for the whole source. Otherwise the slash test keeps siblings
  // out: for docs, the path docs/a.md has a slash at index 4 and is covered, while docs2/a.md has
  // a 2 there and is not.
  return reference.path.empty() ||
         (path.size() > reference.path.size() && path.starts_with(reference.path) &&
          path[reference.path.size()] == '/');
}

}  // namespace

StoreResult<std::vector<InputSource>> run_referenced_sources(Connection& connection,
                                                             std::string_view run_id) {
  // Makes an unknown run an error; the query alone would just return an empty list for it.
  if (auto run = load_run_row(connection, run_id); !run) return std::unexpected(std::move(run.error()));
  // UNION drops duplicates, so an attachment that came with both the run and a follow-up is listed
  // once. Follow-ups count from sending on, including those whose delivery is uncertain.
  auto ids = connection.query_all(
      "SELECT attachment_id FROM run_attachments WHERE run_id=?1 UNION SELECT i.attachment_id FROM "
      "followup_inputs i JOIN followups f ON f.id=i.followup_id WHERE "
      "f.thread_id=(SELECT thread_id FROM runs WHERE id=?1) AND f.anchor_run_id=?1 AND "
      "f.status IN ('sending','delivered','uncertain')",
      [](const Row& row) { return row.text(0); }, run_id);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<InputSource> sources;
  for (const std::string& id : *ids) {
    auto reference = attachment_source(connection, id);
    if (!reference) return std::unexpected(std::move(reference.error()));
    // Attachments without a source reference are skipped, so the result can be shorter than the id
    // list.
    if (*reference) sources.push_back(std::move(**reference));
  }
  return sources;
}

StoreResult<std::vector<SavedSourceFile>> run_source_versions(Store& store, std::string_view run_id) {
  Connection& db = store.connection();
  if (auto run = load_run_row(db, run_id); !run) return std::unexpected(std::move(run.error()));
  auto versions = db.query_all("SELECT version_id FROM run_source_reads WHERE run_id=?1 ORDER BY rowid",
                               [](const Row& row) { return row.text(0); }, run_id);
  if (!versions) return std::unexpected(std::move(versions.error()));
  std::vector<SavedSourceFile> saved;
  for (const std::string& version : *versions) {
    auto file = load_saved_source(store, version);
    if (!file) return std::unexpected(std::move(file.error()));
    saved.push_back(std::move(*file));
  }
  return saved;
}

// Opens no transaction itself, and rows inserted before a failing read are not taken back here; a
// caller that needs all or nothing has to wrap the call.
StoreResult<void> copy_source_reads(Store& store, std::string_view retried_run_id,
                                    std::string_view new_run_id) {
  Connection& db = store.connection();
  // The loaded files are dropped; the call is made for its checks, so a saved file that cannot be
  // loaded stops the copy before the first insert.
  if (auto verified = run_source_versions(store, retried_run_id); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  auto reads = db.query_all(
      "SELECT source_id,path,version_id FROM run_source_reads WHERE run_id=?1 ORDER BY rowid",
      [](const Row& row) -> StoreResult<Read> {
        Read read;
        std::string* texts[] = {&read.source_id, &read.path, &read.version_id};
        for (int column = 0; column < 3; ++column) {
          auto text = row.text(column);
          if (!text) return std::unexpected(std::move(text.error()));
          *texts[column] = std::move(*text);
        }
        return read;
      },
      retried_run_id);
  if (!reads) return std::unexpected(std::move(reads.error()));
  for (const Read& read : *reads) {
    if (!validate_materials_path(read.path)) {
      return std::unexpected(StoreError::message(kMaterialsPathMessage));
    }
    // Checked again for each read, so the copy stops as soon as the new run is no longer queued or
    // running.
    auto run = load_run_row(db, new_run_id);
    if (!run) return std::unexpected(std::move(run.error()));
    if (run->status != RunStatus::queued && run->status != RunStatus::running) {
      return std::unexpected(StoreError::message(kRunStoppedReadingMessage));
    }
    auto references = run_referenced_sources(db, new_run_id);
    if (!references) return std::unexpected(std::move(references.error()));
    if (std::ranges::none_of(*references, [&](const InputSource& reference) {
          return covers(reference, read.source_id, read.path);
        })) {
      return std::unexpected(StoreError::message(kReadOutsideReferencesMessage));
    }
    // A read that conflicts with a row already there is skipped and the existing row stays, so
    // copying twice is no error.
    if (auto inserted = db.execute("INSERT OR IGNORE INTO run_source_reads VALUES(?1,?2,?3,?4)",
                                   new_run_id, read.source_id, read.path, read.version_id);
        !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  return {};
}

}  // namespace kestrova::core
