#pragma once

// Run rows: the one column list every whole-run read selects, its row mapping,
// loading a run by id, the numbering of a thread's messages, and the
// identifiers of new rows.

#include <kestrova/core/records/run.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// Spliced after "SELECT " by every query that reads whole runs; run_from_row
// maps its columns by position.
inline constexpr std::string_view RUN_COLUMNS =
    "id,thread_id,client_request_id,status,profile,prompt,error,retry_of,created_at,"
    "content_schema,finished_at";

// A row selected with RUN_COLUMNS as a Run; `reconnecting` and `recovery`
// stay absent. A status that is not one of the seven spellings (column 3) or
// a profile the ModelProfile reader refuses (column 4) is a conversion
// failure of that column, a StoreError::Sqlite carrying the reader's error.
StoreResult<Run> run_from_row(const Row& row);

// The run `run_id`, read on `connection` (inside the caller's transaction
// when one is open). No such run is StoreError::Message "执行记录不存在".
StoreResult<Run> load_run_row(Connection& connection, std::string_view run_id);

// The retry check of a new run in `thread_id`: with no `retry_of` it passes;
// otherwise that run must exist ("执行记录不存在"), belong to `thread_id` and
// have ended failed, cancelled or interrupted
// ("只能重试本会话中失败、取消或中断的执行").
StoreResult<void> check_retry_target(Connection& connection, std::string_view thread_id,
                                     const std::optional<std::string>& retry_of);

// The number the next message of `thread_id` takes: one above the highest
// sequence of its messages, 1 for a thread without messages. Run it inside
// the transaction that inserts the messages.
StoreResult<std::int64_t> next_message_sequence(Connection& connection, std::string_view thread_id);

// A new random version-4 UUID in lower-case hyphenated text (36 characters):
// the id of every new run, message, conversation item and attachment.
std::string new_id();

}  // namespace kestrova::core
