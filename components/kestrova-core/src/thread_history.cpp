/*
 * Creates a copy of a thread and gives the copy its past back when it is loaded. fork_thread loads
 * the parent, takes out what is not inherited and has insert_fork write the new thread, with that
 * history as JSON, in one transaction. thread_fork_origin later parses the JSON and puts it before
 * the copy's own content. Later changes to the parent therefore do not reach the copied messages;
 * the parent's title is the exception, as it is read afresh while the parent can be loaded.
 */
#include <kestrova/core/thread_history.hpp>

#include <kestrova/base/ids.hpp>
#include <kestrova/base/json.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/conversation_loading.hpp>
#include <kestrova/core/reading_frozen.hpp>
#include <kestrova/core/reading_model.hpp>
#include <kestrova/core/storage/data_directories.hpp>
#include <kestrova/core/storage/storage_paths.hpp>
#include <kestrova/core/thread_workdirs.hpp>

#include "row_fields.hpp"

#include <iterator>
#include <utility>

namespace kestrova::core {
namespace {

// What thread_fork_origin needs of a thread_forks row. The title is the parent's at the time of
// the copy, and history is a whole Conversation still in its JSON form.
struct ForkRow {
  std::string parent_id;
  std::string parent_title;
  std::string history;
};

// Puts `front` before the elements of `list`, each in its own order.
template <class T>
void prepend(std::vector<T>& list, std::vector<T>&& front) {
  // The elements are moved, so front holds emptied values afterwards and must not be read. Putting
  // a, b before c gives a, b, c.
  list.insert(list.begin(), std::make_move_iterator(front.begin()),
              std::make_move_iterator(front.end()));
}

// The result converts to a failed StoreResult of whatever value type, so functions with different
// results can return it directly.
std::unexpected<StoreError> history_refuse(std::string_view text) {
  return std::unexpected(StoreError::message(text));
}

// Checks that `given` is the conversation folder the store gives the fork
// `fork_id` (allocating its short name when it is new), comparing both as
// checked data folders.
StoreResult<void> check_fork_folder(Connection& connection, std::string_view fork_id,
                                    const std::filesystem::path& given) {
  // The expected folder is derived from the database file, so a database without one is refused
  // here.
  auto folder = database_folder(connection);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto own = storage_paths::conversation_dir(*folder, fork_id);
  if (!own) return history_refuse(own.error());
  auto given_key = storage_paths::validate_data_directory(given);
  if (!given_key) return history_refuse(given_key.error());
  auto own_key = storage_paths::validate_data_directory(*own);
  if (!own_key) return history_refuse(own_key.error());
  if (*given_key != *own_key) return history_refuse("副本目录不属于此对话");
  return {};
}

// The parent's title, a space, "副本" and the smallest n from 1 that no
// thread of the workspace has taken, deleted and archived ones included.
StoreResult<std::string> fork_title(Connection& connection, std::string_view workspace_id,
                                    std::string_view parent_title) {
  // With "A 副本1" and "A 副本3" taken, a copy of "A" becomes "A 副本2". A copy of that copy starts over
  // with its full title: "A 副本2 副本1". Each number costs one query, and a failed query ends the
  // search.
  for (std::uint64_t n = 1;; ++n) {
    std::string title = std::string(parent_title) + " 副本" + std::to_string(n);
    auto taken = connection.query_row(
        "SELECT EXISTS(SELECT 1 FROM threads WHERE workspace_id=?1 AND title=?2)",
        [](const Row& row) { return row.flag(0); }, workspace_id, title);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return title;
  }
}

// The rows of the fork, inside the caller's transaction.
StoreResult<void> insert_fork(Connection& db, std::string_view fork_id,
                              const Conversation& history,
                              const std::optional<EngineCopy>& engine_copy) {
  const Thread& parent = history.thread;
  // The title is chosen in the same transaction that inserts it, so the check and the insert see
  // the same threads.
  auto title = fork_title(db, parent.workspace_id, parent.title);
  if (!title) return std::unexpected(std::move(title.error()));

  // A fork never gets a generated title.
  const std::int64_t now = base::now_ms();
  if (auto inserted = db.execute(
          "INSERT INTO threads(id,workspace_id,title,title_state,created_at,updated_at) "
          "VALUES(?1,?2,?3,'manual',?4,?4)",
          fork_id, parent.workspace_id, *title, now);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  // Selecting from the parent's row makes this conditional: a parent without a project adds no
  // row. The topic below works the same way.
  if (auto project = db.execute("INSERT INTO thread_projects SELECT ?1 FROM thread_projects "
                                "WHERE thread_id=?2",
                                fork_id, parent.id);
      !project) {
    return std::unexpected(std::move(project.error()));
  }
  if (auto topic = db.execute("INSERT INTO thread_topics SELECT ?1,topic_id FROM thread_topics "
                              "WHERE thread_id=?2",
                              fork_id, parent.id);
      !topic) {
    return std::unexpected(std::move(topic.error()));
  }
  // The history is stored as one value. For a parent that is itself a copy, it already includes
  // what that parent inherited, so reading it back needs no walk up the chain of parents.
  if (auto stored = db.execute("INSERT INTO thread_forks VALUES(?1,?2,?3,?4)", fork_id, parent.id,
                               parent.title, base::json::to_string(history));
      !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (auto frozen = reading_frozen::freeze_history(db, fork_id, history); !frozen) return frozen;
  // Without an engine copy the new thread gets no binding, and edit_last_message refuses to edit
  // it for as long as it has none. The first and last columns both take the fork's own id.
  if (engine_copy) {
    if (auto bound = db.execute("INSERT INTO engine_bindings VALUES(?1,?2,?3,?1)", fork_id,
                                engine_copy->engine_thread_id, engine_copy->engine_version);
        !bound) {
      return std::unexpected(std::move(bound.error()));
    }
  }
  // A database without a file has no folder to assign, so the whole copy fails at this point.
  if (auto workdir = assign_thread_workdir(db, fork_id); !workdir) return workdir;
  return Store::bump_revision(db);
}

}  // namespace

// Whatever the reason the parent cannot be loaded, the stored title is used and the error is
// dropped, so a missing parent does not keep its copies from being read.
std::string fork_origin_title(Connection& connection, std::string_view parent_id,
                              std::string_view stored_title) {
  auto parent = load_thread(connection, parent_id);
  return parent ? std::move(parent->title) : std::string(stored_title);
}

StoreError conversation_dir_invalid_error() {
  return StoreError::message(kConversationDirInvalidMessage);
}

// Returns the id of the new thread. All refusals that need no writing come before the transaction.
StoreResult<std::string> fork_thread(Store& store, std::string_view parent_id,
                                     const std::optional<EngineCopy>& engine_copy,
                                     const std::optional<std::filesystem::path>& working_folder) {
  Connection& db = store.connection();
  auto active = active_run_of_thread(db, parent_id);
  if (!active) return std::unexpected(std::move(active.error()));
  // The history is stored once and not updated here, so a run still active would stay in the copy
  // as it stood at this moment.
  if (*active) return history_refuse("请等待当前执行结束后创建副本");

  // The history is the parent as its view shows it now, minus what belongs
  // to the parent alone: waiting follow-ups and goals not yet complete.
  auto history = load_conversation(store, parent_id);
  if (!history) return std::unexpected(std::move(history.error()));
  history->followups.clear();
  history->goals = reading_model::completed_goals(history->goals);

  if (auto workspace = catalog::check_workspace(db, history->thread.workspace_id); !workspace) {
    return std::unexpected(std::move(workspace.error()));
  }
  // An engine copy brings the id its thread must have; otherwise a new one is made. The folder
  // check below depends on this id and so has to follow it.
  std::string fork_id = engine_copy ? engine_copy->thread_id : base::new_uuid_v4();
  if (working_folder) {
    if (auto checked = check_fork_folder(db, fork_id, *working_folder); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }

  auto written = in_transaction(db, [&] { return insert_fork(db, fork_id, *history, engine_copy); });
  if (!written) return std::unexpected(std::move(written.error()));
  return fork_id;
}

// The same copy without a working folder, so check_fork_folder is not run.
StoreResult<std::string> fork_thread_public(Store& store, std::string_view parent_id,
                                            const std::optional<EngineCopy>& engine_copy) {
  return fork_thread(store, parent_id, engine_copy, std::nullopt);
}

// A thread without a thread_forks row is no copy and is left as it is, with no origin set.
StoreResult<void> thread_fork_origin(Connection& connection, Conversation& conversation) {
  auto fork = connection.query_optional(
      "SELECT parent_id,parent_title,history FROM thread_forks WHERE thread_id=?1",
      [](const Row& row) {
        ForkRow fork;
        return RowFields(row)
            .text(0, fork.parent_id)
            .text(1, fork.parent_title)
            .text(2, fork.history)
            .result(std::move(fork));
      },
      conversation.thread.id);
  if (!fork) return std::unexpected(std::move(fork.error()));
  if (!*fork) return {};

  auto history = read_stored<Conversation>((*fork)->history);
  if (!history) return std::unexpected(std::move(history.error()));

  // The title is looked up before parent_id is moved into the origin below.
  std::string title = fork_origin_title(connection, (*fork)->parent_id, (*fork)->parent_title);
  // The count is taken before the messages are moved out. With 6 stored messages and 2 of the
  // copy's own, it is 6 of 8, and edited_run_ids relies on those 6 standing first.
  conversation.origin = ConversationOrigin{
      .thread_id = std::move((*fork)->parent_id),
      .title = std::move(title),
      .message_count = history->messages.size(),
  };
  // Follow-ups are not among the lists put back, since fork_thread cleared them before storing.
  prepend(conversation.messages, std::move(history->messages));
  prepend(conversation.runs, std::move(history->runs));
  prepend(conversation.tools, std::move(history->tools));
  prepend(conversation.items, std::move(history->items));
  prepend(conversation.goals, std::move(history->goals));
  return {};
}

}  // namespace kestrova::core
