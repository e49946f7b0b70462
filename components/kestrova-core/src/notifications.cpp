/*
 * Queues desktop notifications, composes their text on demand and records what became of them. A
 * queued row holds just a kind, a run and a source; compose_notification later loads the run and
 * its thread and builds the body, so the text reflects the state at that moment. An empty optional
 * on the way means there is nothing to show, while an error that will not go away marks the row as
 * failed. Text taken from replies, questions and run errors passes through notification_excerpt,
 * which strips Markdown and limits the length. notification_target reuses the composition to find
 * the question that is still open.
 */
#include <kestrova/core/notifications.hpp>

#include <kestrova/base/text.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/questions.hpp>
#include <kestrova/core/records/tool_call.hpp>
#include <kestrova/core/runs.hpp>

#include "question_records.hpp"
#include "row_fields.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstring>
#include <memory>

namespace kestrova::core {
namespace {

// The most grapheme clusters an excerpt keeps.
constexpr int32_t kExcerptClusters = 100;

// ---- Markdown excerpt ----

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
// cmark_node_free releases the whole tree below the node, so holding the document root is enough.
// Nodes and iterators taken from it must not be used after that.
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

// The document of `markdown`, parsed as CommonMark with the table and
// strikethrough extensions; null when the parser cannot be made.
std::unique_ptr<cmark_node, NodeDeleter> parse_markdown(std::string_view markdown) {
  // The extensions have to be registered before cmark_find_syntax_extension can find them.
  // Repeated calls do no harm. An extension that is not found is skipped, and its syntax is then
  // parsed as ordinary text.
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return nullptr;
  for (const char* name : {"table", "strikethrough"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  // The finished tree is owned separately from the parser, so it outlives the parser that is freed
  // on return.
  return std::unique_ptr<cmark_node, NodeDeleter>(cmark_parser_finish(parser.get()));
}

bool is_table(cmark_node* node) {
  // The table node type is assigned at run time when the extension registers, so it cannot be a
  // case label in visible_text; the type's name is compared instead.
  const char* type = cmark_node_get_type_string(node);
  return type != nullptr && std::strcmp(type, "table") == 0;
}

// The visible inline text of the document: code blocks, tables and images
// are skipped whole; every element that ends leaves a space behind, and so
// does every line break outside a skipped element.
std::string visible_text(cmark_node* document) {
  std::string out;
  // Counts how many containers deep the walk is inside a skipped element. For an image whose text
  // holds emphasis it goes 1 on entering the image, 2 on the emphasis, then back to 1 and 0 on the
  // way out. A plain flag would be cleared too early, by the end of the inner element.
  int skip_depth = 0;
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document));
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_DOCUMENT) continue;
    // The types listed here are leaves, for which the iterator sends an enter event but no exit.
    // Each case therefore has to continue: a leaf that reached the counting below would raise
    // skip_depth without ever lowering it.
    switch (type) {
      case CMARK_NODE_CODE_BLOCK:
        // A leaf for the iterator: its content is skipped, its end leaves a space.
        out += ' ';
        continue;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (skip_depth == 0) {
          if (const char* literal = cmark_node_get_literal(node)) out += literal;
        }
        continue;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        if (skip_depth == 0) out += ' ';
        continue;
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_THEMATIC_BREAK:
        continue;
      default:
        break;
    }
    if (event == CMARK_EVENT_ENTER) {
      if (skip_depth > 0) {
        ++skip_depth;
      } else if (type == CMARK_NODE_IMAGE || is_table(node)) {
        skip_depth = 1;
      }
    } else if (event == CMARK_EVENT_EXIT) {
      // Separates neighbouring blocks, so that a heading and the paragraph after it do not run
      // together. Surplus spaces are harmless here because notification_excerpt collapses them.
      out += ' ';
      if (skip_depth > 0) --skip_depth;
    }
  }
  return out;
}

// The first kExcerptClusters grapheme clusters of `text`, with "…" when
// there were more.
std::string cut_to_clusters(const std::string& text) {
  // ICU reports boundaries as UTF-16 offsets. The cut is therefore made in `wide` and converted
  // back; the same offset in the UTF-8 `text` could fall inside a character.
  const icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !clusters) {
    // Without cluster data the cut falls back to whole characters.
    if (base::count_scalars(text) <= static_cast<std::size_t>(kExcerptClusters)) return text;
    return std::string(base::truncate_to_scalars(text, kExcerptClusters)) + "…";
  }
  clusters->setText(wide);
  int32_t cut = 0;
  int32_t count = 0;
  clusters->first();
  for (int32_t boundary = clusters->next(); boundary != icu::BreakIterator::DONE;
       boundary = clusters->next()) {
    // `cut` trails one boundary behind, so when the 101st cluster is seen it holds the end of the
    // 100th. A text of exactly 100 clusters is returned unchanged, and one of 101 becomes its
    // first 100 plus the ellipsis.
    if (++count > kExcerptClusters) {
      std::string kept;
      wide.tempSubString(0, cut).toUTF8String(kept);
      return kept + "…";
    }
    cut = boundary;
  }
  return text;
}

// ---- Composition ----

struct NotificationRow {
  std::string kind;
  std::string run_id;
  std::string source;
  std::int64_t created_at = 0;
};

StoreResult<std::optional<NotificationRow>> notification_row(Connection& db, std::string_view id) {
  return db.query_optional(
      "SELECT kind,run_id,source,created_at FROM desktop_notifications WHERE id=?1",
      [](const Row& row) -> StoreResult<NotificationRow> {
        NotificationRow found;
        return RowFields(row)
            .text(0, found.kind)
            .text(1, found.run_id)
            .text(2, found.source)
            .integer(3, found.created_at)
            .result(std::move(found));
      },
      id);
}

// The open questions of the question call `call_id` of the run, with their
// current states. A missing call, or a result that is not JSON, fails.
StoreResult<std::vector<nlohmann::json>> notification_questions(Connection& db,
                                                                std::string_view run_id,
                                                                std::string_view call_id) {
  auto stored = db.query_row("SELECT result FROM tool_calls WHERE run_id=?1 AND call_id=?2",
                             [](const Row& row) { return row.json_text(0); }, run_id, call_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto result = question_records::stored_json(*stored);
  if (!result) return std::unexpected(std::move(result.error()));
  // The call is assembled from just the parts at hand, so that question_state can treat it as a
  // list of one. call.result must be read after that step, not before, for the questions to carry
  // their current states.
  ToolCall call{std::string(run_id), std::string(call_id), std::string(kAsyncQuestionTool),
                nullptr,             std::move(*result),   nullptr,
                "completed"};
  if (auto states = question_state(db, std::span(&call, 1)); !states) {
    return std::unexpected(std::move(states.error()));
  }
  const nlohmann::json* questions = question_records::questions_list(call.result);
  // A result without a question list counts as having no open questions, so the notification is
  // dropped instead of failing.
  if (questions == nullptr) return std::vector<nlohmann::json>();
  return open_questions(*questions);
}

// The text of the run's reply: its final-answer messages joined by line
// feeds, else its last message without a phase, else (for replies kept in
// `messages`) its assistant message, else empty.
StoreResult<std::string> notification_reply_text(Connection& db, const Run& run) {
  // group_concat over no rows yields NULL, which lets COALESCE move on to the next source. Final
  // answers "A" and "B" give both on separate lines; without any, the last message that has no
  // phase is used. The `messages` table is consulted only when content_schema is 0. The closing ''
  // ensures one non-null row, as query_row and row.text expect.
  return db.query_row(
      "SELECT COALESCE((SELECT group_concat(content,char(10)) FROM (SELECT content FROM "
      "conversation_items WHERE run_id=?1 AND kind='message' AND phase='final_answer' ORDER BY "
      "sequence)),(SELECT content FROM conversation_items WHERE run_id=?1 AND kind='message' AND "
      "phase IS NULL ORDER BY sequence DESC LIMIT 1),CASE WHEN ?2=0 THEN (SELECT content FROM "
      "messages WHERE run_id=?1 AND role='assistant') END,'')",
      [](const Row& row) { return row.text(0); }, run.id, run.content_schema);
}

// The body of a question notification, and its question id; none when no
// question is open any more.
struct QuestionBody {
  std::string body;
  std::optional<std::string> question_id;
};

StoreResult<std::optional<QuestionBody>> question_body(Connection& db, const NotificationRow& row) {
  auto open = notification_questions(db, row.run_id, row.source);
  if (!open) return std::unexpected(std::move(open.error()));
  if (open->empty()) return std::optional<QuestionBody>();
  const nlohmann::json& first = open->front();
  // With three open questions the body reads "有 3 个问题待回答 · " followed by the title of the first
  // one. The id returned is that of the first question too.
  const std::string lead =
      open->size() == 1 ? "需要你回答" : "有 " + std::to_string(open->size()) + " 个问题待回答";
  const std::string question =
      notification_excerpt(question_records::text_member(first, "title").value_or("请查看对话中的问题"));
  return QuestionBody{lead + " · " + question, question_records::text_member(first, "id")};
}

// Only a run that has ended in success, failure or interruption has a body. Other statuses give an
// empty optional, and no notification is composed.
StoreResult<std::optional<std::string>> turn_body(Connection& db, const Run& run) {
  switch (run.status) {
    case RunStatus::succeeded: {
      auto reply = notification_reply_text(db, run);
      if (!reply) return std::unexpected(std::move(reply.error()));
      std::string excerpt = notification_excerpt(*reply);
      // A reply made up solely of code blocks, tables or images has no visible text, so its
      // excerpt is empty and needs this fallback.
      if (excerpt.empty()) excerpt = "本轮回复已完成，点击查看。";
      return "已完成 · " + excerpt;
    }
    case RunStatus::failed:
    case RunStatus::interrupted:
      return "回复未完成 · " + notification_excerpt(run.error.value_or("请打开对话查看详情。"));
    default:
      return std::optional<std::string>();
  }
}

StoreResult<std::optional<DesktopNotification>> compose_row(Connection& db, std::string_view id,
                                                            const NotificationRow& row) {
  using Composed = std::optional<DesktopNotification>;
  auto run = load_run_row(db, row.run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  auto thread = load_thread(db, run->thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  // Archiving the conversation silences its notifications without an error, so the row is not
  // marked as failed.
  if (thread->archived) return Composed();

  DesktopNotification composed{std::string(id), row.kind,     thread->id,    thread->workspace_id,
                               std::nullopt,    thread->title, std::string(), row.created_at};
  // Any kind other than kQuestionNotification is treated as the end of a turn.
  if (row.kind == kQuestionNotification) {
    auto body = question_body(db, row);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) return Composed();
    composed.body = std::move((*body)->body);
    composed.question_id = std::move((*body)->question_id);
  } else {
    auto body = turn_body(db, *run);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) return Composed();
    composed.body = std::move(**body);
  }
  return Composed(std::move(composed));
}

// Whether a composition failure will stay: a run or conversation that cannot
// be loaded, a question call that is missing or does not read.
bool is_lasting(const StoreError& error) {
  // Other errors are taken as passing: compose_notification returns them but leaves the row alone,
  // so a pending one is offered again by pending_ids.
  return error.kind() == StoreError::Kind::Message || error.kind() == StoreError::Kind::Json ||
         error.is_no_rows();
}

}  // namespace

StoreResult<void> queue_desktop_notification(Connection& connection, std::string_view kind,
                                             std::string_view run_id, std::string_view source) {
  // The id is new on each call, so OR IGNORE can drop a repeat only through a uniqueness rule on
  // the other columns. A dropped row still counts as success. The delivery state is left to the
  // column's default.
  auto inserted = connection.execute(
      "INSERT OR IGNORE INTO desktop_notifications(id,kind,run_id,source,created_at) "
      "VALUES(?1,?2,?3,?4,?5)",
      new_id(), kind, run_id, source, base::now_ms());
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// "# Hi" followed by a paragraph "Some **bold** text" comes out as "Hi Some bold text". White
// space is collapsed before the cut, so runs of spaces do not use up the cluster limit. If no
// document can be made, the raw Markdown goes through the same steps.
std::string notification_excerpt(std::string_view markdown) {
  const auto document = parse_markdown(markdown);
  const std::string text = document ? visible_text(document.get()) : std::string(markdown);
  std::string joined;
  for (const std::string_view piece : base::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return cut_to_clusters(joined);
}

StoreResult<NotificationTarget> notification_target(Store& store, std::string_view id) {
  Connection& db = store.connection();
  // The inner joins give no row when the notification, its run or its thread is missing; all three
  // cases end in the same message below.
  auto conversation = db.query_optional(
      "SELECT t.id,t.workspace_id,t.archived FROM desktop_notifications n JOIN runs r ON "
      "r.id=n.run_id JOIN threads t ON t.id=r.thread_id WHERE n.id=?1",
      [](const Row& row) -> StoreResult<std::pair<NotificationTarget, bool>> {
        NotificationTarget target;
        auto archived = row.flag(2);
        if (!archived) return std::unexpected(std::move(archived.error()));
        auto read =
            RowFields(row).text(0, target.thread_id).text(1, target.workspace_id).result(0);
        if (!read) return std::unexpected(std::move(read.error()));
        return std::pair{std::move(target), *archived};
      },
      id);
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  if (!*conversation) {
    return std::unexpected(StoreError::message("此通知对应的对话已不存在或不属于当前账号。"));
  }
  auto [target, archived] = std::move(**conversation);
  if (archived) return std::unexpected(StoreError::message("此对话已归档，请从归档记录查看。"));
  // The question id comes from composing afresh, so it is set only while a question is still open.
  // An empty composition is no error here: the target then leads to the conversation alone.
  auto composed = notifications::compose_notification(store, id);
  if (!composed) return std::unexpected(std::move(composed.error()));
  if (*composed) target.question_id = (*composed)->question_id;
  return target;
}

namespace notifications {

// Questions come before every other kind, older ones first within each group. The id settles equal
// timestamps, which keeps the order stable between calls.
StoreResult<std::vector<std::string>> pending_ids(Store& store) {
  return store.connection().query_all(
      "SELECT id FROM desktop_notifications WHERE delivery='pending' "
      "ORDER BY CASE kind WHEN 'question' THEN 0 ELSE 1 END,created_at,id",
      [](const Row& row) { return row.text(0); });
}

StoreResult<std::optional<DesktopNotification>> compose_notification(Store& store,
                                                                     std::string_view id) {
  Connection& db = store.connection();
  auto row = notification_row(db, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<DesktopNotification>();
  auto composed = compose_row(db, id, **row);
  // Rows with another delivery state, such as suppressed or expired, keep it. The composition
  // error is still returned after marking, unless the marking itself fails, in which case that
  // error is returned instead.
  if (!composed && is_lasting(composed.error())) {
    // Marked once, so that the notification task stops asking for it.
    auto marked = db.execute(
        "UPDATE desktop_notifications SET delivery='failed',error=?2 WHERE id=?1 AND "
        "delivery IN ('pending','submitted')",
        id, composed.error().display());
    if (!marked) return std::unexpected(std::move(marked.error()));
  }
  return composed;
}

StoreResult<void> set_delivery(Store& store, std::string_view id, std::string_view delivery,
                               const std::optional<std::string>& error) {
  // 'pending' is not accepted, so a notification cannot be put back in the queue through this
  // function.
  if (delivery != "failed" && delivery != "expired" && delivery != "submitted" &&
      delivery != "suppressed") {
    return std::unexpected(StoreError::message("通知投递状态无效"));
  }
  // A null error keeps the text already stored. An unknown id changes no row and still succeeds.
  auto updated = store.connection().execute(
      "UPDATE desktop_notifications SET delivery=?2,error=COALESCE(?3,error) WHERE id=?1", id,
      delivery, error);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

}  // namespace notifications
}  // namespace kestrova::core
