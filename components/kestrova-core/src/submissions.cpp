/*
 * Turns a composer request into a run exactly once per client request id, and lets an id be
 * abandoned before that. accept_submission first settles what the id already stands for, then
 * checks the request and does the writing inside one savepoint. The submissions table ties the id
 * to its run and keeps the request as JSON, so that a repeat can be told from a different request
 * under the same id. abandon_submission leaves a mark that accept_submission looks for first.
 */
#include <kestrova/core/submissions.hpp>

#include <kestrova/core/catalog.hpp>
#include <kestrova/core/followup_inputs.hpp>
#include <kestrova/core/drafts.hpp>
#include <kestrova/core/followups.hpp>
#include <kestrova/core/goals.hpp>
#include <kestrova/core/input_attachments.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/source_reads.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/topics.hpp>

#include <kestrova/base/text.hpp>

#include <algorithm>

namespace kestrova::core {

namespace {

StoreResult<void> check_request(Connection& db, const ComposerRequest& request) {
  // A request goes either to an existing thread, and then may not name a draft, or to a new one,
  // and then its draft key is checked.
  if (request.thread_id) {
    if (request.draft_id) return std::unexpected(StoreError::message(kThreadWithDraftIdMessage));
  } else if (auto draft = check_draft_key(db, draft_key_of(request)); !draft) {
    return draft;
  }
  const std::string_view prompt = request.prompt;
  // With attachments the prompt may be empty, so only its length and NUL characters are checked.
  // Without them it has to pass the full text check.
  if (request.attachments.empty()) {
    if (auto valid = validate_text(prompt, base::text_limits::kPrompt); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  } else if (base::count_scalars(prompt) > base::text_limits::kPrompt || base::contains_nul(prompt)) {
    return std::unexpected(StoreError::message(kSubmissionTextMessage));
  }
  return {};
}

StoreResult<std::string> submission_thread(Connection& db, const ComposerRequest& request) {
  if (!request.thread_id) {
    auto created = create_thread(db, request.workspace_id);
    if (!created) return created;
    // The topic is applied only to a thread made here. For an existing thread the topic in the
    // request is not used.
    if (request.topic_id) {
      if (auto moved = set_threads_topic(db, {*created}, request.topic_id); !moved) {
        return std::unexpected(std::move(moved.error()));
      }
    }
    return created;
  }
  auto thread = load_thread(db, *request.thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  // The thread keeps its own workspace, so a request that names another one is refused, not moved.
  if (thread->workspace_id != request.workspace_id) {
    return std::unexpected(StoreError::message(kThreadOtherWorkspaceMessage));
  }
  return std::move(thread->id);
}

// Links each attachment to the run and takes it out of its draft. A failure midway leaves earlier
// rows written, which is why accept_submission runs this in a savepoint.
StoreResult<void> move_attachments(Store& store, const ComposerRequest& request, std::string_view run_id) {
  Connection& db = store.connection();
  if (request.attachments.size() > kMaxDraftAttachments) {
    return std::unexpected(StoreError::message(kTooManyInputsMessage));
  }
  std::vector<std::string> retried;
  // Attachments of the retried run lost their draft key when that run took them, so the comparison
  // with this draft's key below cannot vouch for them. Their ids are collected to let them
  // through.
  if (request.retry_of) {
    auto earlier = run_attachments(store, *request.retry_of);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    for (DraftAttachment& a : *earlier) retried.push_back(std::move(a.id));
  }
  const std::string draft_key = draft_key_of(request);
  std::uint64_t total = 0;
  for (std::size_t position = 0; position < request.attachments.size(); ++position) {
    const std::string& id = request.attachments[position];
    auto key = db.query_row("SELECT draft_key FROM draft_attachments WHERE id=?1",
                            [](const Row& row) { return row.text(0); }, id);
    if (!key) return std::unexpected(std::move(key.error()));
    const bool from_retry = std::ranges::find(retried, id) != retried.end();
    if (!from_retry && *key != draft_key) {
      return std::unexpected(StoreError::message(kAttachmentNotSentHereMessage));
    }
    // The total counts the content read here, so the limit applies to the stored bytes and not to
    // a size named by the request.
    auto content = verify_draft_attachment(store, id);
    if (!content) return std::unexpected(std::move(content.error()));
    if (!from_retry) {
      if (auto usable = check_source_reference(db, id); !usable) return usable;
    }
    total += content->size();
    // A total of exactly kMaxDraftBytes still passes.
    if (total > kMaxDraftBytes) return std::unexpected(StoreError::message(kInputsTooLargeMessage));
    // The position starts at 0 and keeps the order of the request.
    if (auto linked = db.execute("INSERT INTO run_attachments VALUES(?1,?2,?3)", run_id, id, position); !linked) {
      return std::unexpected(std::move(linked.error()));
    }
    if (auto taken = db.execute("UPDATE draft_attachments SET draft_key='' WHERE id=?1", id); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
  }
  return {};
}

}  // namespace

// submission_by_request reads this text back and compares it with the incoming request. Each field
// that takes part in that comparison must survive the round trip, or an honest repeat is refused
// as a reused id.
std::string serialize_submission(const ComposerRequest& request) {
  std::string text;
  base::json::write(text, request);
  return text;
}

StoreResult<CreatedRun> accept_submission(Store& store, const ComposerRequest& request,
                                          const ModelProfile& profile) {
  Connection& db = store.connection();
  const std::string& id = request.client_request_id;
  if (auto valid = validate_text(id, base::text_limits::kRequestId); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto abandoned = db.query_row("SELECT EXISTS(SELECT 1 FROM abandoned_submissions WHERE request_id=?1)",
                                [](const Row& row) { return row.flag(0); }, id);
  if (!abandoned) return std::unexpected(std::move(abandoned.error()));
  if (*abandoned) return std::unexpected(StoreError::message(kRequestAbandonedMessage));
  // This comes before check_request because a repeat has to find its run even though the first
  // acceptance changed the draft: its attachments have left it by then. The repeat gets the same
  // run with created set to false.
  auto earlier = submission_by_request(db, request);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (*earlier) return CreatedRun{.run = std::move(**earlier), .created = false};
  auto followup = load_followup(db, id);
  if (!followup) return std::unexpected(std::move(followup.error()));
  // Followups are looked up by the same ids, so an id already used for one cannot start a run as
  // well.
  if (*followup) return std::unexpected(StoreError::message(kRequestIsFollowupMessage));
  if (auto checked = check_request(db, request); !checked) return std::unexpected(std::move(checked.error()));
  // One savepoint spans the thread, the run, the attachments and the submission row, so they
  // belong together if a later step fails.
  return in_savepoint(db, "accept_submission", [&] { return create_submission(store, request, profile); });
}

// Expects the checks of accept_submission to be done. The run comes before the attachments, goal
// and source reads because they all need its id.
StoreResult<CreatedRun> create_submission(Store& store, const ComposerRequest& request,
                                          const ModelProfile& profile) {
  Connection& db = store.connection();
  auto thread_id = submission_thread(db, request);
  if (!thread_id) return std::unexpected(std::move(thread_id.error()));

  std::string prompt = request.prompt;
  // A goal needs a real prompt even when there are attachments, which check_request does not
  // demand. The text that the check hands back is the one stored.
  if (request.goal) {
    auto valid = validate_text(request.prompt, base::text_limits::kPrompt);
    if (!valid) return std::unexpected(std::move(valid.error()));
    prompt = std::string(*valid);
  } else if (base::is_blank(prompt)) {
    // Only the run gets this text. The submission row below keeps the blank prompt as sent, so a
    // repeat still compares equal.
    prompt = std::string(kEmptyPromptRunText);
  }
  auto created = create_run(db,
                            NewRun{.thread_id = *thread_id,
                                   .client_request_id = request.client_request_id,
                                   .prompt = std::move(prompt),
                                   .retry_of = request.retry_of},
                            profile);
  if (!created) return created;
  const std::string& run_id = created->run.id;

  if (auto moved = move_attachments(store, request, run_id); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  if (request.goal) {
    if (auto goal = goals::create_goal(db, request.client_request_id, run_id); !goal) {
      return std::unexpected(std::move(goal.error()));
    }
  }
  if (request.retry_of) {
    if (auto reads = copy_source_reads(store, *request.retry_of, run_id); !reads) {
      return std::unexpected(std::move(reads.error()));
    }
  }
  // The columns are filled by position: request id, payload, run id.
  if (auto stored = db.execute("INSERT INTO submissions VALUES(?1,?2,?3)", request.client_request_id,
                               serialize_submission(request), run_id);
      !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return created;
}

// There are three outcomes: an empty optional for an id not yet accepted, the run for an equal
// request, and an error when the id was accepted with other contents.
StoreResult<std::optional<Run>> submission_by_request(Connection& connection, const ComposerRequest& request) {
  struct Stored {
    std::string payload, run_id;
  };
  auto stored = connection.query_optional(
      "SELECT payload,run_id FROM submissions WHERE request_id=?1",
      [](const Row& row) -> StoreResult<Stored> {
        auto payload = row.json_text(0);
        if (!payload) return std::unexpected(std::move(payload.error()));
        auto run_id = row.text(1);
        if (!run_id) return std::unexpected(std::move(run_id.error()));
        return Stored{std::move(*payload), std::move(*run_id)};
      },
      request.client_request_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<Run>();
  auto accepted = base::json::read<ComposerRequest>((*stored)->payload);
  if (!accepted) return std::unexpected(StoreError::json(accepted.error().text()));
  if (*accepted != request) return std::unexpected(StoreError::message(kSubmissionReusedMessage));
  auto run = load_run_row(connection, (*stored)->run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::optional<Run>(std::move(*run));
}

// Looks up by id alone, without comparing contents, since abandon_submission has no request to
// compare.
StoreResult<std::optional<Run>> run_for_request(Connection& connection, std::string_view request_id) {
  auto run_id = connection.query_optional("SELECT run_id FROM submissions WHERE request_id=?1",
                                          [](const Row& row) { return row.text(0); }, request_id);
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  if (!*run_id) return std::optional<Run>();
  auto run = load_run_row(connection, **run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::optional<Run>(std::move(*run));
}

StoreResult<std::optional<Run>> abandon_submission(Store& store, std::string_view request_id) {
  Connection& db = store.connection();
  if (auto valid = validate_text(request_id, base::text_limits::kRequestId); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto run = run_for_request(db, request_id);
  // Returns both a failure and a run that was already accepted: an accepted submission is not
  // abandoned, and the caller gets its run. Only an id without a run goes on to be marked.
  if (!run || *run) return run;
  // Abandoning the same id again changes nothing and succeeds. From now on accept_submission
  // refuses this id, even if the request arrives late.
  if (auto marked = db.execute("INSERT OR IGNORE INTO abandoned_submissions VALUES(?1)", request_id); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return std::optional<Run>();
}

}  // namespace kestrova::core
