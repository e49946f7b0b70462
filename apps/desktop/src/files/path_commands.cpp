/*
 * Finds, lists and picks the files and folders a user can refer to, giving each as a FileMatch
 * built by describe_path. The commands read their arguments in the coroutine and do the
 * file-system or dialog work on a worker. Candidates come from two places: an absolute query is
 * looked up directly or completed through list_directory, while other text is matched against the
 * folders gathered by candidate_roots. Listings are stateless: each page reads the folder again
 * and finds its place from the cursor. Failures are returned as user texts.
 */
#include "files/path_commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include "commands/frame_answers.hpp"
#include "files/file_formats.hpp"
#include "files/link_commands.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/drafts.hpp"
#include "kestrova/core/projects.hpp"
#include "kestrova/platform/file_info.hpp"
#include "kestrova/platform/paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/projects/projects.hpp"
#include "window/dialogs.hpp"

namespace kestrova::desktop::path_commands {

namespace fs = std::filesystem;

namespace {

// The first scalar of the lower-case mapping of `c`.
char32_t path_lower_first(char32_t c) {
  // One scalar in must give one scalar out, because fuzzy_positions counts positions in the
  // unchanged target. Lower-casing the whole target first could lengthen it and shift every later
  // position.
  std::string one;
  base::append_utf8(one, c);
  const std::string lower = base::to_lower_full(one);
  auto first = base::decode_scalar(lower);
  return first ? first->scalar : c;
}

std::u32string path_scalars(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    auto scalar = base::decode_scalar(text);
    if (!scalar) {
      // A bad byte still takes one place, so scalars after it keep the same index as in the text
      // path_text would show.
      out.push_back(0xFFFD);
      text.remove_prefix(1);
      continue;
    }
    out.push_back(scalar->scalar);
    text.remove_prefix(scalar->length);
  }
  return out;
}

shell::Argument<bool> path_optional_flag(shell::CommandCall& call, std::string_view key) {
  const auto& json = call.payload().json;
  if (json.is_object()) {
    auto found = json.find(key);
    // Only an absent key or a null in an object counts as false here; other values, and a payload
    // that is not an object, are left to call.flag to judge.
    if (found == json.end() || found->is_null()) return false;
  }
  return call.flag(key);
}

base::Awaitable<shell::CommandAnswer> path_resolve_command(shell::CommandCall& call) {
  auto path = call.text("path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [path = std::move(*path)](auto&) -> shell::CommandAnswer {
    return commands::frame::answer(describe_path(fs::path(path)));
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

base::Awaitable<shell::CommandAnswer> path_browse_command(shell::CommandCall& call) {
  auto path = call.text("path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto query = call.text("query");
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto cursor = call.optional_text("cursor");
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [path = std::move(*path), query = std::move(*query), cursor = std::move(*cursor)](auto&) -> shell::CommandAnswer {
    return commands::frame::answer(list_directory(fs::path(path), query, cursor));
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

base::Awaitable<shell::CommandAnswer> path_candidates_command(shell::CommandCall& call) {
  auto draft = call.text("draft");
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  auto query = call.text("query");
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto recent = call.texts("recent");
  if (!recent) co_return std::unexpected(std::move(recent.error()));
  // The roots are gathered from the store and the working folder before the worker starts, so the
  // work itself needs only its captured copies and ignores the lease.
  auto roots = candidate_roots(call.runtime(), *draft, *recent);
  if (!roots) co_return commands::frame::failure(std::move(roots.error()));
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [roots = std::move(*roots), query = std::move(*query)](auto&) mutable -> shell::CommandAnswer {
    return commands::frame::answer(candidates(std::move(roots), query));
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

base::Awaitable<shell::CommandAnswer> path_pick_command(shell::CommandCall& call) {
  auto directory = call.flag("directory");
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  auto preview_only = path_optional_flag(call, "previewOnly");
  if (!preview_only) co_return std::unexpected(std::move(preview_only.error()));
  // The worker keeps this plain pointer while the dialog is open, so the app handle must outlive
  // the work.
  window::AppHandle* app = &call.app();
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [app, directory = *directory, preview = *preview_only](auto&) -> shell::CommandAnswer {
    return commands::frame::answer(pick_paths(app->dialogs(), directory, preview));
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

}  // namespace

std::expected<FileMatch, std::string> describe_path(const fs::path& path) {
  // The entry itself is examined, not what it points to, so that a link can be recognised and
  // refused. This has to come before canonical_path, whose result would no longer show that the
  // last component was a link.
  auto own = platform::path_info(path, false);
  if (!own) return std::unexpected(std::string(kPathMissing));
  if (own->type == fs::file_type::symlink) return std::unexpected(std::string(kUnsupportedType));
  auto canonical = platform::canonical_path(path);
  if (!canonical) return std::unexpected(std::string(kNotLocatable));
  FileMatch match;
  match.path = link_commands::path_text(*canonical);
  const fs::path last = canonical->filename();
  // The root "/" has no last component, so its whole path serves as the name.
  match.name = last.empty() ? link_commands::path_text(*canonical) : link_commands::path_text(last);
  // Anything that is not a folder is called "file", including pipes and devices; callers that read
  // the content must test the type themselves.
  match.kind = own->type == fs::file_type::directory ? "directory" : "file";
  match.size = own->size;
  return match;
}

std::expected<DirectoryPage, std::string> list_directory(const fs::path& folder, std::string_view filter,
                                                         const std::optional<std::string>& cursor) {
  // The limit is in bytes, not characters, and is tested before the folder is opened.
  if (filter.size() > kMaxFilterBytes) return std::unexpected(std::string(kFilterTooLong));
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::unexpected(std::string(kFolderMissing));
  const std::string wanted = base::to_lower_full(filter);
  std::vector<fs::path> kept;
  std::size_t read = 0;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(std::string(kFolderReadFailed));
    // Entries are counted before the filter is applied, so a very large folder is refused even
    // when few names match. Exactly kMaxFolderEntries entries are still accepted.
    if (++read > kMaxFolderEntries) return std::unexpected(std::string(kFolderTooLarge));
    const fs::path name = it->path().filename();
    // This is a plain substring test on the lower-cased name, not the fuzzy match used for
    // candidates; an empty filter keeps everything.
    if (!wanted.empty() && base::to_lower_full(link_commands::path_text(name)).find(wanted) == std::string::npos) continue;
    kept.push_back(folder / name);
  }
  // A directory iterator that fails to advance becomes equal to the end iterator, so the loop
  // stops as if it were finished. Without this check a partial listing would pass for a complete
  // one.
  if (error) return std::unexpected(std::string(kFolderReadFailed));
  std::vector<FileMatch> described;
  described.reserve(kept.size());
  for (const auto& path : kept) {
    // Entries that cannot be described, such as symbolic links or files removed since the scan,
    // are left out without failing the listing.
    if (auto match = describe_path(path)) described.push_back(std::move(*match));
  }
  // Directory order is unspecified, and paging needs a fixed one: the binary search for the cursor
  // below works only on entries sorted by this same path comparison.
  std::sort(described.begin(), described.end(), [](const FileMatch& a, const FileMatch& b) { return a.path < b.path; });
  DirectoryPage page;
  auto first = described.begin();
  if (cursor) {
    // Starts at the first path strictly greater than the cursor. With /w/a, /w/b, /w/c and cursor
    // /w/b the page begins at /w/c, and still does if /w/b has been deleted in the meantime.
    first = std::upper_bound(described.begin(), described.end(), *cursor,
                             [](const std::string& value, const FileMatch& match) { return value < match.path; });
  }
  const auto remaining = static_cast<std::size_t>(described.end() - first);
  const auto count = std::min(remaining, kPageEntries);
  page.entries.assign(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
  // The cursor is taken from page.entries because the strings in described have been moved out. It
  // is set only when more entries remain, so a last page that is exactly full has no next.
  if (remaining > kPageEntries) page.next = page.entries.back().path;
  return page;
}

std::expected<std::vector<fs::path>, std::string> candidate_roots(runtime::ProfileRuntime& runtime, std::string_view draft,
                                                                 const std::vector<std::string>& recent) {
  // The draft key gives both the thread and the workspace; the project folders need the workspace,
  // and the working folder needs the two together. A failure in any of these lookups fails the
  // whole call, with no partial list.
  auto scope = runtime.with_store([&](core::Store& store) { return core::resolve_draft_key(store.connection(), draft); });
  if (!scope) return std::unexpected(scope.error().display());
  auto project = runtime.with_store(
      [&](core::Store& store) { return core::workspace_directories(store.connection(), scope->workspace_id); });
  if (!project) return std::unexpected(project.error().display());
  std::vector<fs::path> roots(project->directories.begin(), project->directories.end());
  auto directory = runtime::workspace_paths::open_directory(runtime, scope->thread_id, scope->workspace_id);
  if (!directory) return std::unexpected(std::move(directory.error()));
  roots.push_back(*directory / kOutputFolder);
  // Only the first kRecentRoots entries are used, in the caller's order. They are not checked
  // here; candidates drops those that cannot be described.
  for (std::size_t i = 0; i < recent.size() && i < kRecentRoots; ++i) roots.emplace_back(recent[i]);
  return roots;
}

std::optional<std::vector<std::uint64_t>> fuzzy_positions(std::string_view target, std::string_view query) {
  const std::u32string wanted = path_scalars(base::to_lower_full(query));
  std::vector<std::uint64_t> positions;
  std::size_t next = 0;
  std::uint64_t position = 0;
  // Takes the earliest scalar that fits each wanted one, which finds a match whenever the letters
  // occur in order. For "Report.txt" and "rt", R matches at 0, the r at 4 is passed over while t
  // is wanted, and t matches at 5, giving 0 and 5.
  for (char32_t c : path_scalars(target)) {
    if (next == wanted.size()) break;
    if (path_lower_first(c) == wanted[next]) {
      positions.push_back(position);
      ++next;
    }
    ++position;
  }
  // Leftover wanted scalars mean no match. An empty query has none, so it matches with an empty
  // list rather than nullopt.
  if (next != wanted.size()) return std::nullopt;
  return positions;
}

std::optional<FileMatch> match_candidate(FileMatch candidate, std::string_view query) {
  if (query.empty()) return candidate;
  // The name is tried before the path because its positions can be used to mark letters in the
  // name.
  if (auto positions = fuzzy_positions(candidate.name, query)) {
    candidate.matches = std::move(*positions);
    return candidate;
  }
  if (fuzzy_positions(candidate.path, query)) {
    // Positions found in the path would point at the wrong letters of the name, so a path-only
    // match carries an empty list.
    candidate.matches = std::vector<std::uint64_t>{};
    return candidate;
  }
  return std::nullopt;
}

std::expected<std::vector<FileMatch>, std::string> candidates(std::vector<fs::path> roots, std::string_view query) {
  const std::string_view trimmed = base::trim_white_space(query);
  const fs::path typed{std::string(trimmed)};
  if (typed.is_absolute()) {
    // An absolute path that can be described is the sole answer, and the roots are not consulted.
    if (auto match = describe_path(typed)) return std::vector<FileMatch>{std::move(*match)};
    const fs::path parent = typed.parent_path();
    if (!parent.empty() && parent != typed) {
      // Completes a partly typed path: if "/w/re" does not exist, "/w" is listed with the filter
      // "re". Only the first page is used and its cursor is dropped. The parent test above keeps
      // "/" from being listed as its own parent.
      auto page = list_directory(parent, link_commands::path_text(typed.filename()), std::nullopt);
      if (!page) return std::unexpected(std::move(page.error()));
      return std::move(page->entries);
    }
  }
  // unique removes only neighbouring duplicates, so equal roots must be brought together first.
  // The sort also decides which roots are considered before kMaxCandidates is reached.
  std::stable_sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::vector<FileMatch> kept;
  for (const auto& root : roots) {
    if (kept.size() == kMaxCandidates) break;
    // The roots themselves are the candidates; their contents are not searched. One that is
    // missing or is a link is skipped, so a stale recent folder does not spoil the rest.
    auto match = describe_path(root);
    if (!match) continue;
    if (auto candidate = match_candidate(std::move(*match), query)) kept.push_back(std::move(*candidate));
  }
  return kept;
}

std::expected<std::vector<FileMatch>, std::string> pick_paths(window::Dialogs& dialogs, bool directory, bool preview_only) {
  std::string title = directory ? "引用文件夹" : "引用文件";
  std::vector<window::FileFilter> filters;
  if (preview_only) {
    title = "打开文件";
    window::FileFilter filter{"可预览文件", {}};
    for (auto extension : file_formats::preview_extensions()) filter.extensions.emplace_back(extension);
    filters.push_back(std::move(filter));
  }
  std::vector<fs::path> chosen;
  if (directory) {
    auto folder = dialogs.pick_folder(title);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Closing the folder dialog without a choice leaves the list empty, and the result is then an
    // empty success, not a failure.
    if (*folder) chosen.push_back(**folder);
  } else {
    auto files = dialogs.open_files(title, std::move(filters));
    if (!files) return std::unexpected(std::move(files.error()));
    chosen = std::move(*files);
  }
  std::vector<FileMatch> described;
  for (const auto& path : chosen) {
    if (!path.is_absolute()) return std::unexpected(std::string(kNotLocal));
    // The dialog's filter only narrows what is offered, so each chosen path is tested again here.
    if (preview_only && !file_formats::is_previewable(path)) return std::unexpected(std::string(kNotPreviewable));
    auto match = describe_path(path);
    // Unlike a listing, a pick is all or nothing: one path that cannot be described discards the
    // others and returns its error.
    if (!match) return std::unexpected(std::move(match.error()));
    described.push_back(std::move(*match));
  }
  return described;
}

void register_path_commands(shell::CommandRegistry& registry) {
  // All four are asynchronous because each handler waits for on_worker, which keeps folder scans
  // and open dialogs out of the command's own task.
  registry.add_async("path_resolve", path_resolve_command);
  registry.add_async("path_browse", path_browse_command);
  registry.add_async("path_candidates", path_candidates_command);
  registry.add_async("path_pick", path_pick_command);
}

}  // namespace kestrova::desktop::path_commands
