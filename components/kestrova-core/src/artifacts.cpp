/*
 * Reads rows of the artifacts table and checks the snapshot file behind a row against what the row
 * registered. check_snapshot runs the whole chain (path, entry type, size, digest, JSON, sample
 * rules) and says of each failure whether it proves the file lost. verify_artifacts and
 * recheck_artifacts act on that flag: proven loss turns the row "unavailable" through
 * set_artifact_status, while any other failure leaves the row as it was. verify_data_snapshot runs
 * the same chain but never writes. ensure_run_can_succeed builds on verify_artifacts, so asking
 * whether a run can succeed may itself change a status.
 */
#include <kestrova/core/artifacts.hpp>

#include <kestrova/base/hash.hpp>
#include <kestrova/base/json.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/thread_workdirs.hpp>

#include "row_fields.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

namespace kestrova::core {
namespace {

// Used for both the type check and the size check in check_snapshot, so the text alone does not
// tell which of them failed.
constexpr std::string_view kSizeOrTypeChanged = "数据快照大小或类型发生变化";
constexpr std::string_view kDigestMismatch = "数据快照校验失败";

// Why a snapshot did not verify, and whether that proves it lost (missing,
// replaced, changed or never the sample) rather than merely unreadable now.
struct SnapshotFault {
  StoreError error;
  // True makes the callers mark the row unavailable, and recheck_artifacts skips such rows from
  // then on. Set it only where trying again later cannot be expected to help.
  bool proves_loss;
};

using SnapshotCheck = std::expected<ShareSnapshot, SnapshotFault>;

std::unexpected<SnapshotFault> lost(StoreError error) {
  return std::unexpected(SnapshotFault{std::move(error), true});
}

// An I/O failure proves the snapshot lost only when the file is not there.
std::unexpected<SnapshotFault> io_fault(const std::error_code& error) {
  // ENOTDIR means a parent in the path is not a folder, so the file cannot be there either. Other
  // codes, such as EACCES, leave the flag false and the row keeps its status.
  const bool missing = error == std::errc::no_such_file_or_directory ||
                       error == std::errc::not_a_directory;
  return std::unexpected(SnapshotFault{StoreError::io(error), missing});
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Up to `limit` bytes from the start of the file.
std::expected<std::string, std::error_code> read_prefix(const std::filesystem::path& path,
                                                        std::size_t limit) {
  // Cleared so that a value left by an earlier call is not reported as the cause of a failure
  // here.
  errno = 0;
  // "e": close-on-exec, so that no child started meanwhile inherits it.
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  // An error_code of value 0 reads as success, so EIO stands in when errno was not set.
  if (!file) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::string bytes(limit, '\0');
  const std::size_t read = std::fread(bytes.data(), 1, limit, file.get());
  // A short count alone is no failure, since fread also gives one at the end of the file; ferror
  // tells the two apart.
  if (std::ferror(file.get())) {
    return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  // Cuts off the unread zero padding, so that size() is the number of bytes really read, which
  // check_snapshot compares.
  bytes.resize(read);
  return bytes;
}

SnapshotCheck check_snapshot(Store& store, const ArtifactRow& row) {
  auto path = artifact_snapshot_path(store, row.id);
  if (!path) {
    // A malformed id or a linked folder never verifies; an unreadable folder may later.
    const bool refused = path.error().kind() == StoreError::Kind::Message;
    return std::unexpected(SnapshotFault{std::move(path.error()), refused});
  }

  // The entry itself: a link there is not followed.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(*path, error);
  // A missing entry can be reported by its type with no error code. Supplying the code here lets
  // io_fault count it as loss.
  if (!error && status.type() == std::filesystem::file_type::not_found) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (error) return io_fault(error);
  // Only a regular file: a folder or a link is a replaced snapshot, and a
  // pipe or device would block or never end the read below.
  if (!std::filesystem::is_regular_file(status)) {
    return lost(StoreError::message(kSizeOrTypeChanged));
  }
  const std::uintmax_t size = std::filesystem::file_size(*path, error);
  if (error) return io_fault(error);
  // The limit holds even when the row registers the same larger size. Past this line byte_count is
  // within the limit, which also bounds the buffer read_prefix allocates.
  if (size > kSnapshotSizeLimit || size != row.byte_count) {
    return lost(StoreError::message(kSizeOrTypeChanged));
  }

  // One byte more than registered shows a file that grew since it was examined.
  auto bytes = read_prefix(*path, static_cast<std::size_t>(row.byte_count) + 1);
  if (!bytes) return io_fault(bytes.error());
  // With 1200 bytes registered the read asks for 1201: an unchanged file yields 1200, a grown one
  // 1201 and fails here. The length is compared first, so a wrong one skips the hash.
  if (bytes->size() != row.byte_count || base::sha256_hex(*bytes) != row.sha256) {
    return lost(StoreError::message(kDigestMismatch));
  }

  // Parses the bytes that were just hashed instead of opening the file again, so the digest covers
  // exactly what is returned. A failure from here on counts as loss, because the registered
  // content itself is unusable.
  auto snapshot = base::json::read<ShareSnapshot>(*bytes);
  if (!snapshot) return lost(StoreError::json(snapshot.error().text()));
  if (auto sample = check_synthetic_share_sample(*snapshot); !sample) {
    return lost(StoreError::message(sample.error()));
  }
  return std::move(*snapshot);
}

// Both ids must match: an artifact of another run gives an empty optional, just like an unknown
// id.
StoreResult<std::optional<ArtifactRow>> artifact_of_run(Connection& connection,
                                                        std::string_view run_id,
                                                        std::string_view artifact_id) {
  static const std::string sql =
      "SELECT " + std::string(ARTIFACT_COLUMNS) + " FROM artifacts WHERE id=?1 AND run_id=?2";
  return connection.query_optional(sql, artifact_from_row, artifact_id, run_id);
}

// `sql` must be a SELECT EXISTS over ?1, which yields one row whether or not anything matches.
StoreResult<bool> exists(Connection& connection, std::string_view sql, std::string_view run_id) {
  return connection.query_row(sql, [](const Row& row) { return row.flag(0); }, run_id);
}

}  // namespace

// The positions follow the order of ARTIFACT_COLUMNS; change both together.
StoreResult<ArtifactRow> artifact_from_row(const Row& row) {
  ArtifactRow artifact;
  std::int64_t byte_count = 0;
  auto mapped = RowFields(row)
                    .text(0, artifact.id)
                    .text(1, artifact.run_id)
                    .text(2, artifact.call_key)
                    .text(3, artifact.schema)
                    .text(4, artifact.sha256)
                    .integer(5, byte_count)
                    .text(6, artifact.status)
                    .integer(7, artifact.created_at)
                    .result(std::move(artifact));
  if (!mapped) return mapped;
  // Checked before narrowing: 4294967295 still fits, but 4294967296 would become 0 in the cast.
  if (byte_count < 0 || byte_count > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StoreError::sqlite_layer(
        "conversion failed at position 5 (INTEGER): " + std::to_string(byte_count) +
        " is out of range for an unsigned 32-bit integer"));
  }
  mapped->byte_count = static_cast<std::uint32_t>(byte_count);
  return mapped;
}

ArtifactReceipt artifact_receipt(const ArtifactRow& row) {
  return ArtifactReceipt{row.id, row.sha256, row.byte_count};
}

// The run is loaded first so that a failed lookup is an error and does not pass for a run without
// artifacts. The id settles the order of rows created at the same time.
StoreResult<std::vector<ArtifactRow>> run_artifacts(Store& store, std::string_view run_id) {
  Connection& db = store.connection();
  if (auto run = load_run_row(db, run_id); !run) return std::unexpected(std::move(run.error()));
  static const std::string sql = "SELECT " + std::string(ARTIFACT_COLUMNS) +
                                 " FROM artifacts WHERE run_id=?1 ORDER BY created_at,id";
  return db.query_all(sql, artifact_from_row, run_id);
}

// Ignores row.status and drops the loss flag, so the caller gets the detailed error and the row
// stays untouched.
StoreResult<ShareSnapshot> verify_data_snapshot(Store& store, const ArtifactRow& row) {
  auto checked = check_snapshot(store, row);
  if (!checked) return std::unexpected(std::move(checked.error().error));
  return std::move(*checked);
}

StoreResult<ShareSnapshot> verify_artifacts(Store& store, std::string_view run_id,
                                            std::string_view artifact_id) {
  auto row = artifact_of_run(store.connection(), run_id, artifact_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::message("本次研究中没有该数据快照"));
  if ((*row)->status != "ready") return std::unexpected(StoreError::message(kSnapshotNotReadyMessage));

  auto checked = check_snapshot(store, **row);
  if (checked) return std::move(*checked);
  // The failure may pass, so the row stays "ready" and a later call checks the file again.
  if (!checked.error().proves_loss) return std::unexpected(std::move(checked.error().error));
  // If marking fails, its error is returned in place of the loss. Once marked, later calls stop at
  // the status test above without touching the file.
  if (auto marked = set_artifact_status(store, artifact_id, "unavailable"); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return std::unexpected(StoreError::message(kSnapshotLostMessage));
}

// Status and store revision change in one transaction. The number of updated rows is not examined,
// so an id without a row also returns success.
StoreResult<void> set_artifact_status(Store& store, std::string_view artifact_id,
                                      std::string_view status) {
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    auto updated = db.execute("UPDATE artifacts SET status=?1 WHERE id=?2", status, artifact_id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return Store::bump_revision(db);
  });
}

StoreResult<void> recheck_artifacts(Store& store) {
  static const std::string sql = "SELECT " + std::string(ARTIFACT_COLUMNS) +
                                 " FROM artifacts WHERE status!='unavailable'";
  auto rows = store.connection().query_all(sql, artifact_from_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The rows are already in memory, so the updates do not run under an open query. Each mark is
  // its own transaction: an error midway keeps the earlier ones.
  for (const ArtifactRow& row : *rows) {
    // A row in any other state than "ready" is marked unavailable without looking at its file.
    if (row.status == "ready") {
      auto checked = check_snapshot(store, row);
      if (checked || !checked.error().proves_loss) continue;
    }
    if (auto marked = set_artifact_status(store, row.id, "unavailable"); !marked) return marked;
  }
  return {};
}

// The two queries come first, so that no file is read while a tool still runs or a row is not
// ready. A run without artifacts passes.
StoreResult<void> ensure_run_can_succeed(Store& store, std::string_view run_id) {
  Connection& db = store.connection();
  auto running = exists(
      db, "SELECT EXISTS(SELECT 1 FROM tool_calls WHERE run_id=?1 AND status='running')", run_id);
  if (!running) return std::unexpected(std::move(running.error()));
  if (*running) return std::unexpected(StoreError::message("工具尚未结束，不能将研究标为成功"));

  auto unready = exists(
      db, "SELECT EXISTS(SELECT 1 FROM artifacts WHERE run_id=?1 AND status!='ready')", run_id);
  if (!unready) return std::unexpected(std::move(unready.error()));
  if (*unready) return std::unexpected(StoreError::message("数据快照未完成保存，不能将研究标为成功"));

  auto artifacts = run_artifacts(store, run_id);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  for (const ArtifactRow& artifact : *artifacts) {
    if (auto verified = verify_artifacts(store, run_id, artifact.id); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
  }
  return {};
}

}  // namespace kestrova::core
