#include <kestrova/core/catalog.hpp>

#include <kestrova/base/text.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/thread_attention.hpp>
#include <kestrova/core/thread_workdirs.hpp>

#include "row_fields.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace kestrova::core {
namespace {

// The columns of a Thread; the topic (at most one a thread) comes last,
// joined from the index of thread_topics that holds it: as a subquery SQLite
// would open its cursor again for every thread listed, and without the index
// it would pick the table's primary key and then read the row.
constexpr std::string_view kThreadSelect =
    "SELECT t.id,t.workspace_id,t.title,t.archived,t.updated_at,tt.topic_id FROM threads t "
    "LEFT JOIN thread_topics tt INDEXED BY kestrova_thread_topics_covering ON tt.thread_id=t.id ";

StoreResult<void> read_thread(const Row& row, Thread& thread) {
  return RowFields(row)
      .text(0, thread.id)
      .text(1, thread.workspace_id)
      .text(2, thread.title)
      .flag(3, thread.archived)
      .integer(4, thread.updated_at)
      .optional_text(5, thread.topic_id)
      .done();
}

StoreResult<Thread> thread_from_row(const Row& row) {
  Thread thread;
  if (auto read = read_thread(row, thread); !read) return std::unexpected(std::move(read.error()));
  return thread;
}

StoreResult<Workspace> workspace_from_row(const Row& row) {
  Workspace workspace;
  auto is_default = row.flag(2);
  if (!is_default) return std::unexpected(std::move(is_default.error()));
  auto archived = row.flag(3);
  if (!archived) return std::unexpected(std::move(archived.error()));
  workspace.is_default = *is_default;
  workspace.archived = *archived;
  return RowFields(row).text(0, workspace.id).text(1, workspace.name).result(std::move(workspace));
}

StoreResult<Topic> topic_from_row(const Row& row) {
  Topic topic;
  return RowFields(row).text(0, topic.id).text(1, topic.name).result(std::move(topic));
}

const std::string& active_runs_sql() {
  static const std::string sql = "SELECT " + std::string(RUN_COLUMNS) +
                                 " FROM runs WHERE status IN ('queued','running','cancelling') "
                                 "ORDER BY created_at,id";
  return sql;
}

// The records a rename reaches. The kind only selects one of these fixed
// statements; it never becomes part of the SQL.
struct RenameTarget {
  std::string_view kind;
  std::string_view update;
};
constexpr std::array kRenameTargets{
    RenameTarget{"thread", "UPDATE threads SET title=?1 WHERE id=?2"},
    RenameTarget{"workspace", "UPDATE workspaces SET name=?1 WHERE id=?2"},
};

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The first line of `text` that is not blank, trimmed; empty when none is.
std::string_view first_non_blank_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_white_space(line);
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// The end of the bracketed part of `text` opening at `open` (`text[open]` is
// `opening`): the position of its closing character, backslash escapes and
// nested pairs skipped; npos when it does not close.
std::size_t closing_of(std::string_view text, std::size_t open, char opening, char closing) {
  int depth = 0;
  for (std::size_t at = open; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == opening) {
      ++depth;
    } else if (text[at] == closing && --depth == 0) {
      return at;
    }
  }
  return std::string_view::npos;
}

// `line` with every Markdown link and image "[label](address)" read as its
// label, the label's backslash escapes undone: a file or skill the composer
// inserted names itself by its label, never by its local path.
std::string links_as_labels(std::string_view line) {
  std::string out;
  for (std::size_t at = 0; at < line.size();) {
    const bool image = line[at] == '!' && at + 1 < line.size() && line[at + 1] == '[';
    const std::size_t open = image ? at + 1 : at;
    if (line[open] == '[') {
      const std::size_t label_end = closing_of(line, open, '[', ']');
      if (label_end != std::string_view::npos && label_end + 1 < line.size() &&
          line[label_end + 1] == '(') {
        const std::size_t address_end = closing_of(line, label_end + 1, '(', ')');
        if (address_end != std::string_view::npos) {
          const std::string_view label = line.substr(open + 1, label_end - open - 1);
          for (std::size_t i = 0; i < label.size(); ++i) {
            const bool escape = label[i] == '\\' && i + 1 < label.size() &&
                                std::ispunct(static_cast<unsigned char>(label[i + 1]));
            if (escape) ++i;
            out += label[i];
          }
          at = address_end + 1;
          continue;
        }
      }
    }
    out += line[at];
    ++at;
  }
  return out;
}

}  // namespace

StoreResult<std::string> create_workspace(Store& store, std::string_view name) {
  auto checked = validate_text(name, base::text_limits::kName);
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::string id = new_id();
  Connection& db = store.connection();
  auto created = in_transaction(db, [&]() -> StoreResult<void> {
    auto inserted = db.execute("INSERT INTO workspaces(id,name,created_at) VALUES(?1,?2,?3)", id,
                               *checked, base::now_ms());
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return Store::bump_revision(db);
  });
  if (!created) return std::unexpected(std::move(created.error()));
  return id;
}

StoreResult<void> catalog::check_workspace(Connection& connection, std::string_view workspace_id) {
  auto archived = connection.query_optional("SELECT archived FROM workspaces WHERE id=?1",
                                            [](const Row& row) { return row.flag(0); }, workspace_id);
  if (!archived) return std::unexpected(std::move(archived.error()));
  if (!*archived || **archived) {
    return std::unexpected(StoreError::message(kWorkspaceUnavailableMessage));
  }
  return {};
}

StoreResult<std::string> create_thread(Connection& connection, std::string_view workspace_id) {
  if (auto usable = catalog::check_workspace(connection, workspace_id); !usable) {
    return std::unexpected(std::move(usable.error()));
  }
  std::string id = new_id();
  auto created = in_savepoint(connection, "create_thread", [&]() -> StoreResult<void> {
    const std::int64_t now = base::now_ms();
    if (auto inserted = connection.execute(
            "INSERT INTO threads(id,workspace_id,title,created_at,updated_at) VALUES(?1,?2,?3,?4,?4)",
            id, workspace_id, kNewThreadTitle, now);
        !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    if (auto marked = connection.execute(
            "INSERT INTO thread_projects SELECT ?1 WHERE EXISTS("
            "SELECT 1 FROM workspace_directories WHERE workspace_id=?2)",
            id, workspace_id);
        !marked) {
      return std::unexpected(std::move(marked.error()));
    }
    if (auto workdir = assign_thread_workdir(connection, id); !workdir) return workdir;
    return Store::bump_revision(connection);
  });
  if (!created) return std::unexpected(std::move(created.error()));
  return id;
}

StoreResult<void> rename_record(Store& store, std::string_view kind, std::string_view id,
                                std::string_view name) {
  auto checked = validate_text(name, base::text_limits::kName);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const RenameTarget* target = nullptr;
  for (const RenameTarget& candidate : kRenameTargets) {
    if (candidate.kind == kind) target = &candidate;
  }
  if (target == nullptr) return std::unexpected(StoreError::message("未知记录类型"));

  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    auto changed = db.execute(target->update, *checked, id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(StoreError::message("记录不存在"));
    if (target->kind == "thread") {
      if (auto manual = db.execute("UPDATE threads SET title_state='manual' WHERE id=?1", id);
          !manual) {
        return std::unexpected(std::move(manual.error()));
      }
    }
    return Store::bump_revision(db);
  });
}

StoreResult<Thread> load_thread(Connection& connection, std::string_view thread_id) {
  static const std::string sql = std::string(kThreadSelect) + "WHERE t.id=?1 AND t.deleted_at IS NULL";
  auto thread = connection.query_optional(sql, thread_from_row, thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  if (!*thread) return std::unexpected(StoreError::message(kThreadMissingMessage));
  return std::move(**thread);
}

StoreResult<std::vector<Run>> active_runs(Connection& connection) {
  return connection.query_all(active_runs_sql(), run_from_row);
}

StoreResult<std::optional<Run>> first_active_run(Store& store) {
  return store.connection().query_optional(active_runs_sql(), run_from_row);
}

StoreResult<std::optional<Run>> active_run_of_thread(Connection& connection,
                                                     std::string_view thread_id) {
  static const std::string sql = "SELECT " + std::string(RUN_COLUMNS) +
                                 " FROM runs WHERE thread_id=?1 AND "
                                 "status IN ('queued','running','cancelling')";
  return connection.query_optional(sql, run_from_row, thread_id);
}

StoreResult<Run> load_run(Store& store, std::string_view run_id) {
  return load_run_row(store.connection(), run_id);
}

StoreResult<std::vector<Topic>> load_topics(Connection& connection) {
  return connection.query_all("SELECT id,name FROM topics ORDER BY created_at,id", topic_from_row);
}

StoreResult<ThreadOverview> load_catalog(Store& store) {
  Connection& db = store.connection();
  ThreadOverview overview;

  auto workspaces = db.query_all(
      "SELECT id,name,is_default,archived FROM workspaces ORDER BY is_default DESC,created_at,id",
      workspace_from_row);
  if (!workspaces) return std::unexpected(std::move(workspaces.error()));
  overview.workspaces = std::move(*workspaces);

  // The records are read in place into lists that are grown as seldom as
  // possible: the threads' list to the size of the last snapshot of this
  // store, the attention marks (at most one a listed thread) to the number of
  // threads. A list of ten thousand records grown one doubling at a time
  // moves every record again and asks for fresh pages at each step.
  overview.threads.reserve(store.listed_threads_hint());
  // The live threads as the sidebar lists them.
  static const std::string listed =
      std::string(kThreadSelect) + "WHERE t.deleted_at IS NULL ORDER BY t.updated_at DESC,t.id";
  if (auto threads = db.query_into(listed, overview.threads, read_thread); !threads) {
    return std::unexpected(std::move(threads.error()));
  }
  store.set_listed_threads_hint(overview.threads.size());

  overview.thread_attention.reserve(overview.threads.size());
  if (auto attention = thread_attention_states_into(db, overview.thread_attention); !attention) {
    return std::unexpected(std::move(attention.error()));
  }

  auto topics = load_topics(db);
  if (!topics) return std::unexpected(std::move(topics.error()));
  overview.topics = std::move(*topics);

  auto revision = store.metadata_revision();
  if (!revision) return std::unexpected(std::move(revision.error()));
  overview.revision = *revision;

  auto runs = active_runs(db);
  if (!runs) return std::unexpected(std::move(runs.error()));
  overview.active_runs = std::move(*runs);
  return overview;
}

StoreResult<bool> mark_thread_read(Store& store, std::string_view thread_id,
                                   std::string_view run_id) {
  Connection& db = store.connection();
  if (auto thread = load_thread(db, thread_id); !thread) {
    return std::unexpected(std::move(thread.error()));
  }
  // The receipt names only the thread's latest run that no edit replaced,
  // and only once it has ended; an unchanged receipt is no change. The
  // latest run is found among the thread's runs in its index, against the
  // thread's own edits.
  return in_transaction(db, [&]() -> StoreResult<bool> {
    auto changed = db.execute(
        "INSERT INTO thread_read_receipts(thread_id,run_id) "
        "SELECT r.thread_id,r.id FROM runs r WHERE r.id=?2 AND r.thread_id=?1 "
        "AND r.status NOT IN ('queued','running','cancelling') "
        "AND r.rowid=(SELECT max(latest.rowid) FROM runs latest WHERE latest.thread_id=?1 "
        "AND NOT EXISTS(SELECT 1 FROM thread_edits e CROSS JOIN runs old ON old.id=e.old_run_id "
        "WHERE e.thread_id=?1 AND old.rowid=latest.rowid)) "
        "ON CONFLICT(thread_id) DO UPDATE SET run_id=excluded.run_id "
        "WHERE thread_read_receipts.run_id<>excluded.run_id",
        thread_id, run_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return false;
    if (auto bumped = Store::bump_revision(db); !bumped) {
      return std::unexpected(std::move(bumped.error()));
    }
    return true;
  });
}

std::string derive_thread_title(std::string_view text) {
  const std::string labelled = links_as_labels(first_non_blank_line(text));
  std::string_view line = base::trim_white_space(labelled);
  std::string cleaned;
  while (!line.empty()) {
    const auto scalar = base::decode_scalar(line);
    if (!scalar) {  // not UTF-8: the byte is dropped like a control character
      line.remove_prefix(1);
      continue;
    }
    if (!is_control(scalar->scalar)) cleaned.append(line.substr(0, scalar->length));
    line.remove_prefix(scalar->length);
  }
  if (cleaned.empty()) return std::string(kUntitledThreadTitle);
  constexpr std::size_t kMaxTitleChars = 40;
  if (base::count_scalars(cleaned) <= kMaxTitleChars) return cleaned;
  // Cut where a word ends, never inside one.
  return std::string(base::truncate_at_word(cleaned, kMaxTitleChars)) + "…";
}

}  // namespace kestrova::core
