/*
 * Keeps the search mode and one record per web search call of a run, so that a repeated call gets
 * its first request id and any stored answer back. begin_web_search creates or finds the record by
 * run and call key, store_result fills in the answer once by request id, and load_result checks a
 * given answer against the stored one. Arguments and answers are stored as JSON text but compared
 * as parsed values.
 */
#include <kestrova/core/web_search.hpp>

#include <kestrova/core/runs.hpp>

#include "row_fields.hpp"

#include <utility>

namespace kestrova::core::web_search {
namespace {

// A stored JSON text as a free value; text that does not parse is
// StoreError::Json with the reader's message.
StoreResult<nlohmann::json> web_search_parse(std::string_view text) {
  return read_stored<nlohmann::json>(text);
}

// Refuses a search for a run that is not 'running'; a run that does not
// exist is the no-row error of the query.
StoreResult<void> web_search_check_running(Connection& connection, std::string_view run_id) {
  auto status = connection.query_row(
      "SELECT status FROM runs WHERE id=?1", [](const Row& row) { return row.text(0); }, run_id);
  if (!status) return std::unexpected(std::move(status.error()));
  if (*status != "running") return std::unexpected(StoreError::message(kRunStoppedMessage));
  return {};
}

}  // namespace

std::string_view mode_text(SearchMode mode) { return base::json::enum_name(mode); }

StoreResult<SearchMode> search_mode(Store& store) {
  auto text = store.connection().query_row(
      "SELECT mode FROM search_settings WHERE id=1", [](const Row& row) { return row.text(0); });
  if (!text) return std::unexpected(std::move(text.error()));
  // The column holds the bare name that mode_text gives, so it is first written as a JSON string,
  // with quotes, for the reader that parses stored JSON.
  return read_stored<SearchMode>(base::json::to_string(*text));
}

StoreResult<void> set_search_mode(Store& store, SearchMode mode) {
  Connection& connection = store.connection();
  return in_transaction(connection, [&]() -> StoreResult<void> {
    // This updates and does not insert, so the settings row with id 1 must already exist.
    auto updated = connection.execute("UPDATE search_settings SET mode=?1 WHERE id=1", mode_text(mode));
    if (!updated) return std::unexpected(std::move(updated.error()));
    return Store::bump_revision(connection);
  });
}

// A NULL result becomes an empty optional, which marks a search that has no answer yet. A call key
// with no record is an error, so begin_web_search inserts before it calls this.
StoreResult<SearchRecord> load_result_by_call(Connection& connection, std::string_view run_id,
                                              std::string_view call_key) {
  return connection.query_row(
      "SELECT request_id,arguments,result FROM web_search_results WHERE run_id=?1 AND call_key=?2",
      [](const Row& row) {
        SearchRecord record;
        return RowFields(row)
            .text(0, record.request_id)
            .text(1, record.arguments)
            .optional_text(2, record.result)
            .result(std::move(record));
      },
      run_id, call_key);
}

StoreResult<BegunSearch> begin_web_search(Store& store, std::string_view run_id,
                                          std::string_view call_key, const nlohmann::json& arguments) {
  // The check only decides; the key is stored and looked up as it came.
  if (auto valid = validate_text(call_key, kMaxCallKeyChars); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  Connection& connection = store.connection();
  // The running check, the insert and the read-back share one transaction, so the run's status
  // cannot change between the check and the insert.
  auto record = in_transaction(connection, [&]() -> StoreResult<SearchRecord> {
    if (auto running = web_search_check_running(connection, run_id); !running) {
      return std::unexpected(std::move(running.error()));
    }
    // A repeated call keeps its record; the new request id is dropped.
    auto inserted = connection.execute(
        "INSERT OR IGNORE INTO web_search_results(run_id,call_key,request_id,arguments) "
        "VALUES(?1,?2,?3,?4)",
        run_id, call_key, new_id(), base::json::to_string(arguments));
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // The insert succeeds whether it added a row or ignored one, so the record is read back to
    // learn which request id stands. If the first call stored id A and a repeat brings id B, both
    // get A.
    auto stored = load_result_by_call(connection, run_id, call_key);
    if (!stored) return stored;
    auto stored_arguments = web_search_parse(stored->arguments);
    if (!stored_arguments) return std::unexpected(std::move(stored_arguments.error()));
    // A call key stands for one set of arguments; using it again with others is refused rather
    // than answered with the result of a different search.
    if (!base::json::equal(*stored_arguments, arguments)) {
      return std::unexpected(StoreError::message(kArgumentsChangedMessage));
    }
    return stored;
  });
  if (!record) return std::unexpected(std::move(record.error()));
  // The result stays empty while no answer is stored, which tells the caller that the search is
  // still open.
  BegunSearch begun{std::move(record->request_id), std::nullopt};
  if (record->result) {
    // This runs after the transaction, so a stored answer that does not parse fails the call but
    // leaves the record in place.
    auto result = web_search_parse(*record->result);
    if (!result) return std::unexpected(std::move(result.error()));
    begun.result = std::move(*result);
  }
  return begun;
}

StoreResult<void> store_result(Store& store, std::string_view run_id, std::string_view request_id,
                               const nlohmann::json& answer) {
  Connection& connection = store.connection();
  return in_transaction(connection, [&]() -> StoreResult<void> {
    auto changed = connection.execute(
        "UPDATE web_search_results SET result=?3 WHERE run_id=?1 AND request_id=?2 AND result IS NULL",
        run_id, request_id, base::json::to_string(answer));
    if (!changed) return std::unexpected(std::move(changed.error()));
    // The condition on NULL makes the first answer final. A second answer, an unknown request id
    // and a request id of another run each change zero rows and get the same error.
    if (*changed != 1) return std::unexpected(StoreError::message(kRecordClosedMessage));
    return Store::bump_revision(connection);
  });
}

StoreResult<void> load_result(Store& store, std::string_view run_id, const nlohmann::json& answer) {
  // An answer that is not an object is treated like an object without the member.
  const auto member = answer.is_object() ? answer.find("request_id") : answer.end();
  if (member == answer.end() || !member->is_string()) {
    return std::unexpected(StoreError::message(kMissingRequestIdMessage));
  }
  // get_ref throws on a type mismatch, so the string check above has to come first. The reference
  // points into answer and copies nothing.
  const auto& request_id = member->get_ref<const std::string&>();
  // A pending record holds NULL, which the text reader refuses.
  auto text = store.connection().query_row(
      "SELECT result FROM web_search_results WHERE run_id=?1 AND request_id=?2",
      [](const Row& row) { return row.text(0); }, run_id, request_id);
  if (!text) return std::unexpected(std::move(text.error()));
  auto stored = web_search_parse(*text);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The whole answer must match, not just its request id; success returns nothing more than that
  // confirmation.
  if (!base::json::equal(*stored, answer)) {
    return std::unexpected(StoreError::message(kResultMismatchMessage));
  }
  return {};
}

}  // namespace kestrova::core::web_search
