/*
 * Turns a stored attachment into a file outside the store, either a temporary copy to open or a
 * file at a path the user picks. Both ways go through load_export, which looks up the row, lets
 * three kinds through, verifies the bytes and derives the file name. open_copy hands the folder of
 * its copy to OpenedInputs, whose clear() deletes it; save_file writes beside the target and
 * leaves the final move to file_save::commit.
 */
#include "input/input_actions.hpp"

#include <system_error>
#include <utility>

#include "input/file_save.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/platform/paths.hpp"

namespace kestrova::desktop::input::input_actions {

namespace fs = std::filesystem;

namespace {

// Compares without regard to ASCII case: "com1" is reserved, "COM0" and "COM10" are not. The
// superscript digits take more than one byte in UTF-8, so they are compared as strings.
bool actions_reserved_device(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view rest = std::string_view(upper).substr(3);
  if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

}  // namespace

OpenedInputs::OpenedInputs(fs::path temporary_root) : root_(std::move(temporary_root)) {
  if (root_.empty()) {
    std::error_code error;
    root_ = fs::temp_directory_path(error);
    if (error) root_ = "/tmp";
  }
  // At its real path: the copies made here are attached as files that no link leads to.
  root_ = platform::real_path(root_).value_or(root_);
  // What desktops killed before their exit left: folders nobody holds.
  core::remove_abandoned_folders(root_, kCopyFolderPrefix);
}

void OpenedInputs::add(core::HeldFolder folder) {
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(folder));
}

std::vector<fs::path> OpenedInputs::folders() const {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> paths;
  for (const auto& folder : folders_) paths.push_back(folder.path());
  return paths;
}

void OpenedInputs::clear() {
  // The list is swapped out under the lock and destroyed after it, so deleting the folders does
  // not block add() or folders().
  std::vector<core::HeldFolder> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(folders_);
  }
  // Each goes with its copy as its handle goes.
  taken.clear();
}

// For example, "C:\docs\a?b. " of kind "text" becomes "a_b.txt": the last segment is "a?b. ", the
// question mark is replaced, the trailing dot and blank go, and no extension is left.
std::string safe_file_name(std::string_view name, std::string_view kind) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string safe;
  while (!name.empty()) {
    auto scalar = base::decode_scalar(name);
    if (!scalar) {
      // Not UTF-8 (the store never holds such a name): the byte is replaced.
      safe.push_back('_');
      name.remove_prefix(1);
      continue;
    }
    const char32_t c = scalar->scalar;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
        c == '*') {
      safe.push_back('_');
    } else {
      safe.append(name.substr(0, scalar->length));
    }
    name.remove_prefix(scalar->length);
  }
  const auto first = safe.find_first_not_of(". ");
  // Leading dots go too, so ".gitignore" becomes "gitignore"; a name of dots alone, such as "..",
  // becomes empty.
  safe = first == std::string::npos ? std::string() : safe.substr(first, safe.find_last_not_of(". ") - first + 1);
  if (safe.empty()) {
    safe = "attachment";
  } else if (actions_reserved_device(std::string_view(safe).substr(0, safe.find('.')))) {
    // The part before the first dot decides: "con.tar.gz" becomes "_con.tar.gz".
    safe.insert(0, "_");
  }
  const bool has_extension = safe != ".." && safe.find('.', 1) != std::string::npos;
  if (kind == "text" && !has_extension) safe += ".txt";
  return safe;
}

std::expected<ExportSource, std::string> load_export(core::Store& store, std::string_view id) {
  auto row = core::input_attachments::load_draft_attachment(store.connection(), id);
  if (!row && row.error().is_no_rows()) return std::unexpected(std::string(core::kAttachmentMissingMessage));
  if (!row) return std::unexpected(row.error().display());
  if (row->kind != "file" && row->kind != "text" && row->kind != "image") return std::unexpected(std::string(kNotAFile));
  auto bytes = core::verify_draft_attachment(store, id);
  if (!bytes) return std::unexpected(bytes.error().display());
  return ExportSource{safe_file_name(row->name, row->kind), std::move(*bytes)};
}

std::expected<fs::path, std::string> open_copy(core::Store& store, std::string_view id, OpenedInputs& opened) {
  auto source = load_export(store, id);
  if (!source) return std::unexpected(std::move(source.error()));
  // A folder that is not recorded goes with its handle, the copy in it.
  auto folder = core::HeldFolder::create(opened.temporary_root(), kCopyFolderPrefix);
  if (!folder) return std::unexpected(std::string(kFolderFailed));
  const fs::path copy = folder->path() / source->name;
  auto file = platform::File::create_new(copy);
  if (!file) return std::unexpected(std::string(kCopyFailed));
  if (!file->write_all(source->bytes) || !file->sync()) {
    // The file is closed before the return destroys the folder handle, which takes the partial
    // copy with it.
    file->close();
    return std::unexpected(std::string(kCopyWriteFailed));
  }
  // The path in `copy` was built beforehand, since the folder is moved from here.
  opened.add(std::move(*folder));
  file->close();
  return copy;
}

std::expected<bool, std::string> save_file(runtime::ProfileRuntime& runtime, std::string_view id,
                                           window::Dialogs& dialogs) {
  // The store is held for the load and not while the dialog waits for the user; the bytes stay in
  // memory meanwhile.
  auto source = runtime.with_store([&](core::Store& store) { return load_export(store, id); });
  if (!source) return std::unexpected(std::move(source.error()));
  auto chosen = dialogs.save_file(std::string(kSaveTitle), source->name);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // An empty choice is a cancel, answered as false and not as an error.
  if (!*chosen) return false;
  const fs::path& target = **chosen;
  if (!target.is_absolute()) return std::unexpected(std::string(kNotLocal));
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename() || parent == target) return std::unexpected(std::string(kSavePathInvalid));
  auto temporary = file_save::create_temporary(parent);
  if (!temporary) return std::unexpected(std::string(kSaveFileFailed));
  if (!temporary->file.write_all(source->bytes)) {
    // commit has not taken the temporary file yet, so it is removed here.
    temporary->file.close();
    (void)platform::remove_entry(temporary->path);
    return std::unexpected(std::string(kSaveWriteFailed));
  }
  auto committed = file_save::commit(std::move(*temporary), target);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return true;
}

}  // namespace kestrova::desktop::input::input_actions
