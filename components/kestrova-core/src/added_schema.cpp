/*
 * Keeps the database objects whose names begin with kestrova_ in step with the list compiled in
 * here, and uses the text tables among them to narrow a search to the rows that may match. In one
 * transaction, ensure drops what the list no longer names, creates the plain indexes, rebuilds
 * each text index that lacks an object and makes one temporary vocabulary table per text index.
 * From then on triggers carry the changes. candidates reads the text tables and, for short terms,
 * the vocabulary tables, so it needs a connection on which ensure has run. Existing objects are
 * compared by type and name, not by their SQL.
 */
#include <kestrova/core/added_schema.hpp>

#include <kestrova/base/text.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>

namespace kestrova::core::added_schema {
namespace {

// A run in one of these states is active.
#define KESTROVA_ACTIVE "('queued','running','cancelling')"

// Every indexed text ends in two U+0001: then every character of the text,
// and every pair, begins a trigram, and a term of one or two characters is
// found among the trigrams that begin with it.
#define KESTROVA_END "char(1,1)"

// The text a fork's history may be found by: the contents of the objects in
// its "messages" and "items" arrays, one per line. A history that is not
// JSON gives none (the search cannot read it either).
#define KESTROVA_FORK_TEXT(h)                                                                  \
  "COALESCE((SELECT group_concat(json_extract(e.value,'$.content'),char(10)) FROM "             \
  "json_each(CASE WHEN json_valid(" h ") THEN " h " ELSE '[]' END) a,json_each(a.value) e "     \
  "WHERE a.key IN ('messages','items') AND a.type='array' AND e.type='object'),'')||" KESTROVA_END

// A thread's title and context as the search matches them; `where` picks the
// threads (alias t).
#define KESTROVA_TITLE_ROWS(where)                                                               \
  "INSERT INTO kestrova_text_titles(rowid,body) SELECT t.rowid,t.title||' '||"                   \
  "COALESCE(p.name,CASE WHEN w.is_default=0 THEN w.name ELSE '' END)||" KESTROVA_END             \
  " FROM threads t LEFT JOIN workspaces w ON w.id=t.workspace_id LEFT JOIN thread_topics tt "    \
  "ON tt.thread_id=t.id LEFT JOIN topics p ON p.id=tt.topic_id WHERE " where ";"

// The title text of the threads picked by `where` (alias t), written again.
#define KESTROVA_TITLE_REFRESH(where)                                                            \
  "DELETE FROM kestrova_text_titles WHERE rowid IN (SELECT t.rowid FROM threads t WHERE " where  \
  ");" KESTROVA_TITLE_ROWS(where)

// A run id without a row in runs counts as not active, so messages stored before their run, or
// left behind after it, belong in the text index. The argument is pasted into the SQL by literal
// concatenation and so has to be a string literal itself.
#define KESTROVA_RUN_ACTIVE(run) \
  "EXISTS(SELECT 1 FROM runs WHERE id=" run " AND status IN " KESTROVA_ACTIVE ")"

// Leaves fts5's argument list open: three of the tables go on with content='' and the titles table
// closes it at once. The trigram tokenizer cuts a text into overlapping, case-folded pieces of
// three characters. detail=none records which rows hold a piece but not where, so a phrase of
// several trigrams cannot be asked of these tables.
#define KESTROVA_TEXT_TABLE(name) \
  "CREATE VIRTUAL TABLE " name " USING fts5(body,tokenize='trigram',detail=none"

// The names here decide what survives drop_unlisted and what complete looks for. An index made in
// kIndexes but not listed would be dropped and made again by each ensure, and a text table or
// trigger listed but not created would make its index look incomplete each time, with a full
// refill. The `why` of a trigger is read by the code as well: it has to contain the name of the
// text table the trigger keeps, because belongs finds the trigger's index by it.
constexpr AddedObject kObjects[] = {
    // The start-up repair: each finds only what it repairs.
    {"index", "kestrova_items_streaming",
     "the items left streaming, which the repair at open interrupts"},
    {"index", "kestrova_tool_calls_running",
     "the tool calls still running, which the repair at open interrupts with their runs"},
    {"index", "kestrova_threads_title_generating",
     "the titles left being generated, which the repair at open marks failed"},
    {"index", "kestrova_goal_runs_unaccounted",
     "the goal runs not yet booked, which the repair at open books or pauses"},
    // Screens opened often.
    {"index", "kestrova_runs_by_thread",
     "a thread's runs newest first, for the latest run of each thread in the sidebar"},
    {"index", "kestrova_runs_thread_state",
     "a thread's runs with their id and state, so that the sidebar reads each thread's latest "
     "run from the index alone, never from the runs table"},
    {"index", "kestrova_threads_listed",
     "the live threads in the sidebar's order with every column the sidebar reads of them "
     "(deleted_at too, or each thread's row is read), read without a sort and without the table"},
    {"index", "kestrova_threads_by_id",
     "the live threads in the order of their ids with the columns the attention marks read: "
     "walked in that order, each thread's runs and receipt are found in neighbouring index "
     "entries rather than all over the indexes"},
    {"index", "kestrova_read_receipts_covering",
     "a thread's read receipt with the run it names, which the sidebar reads for every thread"},
    {"index", "kestrova_thread_topics_covering",
     "a thread's topic, which the sidebar reads for every thread, without the table's row"},
    {"index", "kestrova_goals_by_thread", "a thread's goals, all of them, for its goal list"},
    {"index", "kestrova_goals_by_source_run",
     "the goals an opened thread's runs set, which mark those runs in its snapshot"},
    {"index", "kestrova_threads_by_workspace",
     "a workspace's threads, whose search titles follow the workspace's name"},
    // The conversation search: one text index per source, kept by triggers
    // in the transaction of every write that changes a searchable text.
    {"table", "kestrova_text_messages",
     "the texts of messages of runs that are not active (an active run's answer is rewritten "
     "with every streamed change and is searched directly)"},
    {"trigger", "kestrova_text_message_insert", "keeps kestrova_text_messages"},
    {"trigger", "kestrova_text_message_update", "keeps kestrova_text_messages"},
    {"trigger", "kestrova_text_message_delete", "keeps kestrova_text_messages"},
    {"trigger", "kestrova_text_run_insert", "keeps kestrova_text_messages as runs come and go"},
    {"trigger", "kestrova_text_run_status", "keeps kestrova_text_messages as runs start and end"},
    {"trigger", "kestrova_text_run_delete", "keeps kestrova_text_messages as runs come and go"},
    {"table", "kestrova_text_items", "the texts of user items"},
    {"trigger", "kestrova_text_item_insert", "keeps kestrova_text_items"},
    {"trigger", "kestrova_text_item_update", "keeps kestrova_text_items"},
    {"trigger", "kestrova_text_item_delete", "keeps kestrova_text_items"},
    {"table", "kestrova_text_forks", "the texts of the history copied into forks"},
    {"trigger", "kestrova_text_fork_insert", "keeps kestrova_text_forks"},
    {"trigger", "kestrova_text_fork_update", "keeps kestrova_text_forks"},
    {"trigger", "kestrova_text_fork_delete", "keeps kestrova_text_forks"},
    {"table", "kestrova_text_titles", "each thread's title and context (topic or workspace name)"},
    {"trigger", "kestrova_text_thread_insert", "keeps kestrova_text_titles"},
    {"trigger", "kestrova_text_thread_update", "keeps kestrova_text_titles"},
    {"trigger", "kestrova_text_thread_delete", "keeps kestrova_text_titles"},
    {"trigger", "kestrova_text_thread_topic_insert", "keeps kestrova_text_titles"},
    {"trigger", "kestrova_text_thread_topic_update", "keeps kestrova_text_titles"},
    {"trigger", "kestrova_text_thread_topic_delete", "keeps kestrova_text_titles"},
    {"trigger", "kestrova_text_topic_insert", "keeps kestrova_text_titles"},
    {"trigger", "kestrova_text_topic_update", "keeps kestrova_text_titles"},
    {"trigger", "kestrova_text_topic_delete", "keeps kestrova_text_titles"},
    {"trigger", "kestrova_text_workspace_insert", "keeps kestrova_text_titles"},
    {"trigger", "kestrova_text_workspace_update", "keeps kestrova_text_titles"},
    {"trigger", "kestrova_text_workspace_delete", "keeps kestrova_text_titles"},
};

// Run by each ensure. IF NOT EXISTS looks at the name alone, so a changed column list or condition
// reaches existing databases only under a new name, in kObjects too. The indexes with a WHERE hold
// just the matching rows, and SQLite uses one only for a query whose own condition implies that
// WHERE. The unique index cannot be made while two receipts share thread and run; that error ends
// ensure.
constexpr std::string_view kIndexes =
    "CREATE INDEX IF NOT EXISTS kestrova_items_streaming ON conversation_items(run_id) "
    "WHERE status='streaming';"
    "CREATE INDEX IF NOT EXISTS kestrova_tool_calls_running ON tool_calls(run_id) "
    "WHERE status='running';"
    "CREATE INDEX IF NOT EXISTS kestrova_threads_title_generating ON threads(title_state) "
    "WHERE title_state='generating';"
    "CREATE INDEX IF NOT EXISTS kestrova_goal_runs_unaccounted ON goal_runs(accounted) "
    "WHERE accounted=0;"
    "CREATE INDEX IF NOT EXISTS kestrova_runs_by_thread ON runs(thread_id);"
    "CREATE INDEX IF NOT EXISTS kestrova_runs_thread_state ON runs(thread_id,status,id);"
    "CREATE INDEX IF NOT EXISTS kestrova_threads_listed ON threads(updated_at DESC,id,workspace_id,"
    "title,archived,deleted_at) WHERE deleted_at IS NULL;"
    "CREATE INDEX IF NOT EXISTS kestrova_threads_by_id ON threads(id,archived,deleted_at) "
    "WHERE deleted_at IS NULL;"
    "CREATE UNIQUE INDEX IF NOT EXISTS kestrova_read_receipts_covering ON "
    "thread_read_receipts(thread_id,run_id);"
    "CREATE INDEX IF NOT EXISTS kestrova_thread_topics_covering ON thread_topics(thread_id,topic_id);"
    "CREATE INDEX IF NOT EXISTS kestrova_goals_by_thread ON goals(thread_id);"
    "CREATE INDEX IF NOT EXISTS kestrova_goals_by_source_run ON goals(source_run_id);"
    "CREATE INDEX IF NOT EXISTS kestrova_threads_by_workspace ON threads(workspace_id);";

// One text index: its table, its triggers, and how it is filled from scratch.
struct TextIndex {
  // The key text_index searches by; one entry per source.
  TextSource source;
  // Used in three ways: as the table in the SQL of candidates, as the table the vocabulary is
  // built on, and as the text belongs looks for in a trigger's `why`.
  std::string_view table;
  // The table, then its triggers, as one batch. None of it says IF NOT EXISTS, so the old objects
  // have to be gone before it runs.
  std::string_view create;
  // Indexes the rows already stored. It expects an empty table and has to pick the same rows and
  // build the same text as the insert triggers, or later deletes will not match what was indexed.
  std::string_view fill;
};

// The first three tables are contentless (content=''): FTS5 cannot look up what a row held, so a
// 'delete' row has to bring exactly the text that was indexed, KESTROVA_END included. An insert
// expression, its delete and the fill therefore change together. The message triggers test the
// run's activity separately for the old and the new row, since messages of active runs are not
// indexed. A run going from queued to running changes nothing, both being active; when it leaves
// the three active states its messages are added, and on the way back they are taken out.
constexpr TextIndex kTextIndexes[] = {
    {TextSource::messages, "kestrova_text_messages",
     KESTROVA_TEXT_TABLE("kestrova_text_messages") ",content='');"
     "CREATE TRIGGER kestrova_text_message_insert AFTER INSERT ON messages "
     "WHEN NOT " KESTROVA_RUN_ACTIVE("NEW.run_id") " BEGIN "
     "INSERT INTO kestrova_text_messages(rowid,body) VALUES(NEW.rowid,NEW.content||" KESTROVA_END "); END;"
     "CREATE TRIGGER kestrova_text_message_update AFTER UPDATE OF content,run_id ON messages BEGIN "
     "INSERT INTO kestrova_text_messages(kestrova_text_messages,rowid,body) "
     "SELECT 'delete',OLD.rowid,OLD.content||" KESTROVA_END " WHERE NOT " KESTROVA_RUN_ACTIVE("OLD.run_id") ";"
     "INSERT INTO kestrova_text_messages(rowid,body) "
     "SELECT NEW.rowid,NEW.content||" KESTROVA_END " WHERE NOT " KESTROVA_RUN_ACTIVE("NEW.run_id") "; END;"
     "CREATE TRIGGER kestrova_text_message_delete AFTER DELETE ON messages "
     "WHEN NOT " KESTROVA_RUN_ACTIVE("OLD.run_id") " BEGIN "
     "INSERT INTO kestrova_text_messages(kestrova_text_messages,rowid,body) "
     "VALUES('delete',OLD.rowid,OLD.content||" KESTROVA_END "); END;"
     "CREATE TRIGGER kestrova_text_run_insert AFTER INSERT ON runs "
     "WHEN NEW.status IN " KESTROVA_ACTIVE " BEGIN "
     "INSERT INTO kestrova_text_messages(kestrova_text_messages,rowid,body) "
     "SELECT 'delete',rowid,content||" KESTROVA_END " FROM messages WHERE run_id=NEW.id; END;"
     "CREATE TRIGGER kestrova_text_run_status AFTER UPDATE OF status ON runs "
     "WHEN (OLD.status IN " KESTROVA_ACTIVE ")!=(NEW.status IN " KESTROVA_ACTIVE ") BEGIN "
     "INSERT INTO kestrova_text_messages(rowid,body) SELECT rowid,content||" KESTROVA_END
     " FROM messages WHERE run_id=NEW.id AND NEW.status NOT IN " KESTROVA_ACTIVE ";"
     "INSERT INTO kestrova_text_messages(kestrova_text_messages,rowid,body) "
     "SELECT 'delete',rowid,content||" KESTROVA_END " FROM messages WHERE run_id=NEW.id "
     "AND NEW.status IN " KESTROVA_ACTIVE "; END;"
     "CREATE TRIGGER kestrova_text_run_delete AFTER DELETE ON runs "
     "WHEN OLD.status IN " KESTROVA_ACTIVE " BEGIN "
     "INSERT INTO kestrova_text_messages(rowid,body) SELECT rowid,content||" KESTROVA_END
     " FROM messages WHERE run_id=OLD.id; END;",
     "INSERT INTO kestrova_text_messages(rowid,body) SELECT m.rowid,m.content||" KESTROVA_END
     " FROM messages m WHERE NOT " KESTROVA_RUN_ACTIVE("m.run_id") ";"},
    {TextSource::user_items, "kestrova_text_items",
     KESTROVA_TEXT_TABLE("kestrova_text_items") ",content='');"
     "CREATE TRIGGER kestrova_text_item_insert AFTER INSERT ON conversation_items "
     "WHEN NEW.kind='user' BEGIN "
     "INSERT INTO kestrova_text_items(rowid,body) VALUES(NEW.rowid,NEW.content||" KESTROVA_END "); END;"
     "CREATE TRIGGER kestrova_text_item_update AFTER UPDATE OF content,kind ON conversation_items "
     "WHEN OLD.kind='user' OR NEW.kind='user' BEGIN "
     "INSERT INTO kestrova_text_items(kestrova_text_items,rowid,body) "
     "SELECT 'delete',OLD.rowid,OLD.content||" KESTROVA_END " WHERE OLD.kind='user';"
     "INSERT INTO kestrova_text_items(rowid,body) "
     "SELECT NEW.rowid,NEW.content||" KESTROVA_END " WHERE NEW.kind='user'; END;"
     "CREATE TRIGGER kestrova_text_item_delete AFTER DELETE ON conversation_items "
     "WHEN OLD.kind='user' BEGIN "
     "INSERT INTO kestrova_text_items(kestrova_text_items,rowid,body) "
     "VALUES('delete',OLD.rowid,OLD.content||" KESTROVA_END "); END;",
     "INSERT INTO kestrova_text_items(rowid,body) SELECT rowid,content||" KESTROVA_END
     " FROM conversation_items WHERE kind='user';"},
    {TextSource::forks, "kestrova_text_forks",
     KESTROVA_TEXT_TABLE("kestrova_text_forks") ",content='');"
     "CREATE TRIGGER kestrova_text_fork_insert AFTER INSERT ON thread_forks BEGIN "
     "INSERT INTO kestrova_text_forks(rowid,body) VALUES(NEW.rowid," KESTROVA_FORK_TEXT("NEW.history") "); END;"
     "CREATE TRIGGER kestrova_text_fork_update AFTER UPDATE OF history ON thread_forks BEGIN "
     "INSERT INTO kestrova_text_forks(kestrova_text_forks,rowid,body) "
     "VALUES('delete',OLD.rowid," KESTROVA_FORK_TEXT("OLD.history") ");"
     "INSERT INTO kestrova_text_forks(rowid,body) VALUES(NEW.rowid," KESTROVA_FORK_TEXT("NEW.history") "); END;"
     "CREATE TRIGGER kestrova_text_fork_delete AFTER DELETE ON thread_forks BEGIN "
     "INSERT INTO kestrova_text_forks(kestrova_text_forks,rowid,body) "
     "VALUES('delete',OLD.rowid," KESTROVA_FORK_TEXT("OLD.history") "); END;",
     "INSERT INTO kestrova_text_forks(rowid,body) SELECT f.rowid," KESTROVA_FORK_TEXT("f.history")
     " FROM thread_forks f;"},
    {TextSource::titles, "kestrova_text_titles",
     // This one keeps its texts: a title's context comes from other tables,
     // so its entry is replaced by rowid rather than taken out by its text.
     KESTROVA_TEXT_TABLE("kestrova_text_titles") ");"
     "CREATE TRIGGER kestrova_text_thread_insert AFTER INSERT ON threads BEGIN "
     KESTROVA_TITLE_REFRESH("t.rowid=NEW.rowid") " END;"
     "CREATE TRIGGER kestrova_text_thread_update AFTER UPDATE OF title,workspace_id ON threads BEGIN "
     "DELETE FROM kestrova_text_titles WHERE rowid=OLD.rowid;"
     KESTROVA_TITLE_REFRESH("t.rowid=NEW.rowid") " END;"
     "CREATE TRIGGER kestrova_text_thread_delete AFTER DELETE ON threads BEGIN "
     "DELETE FROM kestrova_text_titles WHERE rowid=OLD.rowid; END;"
     "CREATE TRIGGER kestrova_text_thread_topic_insert AFTER INSERT ON thread_topics BEGIN "
     KESTROVA_TITLE_REFRESH("t.id=NEW.thread_id") " END;"
     "CREATE TRIGGER kestrova_text_thread_topic_update AFTER UPDATE ON thread_topics BEGIN "
     KESTROVA_TITLE_REFRESH("t.id IN (OLD.thread_id,NEW.thread_id)") " END;"
     "CREATE TRIGGER kestrova_text_thread_topic_delete AFTER DELETE ON thread_topics BEGIN "
     KESTROVA_TITLE_REFRESH("t.id=OLD.thread_id") " END;"
     "CREATE TRIGGER kestrova_text_topic_insert AFTER INSERT ON topics BEGIN "
     KESTROVA_TITLE_REFRESH("t.id IN (SELECT thread_id FROM thread_topics WHERE topic_id=NEW.id)") " END;"
     "CREATE TRIGGER kestrova_text_topic_update AFTER UPDATE OF id,name ON topics BEGIN "
     KESTROVA_TITLE_REFRESH("t.id IN (SELECT thread_id FROM thread_topics WHERE topic_id IN (OLD.id,NEW.id))")
     " END;"
     "CREATE TRIGGER kestrova_text_topic_delete AFTER DELETE ON topics BEGIN "
     KESTROVA_TITLE_REFRESH("t.id IN (SELECT thread_id FROM thread_topics WHERE topic_id=OLD.id)") " END;"
     "CREATE TRIGGER kestrova_text_workspace_insert AFTER INSERT ON workspaces BEGIN "
     KESTROVA_TITLE_REFRESH("t.workspace_id=NEW.id") " END;"
     "CREATE TRIGGER kestrova_text_workspace_update AFTER UPDATE OF id,name,is_default ON workspaces BEGIN "
     KESTROVA_TITLE_REFRESH("t.workspace_id IN (OLD.id,NEW.id)") " END;"
     "CREATE TRIGGER kestrova_text_workspace_delete AFTER DELETE ON workspaces BEGIN "
     KESTROVA_TITLE_REFRESH("t.workspace_id=OLD.id") " END;",
     KESTROVA_TITLE_ROWS("1")},
};

// Whether `object` is the table of `index` or one of the triggers that keep it.
bool belongs(const AddedObject& object, const TextIndex& index) {
  // Triggers are matched through `why` because their names do not show the index:
  // kestrova_text_run_status belongs to kestrova_text_messages, which only its description says.
  // No text table's name may therefore be contained in another's.
  return object.name == index.table ||
         (object.type == "trigger" && object.why.find(index.table) != std::string_view::npos);
}

// Whether sqlite_schema holds every object of `index`.
StoreResult<bool> complete(Connection& connection, const TextIndex& index) {
  // Objects of the other text indexes and the plain indexes are passed over, so one damaged text
  // index does not cause the others to be refilled.
  for (const AddedObject& object : kObjects) {
    if (!belongs(object, index)) continue;
    auto present = connection.query_row(
        "SELECT count(*) FROM sqlite_schema WHERE type=?1 AND name=?2",
        [](const Row& row) { return row.integer(0); }, object.type, object.name);
    if (!present) return std::unexpected(std::move(present.error()));
    // One missing object is enough. Without one of its triggers the table may have missed writes,
    // and nothing in it tells which, so the caller builds the whole index anew instead of adding
    // the object.
    if (*present == 0) return false;
  }
  return true;
}

// Makes the index from nothing: drop, create, fill. The triggers hang on the source tables, such
// as messages or threads, so dropping the text table does not take them along; each is dropped by
// name, or the create batch would fail on the one still there. IF EXISTS covers the usual case
// that some are missing. It opens no transaction and relies on the one ensure has opened, without
// which a failure midway could leave a table with triggers but no old rows.
StoreResult<void> rebuild(Connection& connection, const TextIndex& index) {
  for (const AddedObject& object : kObjects) {
    if (!belongs(object, index)) continue;
    const std::string drop = "DROP " + std::string(object.type == "table" ? "TABLE" : "TRIGGER") +
                             " IF EXISTS " + std::string(object.name);
    if (auto dropped = connection.execute_batch(drop); !dropped) return dropped;
  }
  if (auto made = connection.execute_batch(index.create); !made) return made;
  return connection.execute_batch(index.fill);
}

// The name of the temporary fts5vocab table of a source. ensure creates it and candidates queries
// it under this name, so both take it from here. These names also begin with kestrova_, but they
// live in the temp schema, which the sqlite_schema query of drop_unlisted does not read.
std::string_view vocabulary(TextSource source) {
  switch (source) {
    case TextSource::messages:
      return "kestrova_terms_messages";
    case TextSource::user_items:
      return "kestrova_terms_items";
    case TextSource::forks:
      return "kestrova_terms_forks";
    case TextSource::titles:
      return "kestrova_terms_titles";
  }
  return {};
}

// The search result is dereferenced unchecked, so a new TextSource value needs its entry in
// kTextIndexes before it is passed here.
const TextIndex& text_index(TextSource source) {
  return *std::find_if(std::begin(kTextIndexes), std::end(kTextIndexes),
                       [&](const TextIndex& index) { return index.source == source; });
}

// The scalars of `term`, or nullopt when it is not UTF-8.
std::optional<std::vector<std::string_view>> scalars(std::string_view term) {
  // The pieces are views into `term`, not copies, and last only as long as its bytes do. "a份"
  // gives two pieces, of one byte and of three, so sizes are counted in characters and not in
  // bytes.
  std::vector<std::string_view> out;
  while (!term.empty()) {
    const auto decoded = base::decode_scalar(term);
    if (!decoded) return std::nullopt;
    out.push_back(term.substr(0, decoded->length));
    term.remove_prefix(decoded->length);
  }
  return out;
}

// `term` as the index folds it, when that is certain: ASCII letters lowered,
// and no other character that has case.
std::optional<std::string> folded_short_term(std::string_view term) {
  std::string out;
  std::string_view rest = term;
  while (!rest.empty()) {
    const auto decoded = base::decode_scalar(rest);
    if (!decoded) return std::nullopt;
    const char32_t c = decoded->scalar;
    // The vocabulary is compared byte by byte with trigrams the tokenizer has already folded, so a
    // term folded differently would miss rows that do match. For a cased character beyond ASCII,
    // such as É, the answer is nullopt, and the caller lets that term narrow nothing. Characters
    // without case, such as 份, pass unchanged.
    if (c >= 0x80 && (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) ||
                      u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_CASEFOLDED))) {
      return std::nullopt;
    }
    rest.remove_prefix(decoded->length);
  }
  return base::ascii_lower(term);
}

// Both lists have to be sorted ascending, as rowids returns them; the result is sorted as well and
// can go into the next call.
std::vector<std::int64_t> intersect(const std::vector<std::int64_t>& a,
                                    const std::vector<std::int64_t>& b) {
  std::vector<std::int64_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Runs a query whose first column is a rowid, with `a` as ?1 and, unless it is empty, `b` as ?2.
// An empty `b` means the statement has one parameter, so an empty text cannot be passed as the
// second.
StoreResult<std::vector<std::int64_t>> rowids(Connection& connection, const std::string& sql,
                                              const std::string& a, const std::string& b = {}) {
  auto rows = b.empty() ? connection.query_all(sql, [](const Row& row) { return row.integer(0); }, a)
                        : connection.query_all(sql, [](const Row& row) { return row.integer(0); }, a, b);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The vocabulary has a row for each occurrence of a term, so one document can come back many
  // times: 7, 3, 7 becomes 3, 7. intersect depends on this order.
  std::sort(rows->begin(), rows->end());
  rows->erase(std::unique(rows->begin(), rows->end()), rows->end());
  return std::move(*rows);
}

// Drops the objects of ours that the list no longer names (a changed
// object is made under a new name), with what hangs on them.
StoreResult<void> drop_unlisted(Connection& connection) {
  struct Found {
    std::string type;
    std::string name;
  };
  // The whole list is read before the first DROP, so the schema does not change under the running
  // query. The underscore is escaped because a bare one in LIKE matches any character. Triggers
  // come first, then tables, then indexes; what has already gone with its table when its turn
  // comes is passed over by IF EXISTS.
  auto found = connection.query_all(
      "SELECT type,name FROM sqlite_schema WHERE name LIKE 'kestrova\\_%' ESCAPE '\\' "
      "ORDER BY type='trigger' DESC,type='table' DESC",
      [](const Row& row) -> StoreResult<Found> {
        auto type = row.text(0);
        if (!type) return std::unexpected(std::move(type.error()));
        auto name = row.text(1);
        if (!name) return std::unexpected(std::move(name.error()));
        return Found{std::move(*type), std::move(*name)};
      });
  if (!found) return std::unexpected(std::move(found.error()));
  for (const Found& object : *found) {
    // FTS5 keeps its data in tables of its own named after the virtual table, such as
    // kestrova_text_titles_content. They are not in kObjects but have to stay, hence the prefix
    // test. It also means that an object whose name is a listed table's name plus "_" and more is
    // never dropped here, which matters when choosing new names.
    const bool listed = std::any_of(std::begin(kObjects), std::end(kObjects), [&](const AddedObject& o) {
      return o.name == object.name ||
             (o.type == "table" && object.name.starts_with(std::string(o.name) + "_"));
    });
    if (listed) continue;
    const std::string kind = object.type == "trigger" ? "TRIGGER" : object.type == "index" ? "INDEX" : "TABLE";
    if (auto dropped = connection.execute_batch("DROP " + kind + " IF EXISTS \"" + object.name + "\"");
        !dropped) {
      return dropped;
    }
  }
  return {};
}

}  // namespace

// The span views a constant array of static storage, so it stays valid for as long as the program
// runs.
std::span<const AddedObject> objects() { return kObjects; }

// Can be repeated: on a database that already has everything it comes down to lookups by name and
// no index is refilled. It still has to run on each connection that calls candidates with short
// terms, because the vocabulary tables belong to the connection. Retired objects go first, so that
// no old trigger is left beside the new ones. An error from one step ends the rest and is returned
// through in_transaction.
StoreResult<void> ensure(Connection& connection) {
  return in_transaction(connection, [&]() -> StoreResult<void> {
    if (auto dropped = drop_unlisted(connection); !dropped) return dropped;
    if (auto made = connection.execute_batch(kIndexes); !made) return made;
    for (const TextIndex& index : kTextIndexes) {
      auto whole = complete(connection, index);
      if (!whole) return std::unexpected(std::move(whole.error()));
      // The costly branch: filling reads all rows of the source, so it is taken for a new
      // database, a newly named object or a lost one.
      if (!*whole) {
        if (auto built = rebuild(connection, index); !built) return built;
      }
      // The index's terms, for terms shorter than a trigram; in the
      // connection's temporary schema, never in the file.
      const std::string terms = "CREATE VIRTUAL TABLE IF NOT EXISTS temp." +
                                std::string(vocabulary(index.source)) + " USING fts5vocab(main," +
                                std::string(index.table) + ",'instance')";
      if (auto made = connection.execute_batch(terms); !made) return made;
    }
    return {};
  });
}

// Answers rowids of the source's table that may match all of the terms. No value means that no
// term could narrow the search, so every row remains possible; an empty list means that no indexed
// row can match. The rows are a superset, since trigrams are checked without their positions: for
// "abcd" a text holding "bcd" and "abc" apart is answered too, and the texts themselves still have
// to be compared. Messages of active runs are not in the index and so never appear here.
StoreResult<std::optional<std::vector<std::int64_t>>> candidates(
    Connection& connection, TextSource source, std::span<const std::string> terms) {
  const TextIndex& index = text_index(source);
  std::optional<std::vector<std::int64_t>> found;
  // The first list is taken as it is and each later one is intersected with it, because a row has
  // to satisfy every term. Until the first call `found` has no value, which is different from
  // being empty.
  const auto narrow = [&](std::vector<std::int64_t> rows) {
    found = found ? intersect(*found, rows) : std::move(rows);
  };

  // The search's statement reads each term out of its JSON array, which ends
  // the term's text at a NUL (U+0000): the terms narrow as it reads them. The
  // index's query parser takes no NUL inside a quoted trigram either.
  std::vector<std::string_view> read;
  // Without a NUL find gives npos, and substr then takes the whole term; "ab", NUL, "cd" is read
  // as "ab". The views point into the caller's strings.
  for (const std::string& term : terms) read.push_back(std::string_view(term).substr(0, term.find('\0')));

  // The terms of three characters or more: every trigram of each, in one query.
  std::string query;
  for (const std::string_view term : read) {
    const auto chars = scalars(term);
    // A term that is not UTF-8 is left out here and below: it narrows nothing, which can only make
    // the answer larger. Length is counted in characters, so a single 份 of three bytes goes to the
    // short terms.
    if (!chars || chars->size() < 3) continue;
    // Each trigram becomes a quoted string of its own joined by AND, as detail=none allows no
    // longer phrase. "shares" has six characters, so i runs from 0 to 3 and gives "sha" AND "har"
    // AND "are" AND "res". Case needs no care, since MATCH puts the strings through the table's
    // own tokenizer.
    for (std::size_t i = 0; i + 3 <= chars->size(); ++i) {
      std::string gram;
      for (std::size_t k = i; k < i + 3; ++k) gram += (*chars)[k];
      if (!query.empty()) query += " AND ";
      query += '"';
      for (const char c : gram) {
        // Inside a quoted FTS5 string a quotation mark is written twice, so the trigram a"b goes
        // out as "a""b". Quoting also keeps words such as AND and characters such as * from being
        // read as query syntax.
        if (c == '"') query += '"';
        query += c;
      }
      query += '"';
    }
  }
  if (!query.empty()) {
    auto rows = rowids(connection,
                       "SELECT rowid FROM " + std::string(index.table) + " WHERE " +
                           std::string(index.table) + " MATCH ?1",
                       query);
    if (!rows) return std::unexpected(std::move(rows.error()));
    narrow(std::move(*rows));
  }

  // The shorter ones: the rows holding a trigram that begins with the term
  // (an empty one, all of a term before its NUL, is in every text).
  for (const std::string_view term : read) {
    const auto chars = scalars(term);
    // Terms of three or more characters have been dealt with by the MATCH query above.
    if (!chars || chars->size() >= 3 || chars->empty()) continue;
    const auto folded = folded_short_term(term);
    if (!folded) continue;
    // The range runs from the term itself to the term followed by the highest code point; UTF-8
    // sorts bytewise in code point order, so trigrams beginning with the term fall between the
    // two. For "ab" that takes in "abc" but not "acb". A text ending in "b" is found for the term
    // "b" through its last trigram, "b" and the two U+0001 of KESTROVA_END.
    std::string last = *folded;
    base::append_utf8(last, U'\U0010FFFF');
    auto rows = rowids(connection,
                       "SELECT doc FROM temp." + std::string(vocabulary(source)) +
                           " WHERE term>=?1 AND term<=?2",
                       *folded, last);
    if (!rows) return std::unexpected(std::move(rows.error()));
    narrow(std::move(*rows));
    // narrow has just given `found` a value, so it can be read here. Once it is empty no further
    // term can add a row, and the remaining queries are spared.
    if (found->empty()) break;
  }
  return found;
}

}  // namespace kestrova::core::added_schema
