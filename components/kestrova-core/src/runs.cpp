#include <kestrova/core/runs.hpp>

#include <kestrova/base/ids.hpp>

#include "row_fields.hpp"

namespace kestrova::core {

StoreResult<Run> run_from_row(const Row& row) {
  Run run;
  return RowFields(row)
      .text(0, run.id)
      .text(1, run.thread_id)
      .text(2, run.client_request_id)
      .spelling(3, run.status)
      .json(4, run.profile)
      .text(5, run.prompt)
      .optional_text(6, run.error)
      .optional_text(7, run.retry_of)
      .integer(8, run.created_at)
      .integer(9, run.content_schema)
      .optional_integer(10, run.finished_at)
      .result(std::move(run));
}

StoreResult<Run> load_run_row(Connection& connection, std::string_view run_id) {
  static const std::string sql = "SELECT " + std::string(RUN_COLUMNS) + " FROM runs WHERE id=?1";
  auto run = connection.query_optional(sql, run_from_row, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return std::unexpected(StoreError::message("执行记录不存在"));
  return std::move(**run);
}

StoreResult<void> check_retry_target(Connection& connection, std::string_view thread_id,
                                     const std::optional<std::string>& retry_of) {
  if (!retry_of) return {};
  auto target = load_run_row(connection, *retry_of);
  if (!target) return std::unexpected(std::move(target.error()));
  const bool retryable = target->status == RunStatus::failed ||
                         target->status == RunStatus::cancelled ||
                         target->status == RunStatus::interrupted;
  if (target->thread_id != thread_id || !retryable) {
    return std::unexpected(StoreError::message("只能重试本会话中失败、取消或中断的执行"));
  }
  return {};
}

StoreResult<std::int64_t> next_message_sequence(Connection& connection,
                                                std::string_view thread_id) {
  return connection.query_row("SELECT COALESCE(MAX(sequence),0)+1 FROM messages WHERE thread_id=?1",
                              [](const Row& row) { return row.integer(0); }, thread_id);
}

std::string new_id() { return base::new_uuid_v4(); }

}  // namespace kestrova::core
