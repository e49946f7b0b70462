/*
 * Registers the front-end commands that stage, list, remove, open, save, preview and read the
 * inputs of a message. Each handler first reads its arguments, and a bad one ends the call before
 * any work starts. The async commands then pack their work into a closure that staged_blocking
 * runs on a worker thread, while the sync ones make their store call in place. Inputs pass through
 * with_store to the core functions and come back as JSON, and failures are turned into command
 * errors from their text.
 */
#include "input/staged_inputs.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "input/input_actions.hpp"
#include "input/launcher.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/conversation_items.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/core/sources.hpp"
#include "kestrova/runtime/conversation/attachments.hpp"
#include "shell/desktop_runtime.hpp"

namespace kestrova::desktop::input {

namespace {

namespace attachments = runtime::attachments;

using StagedWork = std::function<std::expected<nlohmann::json, std::string>()>;

// Gives a plain text the error form that commands answer with; argument errors already have that
// form and are passed on without it.
shell::CommandAnswer staged_error(std::string text) {
  return std::unexpected(shell::command_error_from_string(std::move(text)));
}

// The body on a blocking worker; a body that does not complete answers
// `interrupted`. The lease stays with the call until the work has ended.
base::Awaitable<shell::CommandAnswer> staged_blocking(shell::CommandCall& call, StagedWork work,
                                                      std::string_view interrupted) {
  // The work closures capture the handler's locals and the call by reference. That holds because
  // the handler awaits this coroutine, so its frame stays alive until the worker is done.
  auto desktop = call.app().state<shell::DesktopRuntime>();
  // Empty means that the work never delivered an answer, for instance because it threw. This keeps
  // an interruption apart from an error that the work itself returned.
  std::optional<std::expected<nlohmann::json, std::string>> outcome;
  try {
    outcome = co_await desktop->workers().run_blocking([&] { return work(); });
  } catch (const std::exception&) {
  }
  if (!outcome) co_return staged_error(std::string(interrupted));
  if (!*outcome) co_return staged_error(std::move(outcome->error()));
  co_return std::move(**outcome);
}

// Keeps the order of the inputs; no inputs give an empty array, not null.
nlohmann::json staged_list(const std::vector<attachments::Attachment>& inputs) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& input : inputs) list.push_back(base::json::to_written_value(input));
  return list;
}

// The inputs with their references and selections filled in.
std::expected<nlohmann::json, std::string> staged_resolved(core::Store& store,
                                                           core::StoreResult<std::vector<core::DraftAttachment>> listed) {
  // Takes the query's result unopened, so that input_run_list can pass in either of its two
  // queries and have a store error handled in one place.
  if (!listed) return std::unexpected(listed.error().display());
  auto resolved = core::resolve_attachment_sources(store, std::move(*listed));
  if (!resolved) return std::unexpected(resolved.error().display());
  return staged_list(*resolved);
}

// A draft's inputs; a copy that fails its check, or a source that cannot be
// used, is listed with the reason in `unavailable`.
std::expected<nlohmann::json, std::string> staged_draft_list(core::Store& store, const std::string& draft) {
  auto listed = core::draft_attachments(store, draft);
  if (!listed) return std::unexpected(listed.error().display());
  auto resolved = core::resolve_attachment_sources(store, std::move(*listed));
  if (!resolved) return std::unexpected(resolved.error().display());
  for (auto& input : *resolved) {
    // Each input is checked by itself, and a failure marks only that input while the list still
    // succeeds. The local copy is checked first, so its reason is the one shown when the source is
    // unusable too.
    if (!core::verify_draft_attachment(store, input.id)) {
      input.unavailable = std::string(kInputUnavailable);
    } else if (auto checked = core::check_source_reference(store.connection(), input.id); !checked) {
      input.unavailable = "资料不可用：" + checked.error().display() + "。";
    }
  }
  return staged_list(*resolved);
}

// The answer is a pair told apart by position: the orphaned new-draft keys first, the discarded
// draft ids second. Swapping them would still be valid JSON.
std::expected<nlohmann::json, std::string> staged_drafts(core::Store& store) {
  auto fresh = core::orphan_new_draft_keys(store);
  if (!fresh) return std::unexpected(fresh.error().display());
  auto discarded = core::discarded_draft_ids(store);
  if (!discarded) return std::unexpected(discarded.error().display());
  return nlohmann::json::array({nlohmann::json(*fresh), nlohmann::json(*discarded)});
}

}  // namespace

// The command names and argument keys are what the front end sends, so renaming one here breaks
// its caller. A handler that touches files, images or programs belongs with the async ones, off
// the calling thread.
void register_staged_input_commands(shell::CommandRegistry& registry) {
  registry.add_async("input_stage", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto draft = call.text("draft");
    if (!draft) co_return std::unexpected(std::move(draft.error()));
    auto name = call.text("name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto kind = call.text("kind");
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    auto encoded = call.text("encoded");
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    // Refused on its length, before anything is decoded.
    if (encoded->size() > kMaxEncodedLength) co_return staged_error(std::string(kEncodedTooLong));
    StagedWork work = [&]() -> std::expected<nlohmann::json, std::string> {
      // Decoding happens on the worker, since the text can be close to 28 million characters long.
      auto bytes = base::base64_decode(*encoded);
      if (!bytes) return std::unexpected(std::string(kEncodedInvalid));
      auto staged = attachments::add_content(call.runtime(), *draft, *name, *kind, *bytes);
      if (!staged) return std::unexpected(std::move(staged.error()));
      return base::json::to_written_value(*staged);
    };
    co_return co_await staged_blocking(call, std::move(work), "附件处理被中断");
  });
  registry.add_async("input_list", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto draft = call.text("draft");
    if (!draft) co_return std::unexpected(std::move(draft.error()));
    // The whole listing, checks included, runs inside one with_store call, so every entry is
    // judged against the same store access.
    StagedWork work = [&] { return call.runtime().with_store([&](core::Store& store) { return staged_draft_list(store, *draft); }); };
    co_return co_await staged_blocking(call, std::move(work), "附件恢复被中断");
  });
  registry.add_async("input_drafts", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    StagedWork work = [&] { return call.runtime().with_store([](core::Store& store) { return staged_drafts(store); }); };
    co_return co_await staged_blocking(call, std::move(work), shell::kInterrupted);
  });
  registry.add_sync("input_remove", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto draft = call.text("draft");
    if (!draft) return std::unexpected(std::move(draft.error()));
    auto id = call.text("id");
    if (!id) return std::unexpected(std::move(id.error()));
    // The draft goes along with the input's id, so the store is told which draft the input is to
    // be removed from.
    auto removed = call.runtime().with_store([&](core::Store& store) { return core::discard_draft_attachment(store, *draft, *id); });
    if (!removed) return staged_error(removed.error().display());
    return nlohmann::json(nullptr);
  });
  registry.add_sync("input_discard_drafts", [](shell::CommandCall& call) -> shell::CommandAnswer {
    // Takes a list of drafts and hands it to the store in one call rather than one call per draft.
    auto drafts = call.texts("drafts");
    if (!drafts) return std::unexpected(std::move(drafts.error()));
    auto discarded = call.runtime().with_store([&](core::Store& store) { return core::discard_draft(store, *drafts); });
    if (!discarded) return staged_error(discarded.error().display());
    return nlohmann::json(nullptr);
  });
  registry.add_sync("input_run_list", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto run = call.text("runId");
    if (!run) return std::unexpected(std::move(run.error()));
    // Two layers again: the outer one fails on a bad argument, the inner one is empty when no item
    // was named. With an itemId the inputs of that user item are listed, without one those of the
    // whole run.
    auto item = call.optional_text("itemId");
    if (!item) return std::unexpected(std::move(item.error()));
    auto listed = call.runtime().with_store([&](core::Store& store) {
      return staged_resolved(store, *item ? core::user_item_source(store, *run, **item) : core::run_attachments(store, *run));
    });
    if (!listed) return staged_error(std::move(listed.error()));
    return std::move(*listed);
  });

  // Opening, saving, previewing and reading one input.
  registry.add_async("input_open", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto id = call.text("id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    StagedWork work = [&]() -> std::expected<nlohmann::json, std::string> {
      // The record of opened copies is application state that may not be registered yet; the user
      // is then asked to try again, before any copy is made.
      auto opened = call.app().state<input_actions::OpenedInputs>();
      if (!opened) return std::unexpected(std::string(kOpenedInputsMissing));
      // Only the copying happens inside with_store; the path it returns is used after the store is
      // released.
      auto copy = call.runtime().with_store([&](core::Store& store) { return input_actions::open_copy(store, *id, *opened); });
      if (!copy) return std::unexpected(std::move(copy.error()));
      // The store is free again while the program starts.
      auto launched = launcher::launch(call.app(), *copy, "default");
      if (!launched) return std::unexpected(std::move(launched.error()));
      return nlohmann::json(nullptr);
    };
    co_return co_await staged_blocking(call, std::move(work), input_actions::kOpenInterrupted);
  });
  registry.add_async("input_save_file", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto id = call.text("id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    StagedWork work = [&]() -> std::expected<nlohmann::json, std::string> {
      // The dialogs are passed in, so the whole save is one worker task and an interruption at any
      // point of it gives the same answer.
      auto saved = input_actions::save_file(call.runtime(), *id, call.app().dialogs());
      if (!saved) return std::unexpected(std::move(saved.error()));
      return nlohmann::json(*saved);
    };
    co_return co_await staged_blocking(call, std::move(work), input_actions::kSaveInterrupted);
  });
  registry.add_async("input_preview", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto id = call.text("id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    bool full_size = false;
    // A missing or null fullSize means the small preview. Other values go through call.flag, so
    // its error is still reported. The contains test must come before the lookup by key, because
    // looking up a missing key would insert a null or, on a const object, be undefined.
    if (call.payload().json.is_object() && call.payload().json.contains("fullSize") &&
        !call.payload().json["fullSize"].is_null()) {
      auto flag = call.flag("fullSize");
      if (!flag) co_return std::unexpected(std::move(flag.error()));
      full_size = *flag;
    }
    StagedWork work = [&]() -> std::expected<nlohmann::json, std::string> {
      // The full image keeps its own MIME type, while the preview is labelled image/png whatever
      // the input was.
      if (full_size) {
        auto image = attachments::read_image(call.runtime(), *id);
        if (!image) return std::unexpected(std::move(image.error()));
        return attachments::data_url(image->mime, image->content);
      }
      auto preview = attachments::preview_image(call.runtime(), *id);
      if (!preview) return std::unexpected(std::move(preview.error()));
      return attachments::data_url("image/png", *preview);
    };
    co_return co_await staged_blocking(call, std::move(work), "图片预览被中断");
  });
  registry.add_async("input_text", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto id = call.text("id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    StagedWork work = [&]() -> std::expected<nlohmann::json, std::string> {
      // The check also yields the bytes, so the text answered is exactly the content that was
      // verified, with no second read in between.
      auto bytes = call.runtime().with_store([&](core::Store& store) { return core::verify_draft_attachment(store, *id); });
      if (!bytes) return std::unexpected(bytes.error().display());
      // Needed before the bytes become a JSON string: the JSON library throws on invalid UTF-8
      // when such a string is written out, which would be far from this command.
      if (!base::is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8Text));
      return nlohmann::json(std::move(*bytes));
    };
    co_return co_await staged_blocking(call, std::move(work), "附件读取被中断");
  });
}

}  // namespace kestrova::desktop::input
