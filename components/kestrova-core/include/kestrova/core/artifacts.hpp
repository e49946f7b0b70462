#pragma once

// Artifacts: the data snapshots a run's research produced. Each row names a
// snapshot file ("<id>.json", see artifact_snapshot_path) by its size and
// SHA-256 digest; the file is verified against its row whenever it is read
// back, before a run may succeed, and once when the store opens. A row only
// ever moves towards 'unavailable', and only on proof that its snapshot is
// lost: the file is missing, of another type, size, digest or content. A
// failure to read that proves nothing (an I/O error other than a missing
// file) is answered as StoreError::Io and leaves the row as it is.
//
// Nothing in the system creates artifact rows any more; they come with
// databases that hold them already.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/share_snapshot.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

// Spliced after "SELECT " by every artifact query; artifact_from_row maps its
// columns by position.
inline constexpr std::string_view ARTIFACT_COLUMNS =
    "id,run_id,call_key,schema,sha256,byte_count,status,created_at";

// The largest snapshot file accepted (256 KiB).
inline constexpr std::size_t kSnapshotSizeLimit = 262144;

inline constexpr std::string_view kSnapshotLostMessage =
    "原始数据快照缺失或校验失败，历史回复仍可查看；重新执行将创建新研究记录";
inline constexpr std::string_view kSnapshotNotReadyMessage =
    "数据快照未完成保存或已不可用，历史回复仍可查看；重新执行将创建新研究记录";

struct ArtifactRow {
  std::string id;
  std::string run_id;
  std::string call_key;  // the tool call that produced it, unique within the run
  std::string schema;    // "etf_shares.v1"
  std::string sha256;    // as stored: lower-case hex is the only form that can match
  std::uint32_t byte_count = 0;
  std::string status;  // "pending", "ready" or "unavailable"
  std::int64_t created_at = 0;

  bool operator==(const ArtifactRow&) const = default;
};

// A row selected with ARTIFACT_COLUMNS. A byte count outside 32 unsigned bits
// is a conversion failure of that column (StoreError::Sqlite).
StoreResult<ArtifactRow> artifact_from_row(const Row& row);

// The receipt that cites the artifact's snapshot.
ArtifactReceipt artifact_receipt(const ArtifactRow& row);

// The artifacts of the run by creation time, ties by id; "执行记录不存在" for
// an unknown run.
StoreResult<std::vector<ArtifactRow>> run_artifacts(Store& store, std::string_view run_id);

// Verifies the artifact's snapshot file against its row and answers the
// parsed snapshot. Reads the file only; changes nothing. Failures:
// artifact_snapshot_path's; StoreError::Io when the file cannot be examined
// or read (a missing file among them); "数据快照大小或类型发生变化" for
// anything but a regular file, a file above kSnapshotSizeLimit or of another
// size than the row's; "数据快照校验失败" when the bytes read differ in number
// or digest; StoreError::Json for a file that does not parse as a snapshot;
// check_synthetic_share_sample's text for any other snapshot than the sample.
StoreResult<ShareSnapshot> verify_data_snapshot(Store& store, const ArtifactRow& row);

// The verified snapshot of artifact `artifact_id` of the run. Refusals:
// "本次研究中没有该数据快照", kSnapshotNotReadyMessage for a row that is not
// 'ready', and kSnapshotLostMessage once the snapshot has proved lost (the
// row is then 'unavailable', with the change revision raised). A failure
// that proves nothing comes back as it is and leaves the row 'ready'.
StoreResult<ShareSnapshot> verify_artifacts(Store& store, std::string_view run_id,
                                            std::string_view artifact_id);

// Sets the artifact's status, with the change revision, in one transaction.
StoreResult<void> set_artifact_status(Store& store, std::string_view artifact_id,
                                      std::string_view status);

// The check when the store opens: every 'pending' row becomes 'unavailable'
// (its save never completes later; its file is left alone), and so does every
// 'ready' row whose snapshot has proved lost. A ready row whose file cannot be
// read for another reason stays ready until it is verified again. Each change
// is a transaction of its own; a failure to write one ends the check, the
// changes before it staying.
StoreResult<void> recheck_artifacts(Store& store);

// The check before a run may succeed: no tool call of it still running
// ("工具尚未结束，不能将研究标为成功"), every artifact of it 'ready'
// ("数据快照未完成保存，不能将研究标为成功"), and every snapshot verified as
// verify_artifacts does, the first failure answered.
StoreResult<void> ensure_run_can_succeed(Store& store, std::string_view run_id);

}  // namespace kestrova::core
