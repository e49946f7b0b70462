#include <kestrova/core/conversation_search.hpp>

#include <kestrova/base/text.hpp>
#include <kestrova/core/added_schema.hpp>
#include <kestrova/core/search_terms.hpp>

#include "row_fields.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace kestrova::core::conversation_search {
namespace {

constexpr std::size_t kLeadChars = 35;
constexpr std::size_t kSnippetChars = 160;
constexpr std::string_view kEllipsis = "…";

// The search's statement, with its narrowing left to `where`. ?1: the terms
// as a JSON array of strings; ?2: 1 when there are none (every eligible
// thread is then a title match and no text is looked at). A thread's hit is
// its matching text of the least run id (then the least text): the run named
// and the excerpt shown come from one text.
struct Narrowing {
  std::string_view threads;
  std::string_view messages;
  std::string_view items;
};

std::string search_statement(const Narrowing& where) {
  return std::string(
             "WITH eligible AS ("
             "SELECT t.id,t.workspace_id,t.title,t.updated_at,"
             "COALESCE(p.name,CASE WHEN w.is_default=0 THEN w.name ELSE '' END) AS context "
             "FROM threads t JOIN workspaces w ON w.id=t.workspace_id "
             "LEFT JOIN thread_topics tt ON tt.thread_id=t.id LEFT JOIN topics p ON p.id=tt.topic_id "
             "WHERE t.deleted_at IS NULL AND t.archived=0 AND w.archived=0") +
         std::string(where.threads) +
         "),"
         "texts AS ("
         "SELECT m.thread_id,m.run_id,m.content FROM messages m JOIN eligible e ON e.id=m.thread_id "
         "WHERE NOT (m.role='user' AND EXISTS(SELECT 1 FROM goal_runs g WHERE g.run_id=m.run_id AND "
         "g.continuation=1))" +
         std::string(where.messages) +
         " UNION ALL "
         "SELECT r.thread_id,c.run_id,c.content FROM conversation_items c JOIN runs r ON r.id=c.run_id "
         "JOIN eligible e ON e.id=r.thread_id WHERE c.kind='user'" +
         std::string(where.items) +
         " UNION ALL "
         "SELECT f.thread_id,json_extract(h.value,'$.run_id'),json_extract(h.value,'$.content') "
         "FROM thread_forks f JOIN eligible e ON e.id=f.thread_id,json_each(f.history,'$.messages') h "
         "UNION ALL "
         "SELECT f.thread_id,json_extract(h.value,'$.run_id'),json_extract(h.value,'$.content') "
         "FROM thread_forks f JOIN eligible e ON e.id=f.thread_id,json_each(f.history,'$.items') h "
         "WHERE json_extract(h.value,'$.kind')='user'),"
         "hits AS MATERIALIZED ("
         "SELECT x.thread_id,x.run_id,x.content FROM texts x WHERE ?2=0 "
         "AND NOT EXISTS(SELECT 1 FROM thread_edits d WHERE d.thread_id=x.thread_id AND "
         "d.old_run_id=x.run_id) "
         "AND NOT EXISTS(SELECT 1 FROM json_each(?1) q WHERE instr(lower(x.content),q.value)=0)),"
         "ranked AS ("
         "SELECT e.*,NOT EXISTS(SELECT 1 FROM json_each(?1) q "
         "WHERE instr(lower(e.title || ' ' || e.context),q.value)=0) AS title_match FROM eligible e) "
         "SELECT e.id,e.workspace_id,e.title,e.context,e.updated_at,"
         "CASE WHEN e.title_match THEN NULL ELSE "
         "(SELECT run_id FROM hits WHERE thread_id=e.id ORDER BY run_id,content LIMIT 1) END,"
         "CASE WHEN e.title_match THEN '' ELSE "
         "(SELECT content FROM hits WHERE thread_id=e.id ORDER BY run_id,content LIMIT 1) END "
         "FROM ranked e WHERE e.title_match OR EXISTS(SELECT 1 FROM hits WHERE thread_id=e.id) "
         "ORDER BY e.title_match DESC,e.updated_at DESC,e.id LIMIT 41";
}

// Every text of every eligible thread is read.
const std::string& scan_statement() {
  static const std::string sql = search_statement({});
  return sql;
}

// Only the candidates of the text indexes are read: ?3 the message rowids,
// ?4 the user items', ?5 the forks', ?6 the threads' whose title and context
// may match, each a JSON array.
const std::string& indexed_statement() {
  static const std::string sql = search_statement({
      .threads = " AND t.id IN ("
                 "SELECT thread_id FROM messages WHERE rowid IN (SELECT value FROM json_each(?3)) "
                 "UNION SELECT r.thread_id FROM conversation_items c JOIN runs r ON r.id=c.run_id "
                 "WHERE c.rowid IN (SELECT value FROM json_each(?4)) "
                 "UNION SELECT thread_id FROM thread_forks WHERE rowid IN (SELECT value FROM json_each(?5)) "
                 "UNION SELECT id FROM threads WHERE rowid IN (SELECT value FROM json_each(?6)))",
      .messages = " AND m.rowid IN (SELECT value FROM json_each(?3))",
      .items = " AND c.rowid IN (SELECT value FROM json_each(?4))",
  });
  return sql;
}

// A result row with the text of its first hit in `content` (empty for a
// title match).
struct SearchRow {
  SearchHit hit;
  std::optional<std::string> content;
};

StoreResult<SearchRow> search_row(const Row& row) {
  SearchRow out;
  return RowFields(row)
      .text(0, out.hit.thread_id)
      .text(1, out.hit.workspace_id)
      .text(2, out.hit.title)
      .text(3, out.hit.context)
      .integer(4, out.hit.updated_at)
      .optional_text(5, out.hit.run_id)
      .optional_text(6, out.content)
      .result(std::move(out));
}

// The terms of `query`, lower-cased, after its limits are checked.
StoreResult<std::vector<std::string>> query_terms(std::string_view query) {
  if (base::count_scalars(query) > kMaxQueryChars) {
    return std::unexpected(StoreError::message("搜索内容不能超过 160 个字符"));
  }
  std::vector<std::string> terms = search_terms(query);
  if (terms.size() > kMaxTerms) {
    return std::unexpected(StoreError::message("请使用不超过 8 个关键词"));
  }
  for (std::string& term : terms) term = base::to_lower_full(term);
  return terms;
}

ItemPage page_of(std::vector<SearchRow>& rows, const std::vector<std::string>& terms) {
  ItemPage page;
  page.more = rows.size() > kSearchPageSize;
  const std::string_view first_term = terms.empty() ? std::string_view() : terms.front();
  for (SearchRow& row : rows) {
    if (page.items.size() == kSearchPageSize) break;
    row.hit.snippet = snippet(row.content.value_or(std::string()), first_term);
    page.items.push_back(std::move(row.hit));
  }
  return page;
}

std::string json_ids(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// The candidates of every source as JSON arrays, in the order of the indexed
// statement's parameters; nullopt when the terms cannot narrow them.
StoreResult<std::optional<std::array<std::string, 4>>> narrowed(Connection& db,
                                                               const std::vector<std::string>& terms) {
  using added_schema::TextSource;
  std::array<std::string, 4> out;
  constexpr TextSource kSources[] = {TextSource::messages, TextSource::user_items, TextSource::forks,
                                     TextSource::titles};
  for (std::size_t i = 0; i < 4; ++i) {
    auto found = added_schema::candidates(db, kSources[i], terms);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    if (kSources[i] == TextSource::messages) {
      // The messages of active runs are not in the index.
      auto active = db.query_all(
          "SELECT m.rowid FROM runs r JOIN messages m ON m.run_id=r.id "
          "WHERE r.status IN ('queued','running','cancelling')",
          [](const Row& row) { return row.integer(0); });
      if (!active) return std::unexpected(std::move(active.error()));
      (*found)->insert((*found)->end(), active->begin(), active->end());
    }
    out[i] = json_ids(**found);
  }
  return out;
}

}  // namespace

StoreResult<ItemPage> search(Store& store, std::string_view query) {
  auto terms = query_terms(query);
  if (!terms) return std::unexpected(std::move(terms.error()));
  Connection& db = store.connection();
  const std::string terms_json = base::json::to_string(*terms);
  StoreResult<std::vector<SearchRow>> rows = std::vector<SearchRow>{};
  std::optional<std::array<std::string, 4>> candidates;
  if (!terms->empty()) {
    auto found = narrowed(db, *terms);
    if (!found) return std::unexpected(std::move(found.error()));
    candidates = std::move(*found);
  }
  if (candidates) {
    rows = db.query_all(indexed_statement(), search_row, terms_json, 0, (*candidates)[0],
                        (*candidates)[1], (*candidates)[2], (*candidates)[3]);
  } else {
    rows = db.query_all(scan_statement(), search_row, terms_json, terms->empty() ? 1 : 0);
  }
  if (!rows) return std::unexpected(std::move(rows.error()));
  return page_of(*rows, *terms);
}

StoreResult<ItemPage> scan(Store& store, std::string_view query) {
  auto terms = query_terms(query);
  if (!terms) return std::unexpected(std::move(terms.error()));
  auto rows = store.connection().query_all(scan_statement(), search_row,
                                           base::json::to_string(*terms), terms->empty() ? 1 : 0);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return page_of(*rows, *terms);
}

std::string snippet(std::string_view text, std::string_view term) {
  // The match is counted in characters of the lower-cased copy and applied to
  // the text as written.
  const std::string lowered = base::to_lower_full(text);
  std::size_t start = 0;
  if (const auto match = lowered.find(term); match != std::string::npos) {
    const std::size_t before = base::count_scalars(std::string_view(lowered).substr(0, match));
    start = before > kLeadChars ? before - kLeadChars : 0;
  }
  const std::string_view window =
      base::truncate_to_scalars(base::skip_scalars(text, start), kSnippetChars);

  std::string out;
  if (start > 0) out += kEllipsis;
  const auto pieces = base::split_white_space(window);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out += ' ';
    out += pieces[i];
  }
  // Whether the text goes on past the window, without counting all of it.
  if (!base::skip_scalars(text, start + kSnippetChars).empty()) out += kEllipsis;
  return out;
}

}  // namespace kestrova::core::conversation_search
