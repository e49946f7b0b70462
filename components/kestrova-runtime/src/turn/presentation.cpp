/*
 * Resolves a target named by a running run, either a publication link or a local file, into a
 * Presentation and queues it in the runtime. A file must be a regular one lying in a folder of the
 * thread or the run, and a publication is looked up for its title. current hands out the queue
 * without emptying it, so an entry stays until acknowledge removes it by id. The queue is shared
 * state, and each access here is made under its mutex.
 */
#include "kestrova/runtime/turn/presentation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "kestrova/base/ids.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/projects.hpp"
#include "kestrova/platform/paths.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"

namespace kestrova::runtime {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The entry with its members in the order the front end reads them.
nlohmann::ordered_json presentation_ordered(const Presentation& presentation) {
  nlohmann::ordered_json target;
  if (const auto* file = std::get_if<PresentationFile>(&presentation.target)) {
    target = {{"kind", "file"}, {"path", file->path}};
  } else {
    // Whatever is not a file is taken for a publication; std::get throws if the variant holds
    // something else.
    const auto& publication = std::get<PresentationPublication>(presentation.target);
    nlohmann::ordered_json reference = nlohmann::ordered_json::object();
    reference["kind"] = publication.reference.kind;
    reference["id"] = publication.reference.id;
    reference["version"] = publication.reference.version;
    target = nlohmann::ordered_json::object();
    target["kind"] = "publication";
    target["reference"] = std::move(reference);
    target["title"] = publication.title;
  }
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["id"] = presentation.id;
  entry["thread"] = presentation.thread;
  entry["workspace"] = presentation.workspace;
  entry["target"] = std::move(target);
  return entry;
}

}  // namespace

// nlohmann::json sorts object members by key, so the order set above is lost in this form. dump()
// throws here on invalid UTF-8, unlike the call in presentation_entry.
json presentation_json(const Presentation& presentation) {
  return json::parse(presentation_ordered(presentation).dump());
}

// Works from the ordered text. With the replace handler, bytes that are not UTF-8, as a file path
// may contain, become U+FFFD instead of raising an exception.
json presentation_entry(const Presentation& presentation) {
  return base::json::written(presentation_ordered(presentation).dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace presentation {
namespace {

// No code point below U+0020 and none of U+007F..U+009F; the text must be
// UTF-8 (C1 controls are the two bytes C2 80..C2 9F).
bool presentation_clean_text(std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // In valid UTF-8 the byte C2 occurs only as a lead byte, so this test cannot match inside
    // another character. C2 A0, the no-break space, passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// count is therefore the number of slashes plus one.
std::vector<std::string> presentation_split(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// `target` must begin with kLinkPrefix, which present checks before calling. The rest must have
// three parts, kind, id and version: study/42/3 is accepted, while study/42 and study/42/3/ with
// its trailing slash are invalid links.
TextResult<PresentationTarget> presentation_publication(ProfileRuntime& runtime, std::string_view target) {
  auto parts = presentation_split(target.substr(kLinkPrefix.size()));
  if (parts.size() != 3) return std::unexpected(std::string(kInvalidLink));
  const std::string& kind = parts[0];
  if (kind != "study" && kind != "strategy" && kind != "run" && kind != "series") {
    return std::unexpected(std::string(kInvalidKind));
  }
  PublicationRef reference{kind, parts[1], parts[2]};
  // The lookup is a hook that may be unset; then no publication can be presented.
  const auto& execute = runtime.functions().research_execute;
  if (!execute) return std::unexpected(std::string(kNoAccountProject));
  // Only the title is used from the reply, but the call also means that a reference whose lookup
  // fails does not reach the queue.
  auto content = execute(
      runtime, "content",
      json{{"reference", {{"kind", reference.kind}, {"id", reference.id}, {"version", reference.version}}}});
  if (!content) return std::unexpected(std::move(content.error()));
  const json* title = nullptr;
  // Each member is tested before operator[] is used, because on a mutable object that operator
  // would insert a null for a missing key.
  if (content->is_object() && content->contains("item") && (*content)["item"].is_object() &&
      (*content)["item"].contains("title")) {
    title = &(*content)["item"]["title"];
  }
  if (title == nullptr || !title->is_string()) return std::unexpected(std::string(kTitleMissing));
  return PresentationPublication{std::move(reference), title->get<std::string>()};
}

// Whether `inner` is `outer` or lies below it, by whole components.
bool presentation_within(const fs::path& inner, const fs::path& outer) {
  auto inner_it = inner.begin();
  for (auto outer_it = outer.begin(); outer_it != outer.end(); ++outer_it, ++inner_it) {
    // A trailing slash gives `outer` an empty last component. Without this break /a/ would not
    // contain /a/b, since "" differs from "b".
    if (outer_it->empty() && std::next(outer_it) == outer.end()) break;
    if (inner_it == inner.end() || *inner_it != *outer_it) return false;
  }
  return true;
}

// The canonical folders a presented file may lie in: the thread's working
// folder, its project folders, the run's folders and the run's directory.
std::vector<fs::path> presentation_roots(ProfileRuntime& runtime, const core::Run& run) {
  std::vector<std::string> candidates;
  // A source that cannot be read is skipped without an error. That only shortens the list of
  // roots, so a file may be refused but is not let in because of it.
  if (auto own = thread_forks::thread_directories(runtime, run.thread_id)) candidates.push_back(own->string());
  auto project = runtime.with_store(
      [&](core::Store& store) { return core::thread_project_directories(store.connection(), run.thread_id); });
  if (project) candidates.insert(candidates.end(), project->begin(), project->end());
  auto run_folders =
      runtime.with_store([&](core::Store& store) { return core::run_directories(store.connection(), run.id); });
  if (run_folders) candidates.insert(candidates.end(), run_folders->begin(), run_folders->end());
  if (auto directory = run_directory(runtime, run.id)) candidates.push_back(directory->string());
  std::vector<fs::path> roots;
  for (const auto& candidate : candidates) {
    // The roots must be canonical like the file's path, or a folder reached through a symbolic
    // link would not match its own contents. Folders that do not resolve are left out.
    if (auto canonical = platform::canonical_path(candidate)) roots.push_back(std::move(*canonical));
  }
  return roots;
}

TextResult<PresentationTarget> presentation_file(ProfileRuntime& runtime, const core::Run& run,
                                                 std::string_view target) {
  // Tested before the text is treated as a path, since POSIX would take //host/share for an
  // ordinary absolute path.
  if (target.find("://") != std::string_view::npos || target.starts_with("\\\\") || target.starts_with("//")) {
    return std::unexpected(std::string(kNotLocal));
  }
  fs::path path(target);
  // A relative target is joined to the thread's working folder, not to the current directory of
  // the process.
  if (!path.is_absolute()) {
    auto directory = thread_forks::thread_directories(runtime, run.thread_id);
    if (!directory) return std::unexpected(std::move(directory.error()));
    path = *directory / path;
  }
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes here. The folder check below
  // uses the canonical path, so a link inside a root that leads out of all roots is refused.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotAFile));
  auto canonical = platform::canonical_path(path);
  if (!canonical) return std::unexpected(std::string(kNotAFile));
  const auto roots = presentation_roots(runtime, run);
  const bool inside =
      std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return presentation_within(*canonical, root); });
  if (!inside) return std::unexpected(std::string(kOutsideRoots));
  // The canonical path that was checked is stored, not the text that was given.
  return PresentationFile{codex::path_text(*canonical)};
}

}  // namespace

// Each failure returns before anything is queued. A full queue makes the call fail; older entries
// are not pushed out.
TextResult<Presentation> present(ProfileRuntime& runtime, std::string_view run_id, std::string_view target) {
  // 1-3. The runtime, the running run and its thread.
  if (runtime.closing()) return std::unexpected(std::string(kClosing));
  auto run = runtime.with_store([&](core::Store& store) { return core::load_run(store, run_id); });
  if (!run) return std::unexpected(run.error().display());
  if (run->status != core::RunStatus::running) return std::unexpected(std::string(kRunNotRunning));
  // The thread is loaded for its workspace_id, which goes into the entry.
  auto thread = runtime.with_store(
      [&](core::Store& store) { return core::load_thread(store.connection(), run->thread_id); });
  if (!thread) return std::unexpected(thread.error().display());

  // 4-6. The target.
  if (target.empty() || target.size() > kMaxTargetBytes || !presentation_clean_text(target)) {
    return std::unexpected(std::string(kInvalidTarget));
  }
  auto resolved = target.starts_with(kLinkPrefix) ? presentation_publication(runtime, target)
                                                  : presentation_file(runtime, *run, target);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  // 7-9. Queued when there is room, then announced.
  Presentation presentation{base::new_uuid_v4(), run->thread_id, thread->workspace_id, std::move(*resolved)};
  {
    // One lock covers both the count and the push, so concurrent calls cannot go past kMaxPending
    // together. The block closes before publish_revision, which therefore runs without the mutex
    // held.
    auto& queue = runtime.presentations();
    std::lock_guard lock(queue.mutex);
    if (queue.pending.size() >= kMaxPending) return std::unexpected(std::string(kTooMany));
    queue.pending.push_back(presentation);
  }
  runtime.publish_revision();
  return presentation;
}

// Carries the id and the target but leaves out the thread and workspace of the entry.
AcceptedPresentation accepted(const Presentation& presentation) {
  if (const auto* file = std::get_if<PresentationFile>(&presentation.target)) {
    return {presentation.id, FileTarget{file->path}};
  }
  const auto& publication = std::get<PresentationPublication>(presentation.target);
  return {presentation.id, PublicationTarget{publication.reference.kind, publication.reference.id,
                                             publication.reference.version, publication.title}};
}

std::expected<AcceptedPresentation, std::string> present_for_tool(ProfileRuntime& runtime, std::string_view run_id,
                                                                  const tool_protocol::OpenContentInput& input) {
  auto presented = present(runtime, run_id, input.target);
  if (!presented) return std::unexpected(std::move(presented.error()));
  return accepted(*presented);
}

// Returns a copy, so the caller can read it without the lock. Repeated calls return the same
// entries until they are acknowledged.
std::vector<Presentation> current(ProfileRuntime& runtime) {
  auto& queue = runtime.presentations();
  std::lock_guard lock(queue.mutex);
  return queue.pending;
}

// An unknown id removes nothing, so acknowledging twice does no harm. Each removal frees a place
// under kMaxPending.
void acknowledge(ProfileRuntime& runtime, std::string_view id) {
  auto& queue = runtime.presentations();
  std::lock_guard lock(queue.mutex);
  std::erase_if(queue.pending, [&](const Presentation& entry) { return entry.id == id; });
}

}  // namespace presentation
}  // namespace kestrova::runtime
