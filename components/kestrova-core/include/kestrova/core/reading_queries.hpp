#pragma once

// The reads of the reading pane: a thread's outline (frozen runs first, then
// its own), one run's chunk as a page shows it or as its whole detail, pages
// of chunks for what a client asks for, and the detail of one run. Runs
// replaced by an edit of the thread are not part of it.
//
// Frozen runs come from the texts of `reading_frozen` (reading_frozen.hpp),
// at version 1. Live runs are read from their rows at their version in
// `reading_versions`, with the page form made in SQL: the answer start and
// the process items as the conversation items module finds them, the tool
// calls as tool_calls_for_reading reduces them. These SQL reductions are
// kept as they are and differ in details from reading_model::page_chunk,
// which made the frozen page forms (a blank answer is one of spaces only,
// a "command" that is not a text is kept as its text, missing "changes"
// give [], and a page always has `tools_deferred`).
//
// Everything here only reads, without a transaction: the caller holds the
// store, so no write falls between the reads of one call.

#include <kestrova/base/json.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/reading.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

// The most requests one page takes.
inline constexpr std::size_t kReadingRequestsPerPage = 20;
// Once the chunks of a page add up to more JSON bytes than this, the
// requests after them are put off.
inline constexpr std::size_t kReadingPageBudget = 1048575;

inline constexpr std::string_view kReadingRequestsLimitMessage = "每次最多读取 20 轮对话";
inline constexpr std::string_view kReadingRunGoneMessage = "目标轮次已不存在，请刷新对话";

// The outline entries of the thread: its frozen runs in their order, then
// its own runs in creation order, each without the runs an edit replaced.
// The user message of a goal's continuation run has no preview. A frozen
// outline that does not read is StoreError::Json.
StoreResult<std::vector<ReadingEntry>> reading_outline(Store& store, std::string_view thread_id);

// One page for `requests`, in their order: a request whose `version` is the
// run's current one gets nothing; the others get the run's page form without
// the items they hold at the same revision (`item_order` still lists them)
// and, when they hold an older version, without the user messages. Once the
// chunks placed pass kReadingPageBudget bytes, later requests go to
// `remaining`; the first chunk is always placed. The revision is read last.
// Refusals: "会话不存在", kReadingRequestsLimitMessage (more than
// kReadingRequestsPerPage requests), kReadingRunGoneMessage (a request for a
// run not in the outline), "执行记录不存在".
StoreResult<ReadingPage> read_reading_chunks(Store& store, std::string_view thread_id,
                                             const std::vector<ReadingRequest>& requests);

// The detail of the run `run_id` of the thread. Refusals: "会话不存在",
// kReadingRunGoneMessage, "执行记录不存在".
StoreResult<ReadingChunk> read_reading_detail(Store& store, std::string_view thread_id,
                                              std::string_view run_id);

}  // namespace kestrova::core

namespace kestrova::core::reading_queries {

// The chunk of the run of `entry` (an entry of reading_outline), as its
// detail when `detail` is set, else as its page form. A frozen run is read
// from its stored text; a live one from its rows at the entry's version.
StoreResult<ReadingChunk> load_chunk(Store& store, std::string_view thread_id,
                                     const ReadingEntry& entry, bool detail);

}  // namespace kestrova::core::reading_queries
