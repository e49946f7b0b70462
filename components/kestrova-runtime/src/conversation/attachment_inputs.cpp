/*
 * Turns a prompt and its attachments into the ordered list of inputs an engine receives. Runs and
 * follow-ups each load their attachments from the store, pick a folder and hand both to
 * build_inputs, which adds the prompt, the skills and one item per attachment. A selection becomes
 * quoted text, a reference becomes a link, and other content is written to the folder and named by
 * its path. The first failure ends the whole build with a text error, while copies already written
 * stay on disk.
 */
#include "kestrova/runtime/conversation/attachment_inputs.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/followup_inputs.hpp"
#include "kestrova/core/records/input_selection.hpp"
#include "kestrova/core/source_reads.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/runtime/conversation/path_reference.hpp"
#include "kestrova/runtime/conversation/skill_links.hpp"
#include "kestrova/runtime/profiles/product_skills.hpp"
#include "kestrova/runtime/projects/projects.hpp"

namespace kestrova::runtime::attachments {

namespace fs = std::filesystem;

namespace {

// Turns a store error into its display text, so that store calls and file steps here fail with the
// same type.
template <class T>
TextResult<T> attachment_inputs_store(core::StoreResult<T> result) {
  if (!result) return std::unexpected(result.error().display());
  return std::move(*result);
}

// A plain, case-sensitive substring search: the caption after "@" or the id after "$" is enough,
// wherever it stands in the prompt.
bool attachment_inputs_mentions(std::string_view prompt, const ProductSkill& skill) {
  const std::string by_caption = "@" + std::string(skill.caption);
  const std::string by_id = "$" + std::string(skill.id);
  return prompt.find(by_caption) != std::string_view::npos || prompt.find(by_id) != std::string_view::npos;
}

// The skill items of the prompt: its links, then the product skills it
// mentions that no link names already.
TextResult<std::vector<EngineInput>> attachment_inputs_skills(ProfileRuntime& runtime, std::string_view prompt) {
  auto links = skill_links::parse_skill_links(prompt);
  if (!links) return std::unexpected(std::move(links.error()));
  std::vector<EngineInput> items;
  for (const skill_links::SkillLink& link : *links) {
    items.emplace_back(codex::SkillInput{link.name, fs::path(link.path)});
  }
  // Filled by the first mentioned skill that has no link, then reused. A prompt without such a
  // mention installs nothing.
  std::optional<fs::path> skills_dir;
  for (const ProductSkill& skill : kProductSkills) {
    if (!attachment_inputs_mentions(prompt, skill)) continue;
    // Only the link's name is compared with the id, so a link of that name wins over the installed
    // skill whatever path it gives.
    const bool linked = std::any_of(links->begin(), links->end(),
                                    [&](const skill_links::SkillLink& link) { return link.name == skill.id; });
    if (linked) continue;
    if (!skills_dir) {
      auto installed = product_skills::install_manual_skill(runtime);
      if (!installed) return std::unexpected(std::move(installed.error()));
      skills_dir = std::move(*installed);
    }
    items.emplace_back(codex::SkillInput{std::string(skill.id), *skills_dir / std::string(skill.id) / "SKILL.md"});
  }
  return items;
}

// Whether `path` holds exactly `content` (a regular file, never followed
// through a link).
bool attachment_inputs_same_copy(const fs::path& path, std::string_view content) {
  std::error_code error;
  // symlink_status looks at the entry itself, so a link to an equal file does not count as a copy
  // and gets replaced.
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) return false;
  // The cheap size check spares reading a file that cannot match. The size is compared again after
  // the read, since the file may have changed in between.
  if (fs::file_size(path, error) != content.size() || error) return false;
  auto file = platform::File::open_read(path);
  if (!file) return false;
  auto bytes = file->read_to_end();
  return bytes && bytes->size() == content.size() && base::sha256_hex(*bytes) == base::sha256_hex(content);
}

// Puts `content` at `path`: an equal copy already there stays; anything else
// is replaced through a flushed temporary file renamed over it, so a reader
// never finds a partial copy.
TextResult<> attachment_inputs_write_copy(const fs::path& path, std::string_view content) {
  if (attachment_inputs_same_copy(path, content)) return {};
  // Created in the target's own folder, because a rename replaces a file in one step only within
  // one file system.
  auto temporary = core::create_temporary_file(path.parent_path());
  if (!temporary) return std::unexpected(std::string(kCopyNotCreated));
  // For failures up to the rename. After it the temporary path no longer names the file, so the
  // later error return does not use this.
  const auto fail = [&](std::string_view text) -> TextResult<> {
    temporary->file.close();
    (void)platform::remove_entry(temporary->path);
    return std::unexpected(std::string(text));
  };
  if (!temporary->file.write_all(content)) return fail(kCopyNotWritten);
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose bytes
  // never reached the disk.
  if (!temporary->file.sync()) return fail(kCopyNotFlushed);
  // Closed only once renamed: the open file is what keeps a clean-up from taking it for a leftover.
  if (!platform::rename_replacing(temporary->path, path)) return fail(kCopyNotCreated);
  temporary->file.close();
  // Makes the rename itself durable. If this fails the caller gets an error, though the new copy
  // is already in place.
  if (!platform::sync_directory(path.parent_path())) return std::unexpected(std::string(kCopyNotFlushed));
  core::remove_leftover_temporary_files(path.parent_path());
  return {};
}

// Gives the agent the attachment's name and the path of its copy, not the content itself.
std::string attachment_inputs_file_text(std::string_view name, const fs::path& copy) {
  std::string text(kFilePreamble);
  text += name;
  text += '\n';
  text += kCopyLine;
  text += copy.string();
  text += '\n';
  text += kFileNotice;
  return text;
}

// Makes `folder` (with its parents) after checking that no existing part of
// it is a link.
TextResult<> attachment_inputs_prepare_folder(const fs::path& folder) {
  // Must come before the creation, which would follow a link in an existing part and make the rest
  // of the folders behind it.
  if (auto checked = ensure_no_links_of_existing(folder); !checked) return checked;
  std::error_code error;
  fs::create_directories(folder, error);
  // An existing directory is no error for create_directories, so a repeated call succeeds. The
  // second look rejects a last part that is a link or another kind of file.
  if (error || !fs::is_directory(fs::symlink_status(folder, error))) {
    return std::unexpected(std::string(kFolderNotCreated));
  }
  return {};
}

// Needs no folder, as the selection travels inside the text. What is written after the preamble is
// the validated record, not the stored bytes as they were.
TextResult<EngineInput> attachment_inputs_selection(ProfileRuntime& runtime, const core::DraftAttachment& attachment) {
  auto content = attachment_inputs_store(
      runtime.with_store([&](core::Store& store) { return core::verify_draft_attachment(store, attachment.id); }));
  if (!content) return std::unexpected(std::move(content.error()));
  auto selection = attachment_inputs_store(core::InputSelection::validate(*content));
  if (!selection) return std::unexpected(std::move(selection.error()));
  std::string text(core::kSelectionPreamble);
  text += '\n';
  base::json::write(text, *selection);
  return codex::TextInput{std::move(text)};
}

// The attachment must have a reference, which is read without a check; build_inputs tests it
// first. The item is a link to the resolved path, and no copy is made.
TextResult<EngineInput> attachment_inputs_reference(ProfileRuntime& runtime, const core::DraftAttachment& attachment) {
  const core::InputSource& reference = *attachment.reference;
  auto resolved = path_reference::resolve(runtime, reference);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return codex::TextInput{path_reference::reference_link(attachment.name, *resolved, reference.kind == "directory")};
}

// The folder must exist already. Content is verified in the store on each call, so a copy that was
// changed on disk is put right before its path is handed out. An image goes as an image input,
// anything else as text naming the copy.
TextResult<EngineInput> attachment_inputs_copy(ProfileRuntime& runtime, const core::DraftAttachment& attachment,
                                               const fs::path& folder) {
  auto content = attachment_inputs_store(
      runtime.with_store([&](core::Store& store) { return core::verify_draft_attachment(store, attachment.id); }));
  if (!content) return std::unexpected(std::move(content.error()));
  const fs::path copy = folder / copy_name(attachment);
  if (auto written = attachment_inputs_write_copy(copy, *content); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (attachment.kind == "image") return codex::LocalImageInput{copy};
  return codex::TextInput{attachment_inputs_file_text(attachment.name, copy)};
}

// ASCII only, whatever the locale. Empty text passes, so the caller checks for that itself.
bool attachment_inputs_alnum(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

// Builds the file name from the id, taking at most a short extension from the attachment's own
// name, so no separator or odd character of that name reaches the path. With id "a1",
// "docs/report.PDF" gives "a1.PDF" and "x.tar.gz" gives "a1.gz", while ".env", "notes." and
// "README" give "a1.bin". Kind "text" gives "a1.txt" whatever the name.
std::string copy_name(const core::DraftAttachment& attachment) {
  if (attachment.kind == "text") return attachment.id + ".txt";
  // The extension of the name's last component; a leading dot starts no
  // extension (".env" has none).
  std::string_view name = attachment.name;
  // Cuts at either kind of slash, so a dot in a folder name is not taken for an extension:
  // "v1.2/readme" has none.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    const std::string_view extension = name.substr(dot + 1);
    // An extension of 11 characters is kept; one of 12 falls back to ".bin".
    if (!extension.empty() && extension.size() <= 11 && attachment_inputs_alnum(extension)) {
      return attachment.id + "." + std::string(extension);
    }
  }
  return attachment.id + ".bin";
}

// Items start as the prompt, the skills, then the attachments in their given order. The folder is
// created only when an attachment needs a copy.
TextResult<std::vector<EngineInput>> build_inputs(ProfileRuntime& runtime, std::string_view prompt,
                                                  const std::vector<core::DraftAttachment>& attachments,
                                                  const fs::path& folder) {
  std::vector<EngineInput> items;
  items.emplace_back(codex::TextInput{std::string(prompt)});
  auto skills = attachment_inputs_skills(runtime, prompt);
  if (!skills) return std::unexpected(std::move(skills.error()));
  std::move(skills->begin(), skills->end(), std::back_inserter(items));
  if (attachments.empty()) return items;

  // One selection is enough to move the prompt from first to last and keep the rest in order:
  // prompt, skill, selection, file becomes skill, selection, file, prompt.
  const bool has_selection = std::any_of(attachments.begin(), attachments.end(),
                                         [](const core::DraftAttachment& a) { return a.kind == "selection"; });
  // The copies' paths end up in the inputs, so they must not depend on the working directory.
  const fs::path absolute_folder = fs::absolute(folder);
  bool folder_ready = false;
  for (const core::DraftAttachment& attachment : attachments) {
    TextResult<EngineInput> item;
    // Kind is tested before the reference, so a selection that also has a reference is still
    // quoted as text.
    if (attachment.kind == "selection") {
      item = attachment_inputs_selection(runtime, attachment);
    } else if (attachment.reference) {
      item = attachment_inputs_reference(runtime, attachment);
    } else {
      if (!folder_ready) {
        if (auto prepared = attachment_inputs_prepare_folder(absolute_folder); !prepared) {
          return std::unexpected(std::move(prepared.error()));
        }
        folder_ready = true;
      }
      item = attachment_inputs_copy(runtime, attachment, absolute_folder);
    }
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  // The agent reads the quoted material before the request.
  if (has_selection) std::rotate(items.begin(), items.begin() + 1, items.end());
  return items;
}

// Combines the run's attachments with the source versions saved for it. The saved ones are added
// after build_inputs returns, so they follow the prompt even when a selection has moved it to the
// end.
TextResult<std::vector<EngineInput>> run_inputs(ProfileRuntime& runtime, const core::Run& run) {
  auto attachments = attachment_inputs_store(
      runtime.with_store([&](core::Store& store) { return core::run_attachments(store, run.id); }));
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  auto versions = attachment_inputs_store(
      runtime.with_store([&](core::Store& store) { return core::run_source_versions(store, run.id); }));
  if (!versions) return std::unexpected(std::move(versions.error()));
  auto folder = run_inputs_directory(runtime.config().temp_dir, run.id);
  if (!folder) return std::unexpected(std::move(folder.error()));

  // A saved result the run has read already comes as its saved copy below.
  std::erase_if(*attachments, [&](const core::DraftAttachment& attachment) {
    if (!attachment.reference || attachment.reference->source.kind == "directory") return false;
    const core::InputSource& reference = *attachment.reference;
    // An empty reference path matches any saved version of the same source. Otherwise the paths
    // must be equal: a reference to "a.md" stays if only "b.md" was saved.
    return std::any_of(versions->begin(), versions->end(), [&](const core::SavedSourceFile& version) {
      return version.source.id == reference.source.id && (reference.path.empty() || version.path == reference.path);
    });
  });

  auto items = build_inputs(runtime, run.prompt, *attachments, *folder);
  if (!items) return items;
  // Each version gets its link, whether or not an attachment was dropped for it. The text shows
  // the original path and leads to the saved one.
  for (const core::SavedSourceFile& version : *versions) {
    items->emplace_back(codex::TextInput{std::string(kSavedSourcePreamble) +
                                         path_reference::reference_link_text(version.path, version.saved_path, false)});
  }
  return items;
}

// Works like run_inputs but adds no saved versions. Copies go to a directory allocated for the
// follow-up's id inside the run's own, which keeps them apart from the run's copies.
TextResult<std::vector<EngineInput>> followup_inputs(ProfileRuntime& runtime, const core::Run& run,
                                                     const core::Followup& followup) {
  auto attachments = attachment_inputs_store(
      runtime.with_store([&](core::Store& store) { return core::followup_attachments(store, followup.id); }));
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  auto inputs = run_inputs_directory(runtime.config().temp_dir, run.id);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto folder = core::storage_paths::allocate_short_directory(*inputs, followup.id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return build_inputs(runtime, followup.request.prompt, *attachments, *folder);
}

}  // namespace kestrova::runtime::attachments
