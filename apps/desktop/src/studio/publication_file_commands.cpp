/*
 * Answers the reading pane's requests about one publication file. resolve_file asks the research
 * service for a local path and checks it; information, preview and content copy use that path when
 * there is one and otherwise read chunks from the service, while the path and open actions need
 * it. read_whole is the chunk loop shared by the text read and the export, which differ in what
 * they do with each chunk. The command handlers at the end copy the arguments out of the call and
 * run these functions inside a worker job.
 */
#include "studio/publication_file_commands.hpp"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/frame_answers.hpp"
#include "files/file_formats.hpp"
#include "files/table_preview.hpp"
#include "input/file_save.hpp"
#include "input/launcher.hpp"
#include "kestrova/base/json_object.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "kestrova/runtime/research/research_file_read.hpp"
#include "window/dialogs.hpp"

namespace kestrova::desktop::publication_file_commands {

namespace fs = std::filesystem;
namespace file_read = runtime::research_file_read;
using nlohmann::json;

namespace {

// Whether `path` is `root` or lies below it (both canonical).
bool lies_in(const fs::path& path, const fs::path& root) {
  // Compares whole path components rather than characters, so /p/research2/a.csv does not count as
  // lying in /p/research even though the text starts the same.
  auto at = path.begin();
  for (const auto& part : root) {
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  // Something must be left after the root's components: /p/research/a.csv gives true, while
  // /p/research against itself gives false.
  return at != path.end();
}

// The answered path in its canonical form, when it names a regular file
// (the path itself no link) inside the profile's research or library folder.
std::optional<fs::path> checked_path(const runtime::ProfileRuntime& runtime, const std::string& text) {
  const fs::path given(text);
  // The link test has to come before canonical(), which resolves links and would hide that the
  // given path was one. It looks at the last component only; links among the parent folders are
  // resolved and then judged by the folder test below.
  if (text.empty() || !given.is_absolute() || link_commands::is_link(given)) return std::nullopt;
  std::error_code error;
  const fs::path canonical = fs::canonical(given, error);
  if (error || !fs::is_regular_file(fs::symlink_status(canonical, error)) || error) return std::nullopt;
  const auto& config = runtime.config();
  const auto paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  // The folders are made canonical too, or a profile reached through a link would never match the
  // resolved file path. A folder that cannot be resolved, such as a library not created yet, is
  // skipped and the other one still counts.
  for (const fs::path& folder : {paths.research, paths.library}) {
    const fs::path root = fs::canonical(folder, error);
    if (!error && lies_in(canonical, root)) return canonical;
  }
  return std::nullopt;
}

// Reads the whole file from offset 0 in chunks, each later request with the
// revision of the reply before, handing every reply to `take` (which may end
// the read with a text) before its bytes count.
template <class Take>
std::expected<void, std::string> read_whole(const ChunkRead& read, Take take) {
  // With a file of 2500000 bytes and full chunks of 1048576, the requests start at 0, 1048576 and
  // 2097152, and the last brings 402848 bytes. The first request carries no revision; the later
  // ones do, so that the chunks joined together belong to one version.
  std::uint64_t offset = 0;
  std::optional<std::string> revision;
  while (true) {
    auto chunk = read(offset, kChunkBytes, revision);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    // `take` sees the chunk's declared size before anything more is requested, so it can stop an
    // oversized file at the first reply.
    if (auto taken = take(*chunk); !taken) return taken;
    // A reply without bytes before the end would leave the offset where it is and repeat the same
    // request forever. An empty file is not caught by this: its size is 0, so the loop ends
    // normally after one call of `take`.
    if (chunk->bytes.empty() && offset < chunk->size) return std::unexpected(std::string(kReadIncomplete));
    offset += chunk->bytes.size();
    if (offset >= chunk->size) return {};
    revision = std::move(chunk->revision);
  }
}

// The returned function keeps references to the runtime and the publication reference and a view
// of the path. It must be used while the caller's arguments are alive, which holds here because
// read_text and export_file finish with it before they return.
ChunkRead service_read(runtime::ProfileRuntime& runtime, const core::PublicationRef& reference, std::string_view path) {
  return [&runtime, &reference, path](std::uint64_t offset, std::uint64_t length, const std::optional<std::string>& revision) {
    return file_read::read_chunk(runtime, reference, path, offset, length, revision);
  };
}

// The name the save dialog proposes: after the last "/".
std::string proposed_name(std::string_view path) {
  // "charts/a.png" proposes "a.png", a path without a slash is proposed whole, and one ending in a
  // slash gives an empty name.
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Location resolve_file(runtime::ProfileRuntime& runtime, const core::PublicationRef& reference, std::string_view path) {
  const json args =
      base::json::written_object({{"reference", base::json::to_written_value(reference)}, {"path", std::string(path)}});
  auto reply = runtime::research_execution::execute(runtime, "file_path", args);
  if (!reply) {
    // The error text is compared with kUnsupported exactly. Only that text becomes an empty
    // location and sends callers to chunk reading; if the service's wording and this constant
    // drift apart, such projects get an error instead of the fallback. Other errors are passed on,
    // so a real failure is not mistaken for a missing feature.
    if (reply.error() == kUnsupported) return std::optional<fs::path>();
    return std::unexpected(std::move(reply.error()));
  }
  // A reply of the wrong kind and a path that checked_path refuses end in the same message.
  if (!reply->is_string()) return std::unexpected(std::string(kInvalidPath));
  auto local = checked_path(runtime, reply->get<std::string>());
  if (!local) return std::unexpected(std::string(kInvalidPath));
  return std::optional<fs::path>(std::move(*local));
}

std::expected<fs::path, std::string> require_file(runtime::ProfileRuntime& runtime,
                                                  const core::PublicationRef& reference, std::string_view path) {
  // Keeps a failed lookup apart from a service without path support, since only the second is
  // answered with kNoPathSupport.
  auto located = resolve_file(runtime, reference, path);
  if (!located) return std::unexpected(std::move(located.error()));
  if (!*located) return std::unexpected(std::string(kNoPathSupport));
  return std::move(**located);
}

std::expected<std::string, std::string> read_text(runtime::ProfileRuntime& runtime,
                                                  const core::PublicationRef& reference, std::string_view path) {
  // The format is judged by the file name alone, so an unsuitable file is refused before the
  // service is asked for any bytes.
  if (!file_formats::is_text(fs::path(std::string(path)))) {
    return std::unexpected(std::string(link_commands::kNotCopyableFormat));
  }
  std::string bytes;
  auto read = read_whole(service_read(runtime, reference, path),
                         [&](const file_read::ResearchFileChunk& chunk) -> std::expected<void, std::string> {
                           // Tested against the size the service declares, before the bytes are
                           // appended, so memory is not filled with a file that will be refused. A
                           // size equal to the limit still passes.
                           if (chunk.size > link_commands::kCopyLimit) {
                             return std::unexpected(std::string(link_commands::kTooLargeReason));
                           }
                           bytes += chunk.bytes;
                           return {};
                         });
  if (!read) return std::unexpected(std::move(read.error()));
  // Decoding waits until all chunks are joined, because a multi-byte character may be split across
  // a chunk boundary and would look broken in either half.
  auto text = link_commands::decode_prefix(bytes, false);
  if (!text) return std::unexpected(std::string(link_commands::kPrefixUndecodable));
  return std::move(*text);
}

std::expected<link_commands::FileCopyResult, std::string> file_info(runtime::ProfileRuntime& runtime,
                                                                   const core::PublicationRef& reference,
                                                                   std::string_view path, bool check_text) {
  auto located = resolve_file(runtime, reference, path);
  if (!located) return std::unexpected(std::move(located.error()));
  if (*located) return link_commands::link_info(**located, check_text);
  // Only the first kCopyCheckBytes are fetched. `size` in the reply is that of the whole file, so
  // the size can be reported without reading the rest.
  auto chunk = file_read::read_chunk(runtime, reference, path, 0, link_commands::kCopyCheckBytes);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  return link_commands::content_info(path, chunk->bytes, chunk->size, check_text, std::string(kNoPathSupport));
}

std::expected<std::string, std::string> file_action(runtime::ProfileRuntime& runtime,
                                                    const core::PublicationRef& reference, std::string_view path,
                                                    std::string_view action, const Opener& open) {
  // "content" is the one action that can do without a local path: when the service cannot locate
  // files, the text is read in chunks. The other actions go on to require_file and fail there with
  // kNoPathSupport.
  if (action == "content") {
    auto located = resolve_file(runtime, reference, path);
    if (!located) return std::unexpected(std::move(located.error()));
    if (!*located) return read_text(runtime, reference, path);
  }
  // Asked again, also after "content" found a local path.
  auto local = require_file(runtime, reference, path);
  // The file is located before the action's name is checked, so an unknown action on a file that
  // cannot be located reports the location error and not kUnsupportedAction.
  if (!local) return std::unexpected(std::move(local.error()));
  if (action == "content") return link_commands::copy_content(*local);
  if (action == "path") return link_commands::path_text(*local);
  if (action == "explorer" || action == "default") {
    // Opening goes through the function passed in, so this code needs no application handle of its
    // own.
    auto opened = open(*local, action);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Opening has no text to give back, so success is an empty string; the copy actions return the
    // text to copy.
    return std::string();
  }
  return std::unexpected(std::string(kUnsupportedAction));
}

std::expected<link_commands::TextPreview, std::string> preview_file(runtime::ProfileRuntime& runtime,
                                                                   const core::PublicationRef& reference,
                                                                   std::string_view path) {
  auto located = resolve_file(runtime, reference, path);
  if (!located) return std::unexpected(std::move(located.error()));
  if (*located) return link_commands::preview(**located);
  // Reads just the start of the file for the preview; the full size passed along with it tells
  // whether more follows.
  auto chunk = file_read::read_chunk(runtime, reference, path, 0, link_commands::kPreviewBytes);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  return link_commands::content_preview(path, chunk->bytes, chunk->size);
}

std::expected<bool, std::string> export_file(runtime::ProfileRuntime& runtime, window::Dialogs& dialogs,
                                             const core::PublicationRef& reference, std::string_view path) {
  // The dialog comes first, so nothing is read from the service until a place is chosen.
  auto chosen = dialogs.save_file(std::string(kSaveTitle), proposed_name(path));
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Cancelling is an ordinary answer of false, not an error, so the front end need not show a
  // message.
  if (!*chosen) return false;
  if (!(*chosen)->is_absolute()) return std::unexpected(std::string(kNotLocal));
  return save_chunks(service_read(runtime, reference, path), **chosen);
}

// Takes its source as a function, so the write, clean-up and commit steps do not depend on where
// the chunks come from.
std::expected<bool, std::string> save_chunks(const ChunkRead& read, const fs::path& target) {
  const fs::path folder = target.parent_path();
  // A bare "report.csv" has no folder and "/tmp/" has no file name; both are refused before a
  // temporary file is created.
  if (folder.empty() || !target.has_filename()) return std::unexpected(std::string(kTargetInvalid));
  auto temporary = file_save::create_temporary(folder);
  if (!temporary) return std::unexpected(std::string(kTemporaryFailed));
  auto saved = read_whole(read, [&](const file_read::ResearchFileChunk& chunk) -> std::expected<void, std::string> {
    // An empty chunk is not written but is no failure either, so exporting an empty file still
    // commits an empty file.
    if (!chunk.bytes.empty() && !temporary->file.write_all(chunk.bytes)) return std::unexpected(std::string(kWriteFailed));
    return {};
  });
  if (!saved) {
    // The handle is closed before the entry is removed. The result of the removal is ignored so
    // that the read or write error that caused it is what the user sees. The target is still as it
    // was, since nothing before the commit touches it.
    temporary->file.close();
    (void)platform::remove_entry(temporary->path);
    return std::unexpected(std::move(saved.error()));
  }
  // The move hands the temporary file over to commit, so `temporary` must not be used after this
  // line.
  auto committed = file_save::commit(std::move(*temporary), target);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return true;
}

namespace {

using shell::CommandAnswer;
using shell::CommandCall;
using shell::WorkerJob;
namespace frame = commands::frame;
using Job = std::expected<WorkerJob, json>;

// Owns both values, because the job that captures it runs after the call they were read from.
struct FileArguments {
  core::PublicationRef reference;
  std::string path;
};

// The reference is read first, so when both arguments are bad the answer names the reference.
std::expected<FileArguments, json> file_arguments(CommandCall& call) {
  auto reference = call.record<core::PublicationRef>("reference");
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto path = call.text("path");
  if (!path) return std::unexpected(std::move(path.error()));
  return FileArguments{std::move(*reference), std::move(*path)};
}

// An optional argument: absent or null is none.
bool given(CommandCall& call, std::string_view key) {
  // Looks at the raw payload to tell "not sent" from "sent wrongly": a value of the wrong type
  // counts as given, and the typed reader the caller uses next reports it. A payload that is not
  // an object has no optional arguments.
  const auto& args = call.payload().json;
  if (!args.is_object()) return false;
  auto found = args.find(key);
  return found != args.end() && !found->is_null();
}

Job info_command(CommandCall& call) {
  auto file = file_arguments(call);
  if (!file) return std::unexpected(std::move(file.error()));
  // Stays false unless the front end asks for the text check.
  bool check_text = false;
  if (given(call, "checkText")) {
    auto flag = call.flag("checkText");
    if (!flag) return std::unexpected(std::move(flag.error()));
    check_text = *flag;
  }
  return WorkerJob([runtime = call.lease().shared_runtime(), file = std::move(*file), check_text]() -> CommandAnswer {
    auto info = file_info(*runtime, file.reference, file.path, check_text);
    if (!info) return frame::failure(std::move(info.error()));
    return frame::value_of(*info);
  });
}

Job action_command(CommandCall& call) {
  auto file = file_arguments(call);
  if (!file) return std::unexpected(std::move(file.error()));
  // The action is taken as any text here; file_action decides whether it is known, once the file
  // has been located.
  auto action = call.text("action");
  if (!action) return std::unexpected(std::move(action.error()));
  // Captured as a plain pointer, so the application handle must outlive the job. The runtime, by
  // contrast, is kept alive by the job's own share.
  window::AppHandle* app = &call.app();
  return WorkerJob([app, runtime = call.lease().shared_runtime(), file = std::move(*file),
                    action = std::move(*action)]() -> CommandAnswer {
    // Binds the application to the launcher, so that file_action sees just a path and a choice.
    const Opener open = [app](const fs::path& local, std::string_view choice) {
      return input::launcher::launch(*app, local, choice);
    };
    return frame::answer(file_action(*runtime, file.reference, file.path, action, open));
  });
}

Job preview_command(CommandCall& call) {
  auto file = file_arguments(call);
  if (!file) return std::unexpected(std::move(file.error()));
  return WorkerJob([runtime = call.lease().shared_runtime(), file = std::move(*file)]() -> CommandAnswer {
    auto preview = preview_file(*runtime, file.reference, file.path);
    if (!preview) return frame::failure(std::move(preview.error()));
    return frame::value_of(*preview);
  });
}

Job table_command(CommandCall& call) {
  auto file = file_arguments(call);
  if (!file) return std::unexpected(std::move(file.error()));
  // Stays empty when no cursor was sent, and publication_page is then called without a position. A
  // cursor that was sent but cannot be read is an error, not a fresh start.
  std::optional<table_preview::TableCursor> cursor;
  if (given(call, "cursor")) {
    auto read = call.record<table_preview::TableCursor>("cursor");
    if (!read) return std::unexpected(std::move(read.error()));
    cursor = std::move(*read);
  }
  return WorkerJob([runtime = call.lease().shared_runtime(), file = std::move(*file),
                    cursor = std::move(cursor)]() -> CommandAnswer {
    // The table reader gets the reference and path directly; this command does not go through
    // resolve_file first.
    auto page = table_preview::publication_page(*runtime, file.reference, file.path, cursor);
    if (!page) return frame::failure(std::move(page.error()));
    return frame::value_of(*page);
  });
}

Job export_command(CommandCall& call) {
  auto file = file_arguments(call);
  if (!file) return std::unexpected(std::move(file.error()));
  window::AppHandle* app = &call.app();
  // The save dialog is shown from inside the job, so the worker is occupied until the user answers
  // and the export has ended.
  return WorkerJob([app, runtime = call.lease().shared_runtime(), file = std::move(*file)]() -> CommandAnswer {
    return frame::answer(export_file(*runtime, app->dialogs(), file.reference, file.path));
  });
}

}  // namespace

// The names must match those the front end calls; each handler reads its arguments and leaves the
// blocking part to the job it returns.
void register_publication_file_commands(shell::CommandRegistry& registry) {
  registry.add_worker("studio_file_info", info_command);
  registry.add_worker("studio_file_action", action_command);
  registry.add_worker("studio_publication_preview", preview_command);
  registry.add_worker("studio_publication_table", table_command);
  registry.add_worker("studio_publication_export", export_command);
}

}  // namespace kestrova::desktop::publication_file_commands
