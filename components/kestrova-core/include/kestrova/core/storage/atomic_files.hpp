#pragma once

// The one writer of JSON state files, and the link check that nearly every storage operation runs
// on its paths first.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/platform/files.hpp"

namespace kestrova::core {

inline constexpr std::string_view kLinkRefusedMessage = "研究路径不能包含链接或重解析点";

// Refuses `path` when it or any existing ancestor up to "/" is a symbolic link. Components that do
// not exist yet pass, so the check can run before something is created. Mount points are not links.
TextResult<> reject_reparse_points(const std::filesystem::path& path);

// A new, empty temporary file in `folder` named ".tmp" + six random letters and digits (see
// is_leftover_temporary_name), locked exclusively through its descriptor for as long as it is
// open: a file of such a name that nobody holds is a leftover. The caller writes, flushes and
// renames it, and removes it on failure.
struct TemporaryFile {
  std::filesystem::path path;
  platform::File file;
};
TextResult<TemporaryFile> create_temporary_file(const std::filesystem::path& folder);

// Removes the leftover temporary files in `folder` (their names as is_leftover_temporary_name
// tells) that no writer holds any longer: those of a writer killed before its rename. Files that
// are being written are left alone. Failures are ignored.
void remove_leftover_temporary_files(const std::filesystem::path& folder);

// A folder of ours inside `parent`, named `prefix` and six random letters and digits, held for as
// long as the handle lives: the lock file kHeldFolderLock inside it stays locked, so that a folder
// of that name nobody holds is known to be what a killed holder left (remove_abandoned_folders).
// When the handle goes, the folder is removed with everything in it (failures are ignored); one
// that was renamed to a name of another kind goes back under its prefix first, so that a removal
// cut short still leaves a folder known to be ours.
inline constexpr std::string_view kHeldFolderLock = ".kestrova-held";

class HeldFolder {
 public:
  static TextResult<HeldFolder> create(const std::filesystem::path& parent, std::string_view prefix);
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  const std::filesystem::path& path() const { return path_; }
  // Moves the held folder to `target` in its parent, only while nothing is there (file_exists
  // otherwise).
  platform::SysResult<void> rename_to(const std::filesystem::path& target);

 private:
  HeldFolder(std::filesystem::path path, std::string prefix, platform::File lock)
      : path_(std::move(path)), prefix_(std::move(prefix)), lock_(std::move(lock)) {}
  void remove();
  std::filesystem::path path_;
  std::string prefix_;
  platform::File lock_;
};

// Removes the folders of `prefix` (and six random letters and digits) in `parent` that nobody
// holds: those of holders that were killed, also one cut short before its lock file existed (the
// lock taken here keeps a maker still at work off it). Failures are ignored.
void remove_abandoned_folders(const std::filesystem::path& parent, std::string_view prefix);

// The lock of the folder `folder`, taken at once: its lock file opened (with `create`, made when
// missing), locked exclusively and still the file of its name. None when somebody holds it or the
// folder is gone. A clean-up holds it while it removes the folder.
std::optional<platform::File> take_folder_lock(const std::filesystem::path& folder, bool create);

// Writes `text` to `target` so that a reader finds either the previous file or the complete new
// one: the text goes to a fresh temporary file ".tmp" + six random letters and digits in the
// target's own (canonical) folder, which is flushed to the disk and then renamed over the target;
// the folder is flushed after the rename, and leftovers of earlier writers killed there are
// removed (remove_leftover_temporary_files). The target's folder must exist. On every failure the
// temporary file is removed again and the target keeps its previous content. Takes no lock:
// callers that read, change and write hold their own lock file around the call.
//
// `produce` makes the text once the target's path has been checked; its error is returned as is.
TextResult<> write_text_atomically(const std::filesystem::path& target,
                                   const std::function<TextResult<std::string>()>& produce);

// A check a record must pass before its JSON is written, such as a path field that must be valid
// UTF-8. Records with such a rule specialise it; the others pass.
template <class T>
struct JsonWriteCheck {
  static TextResult<> check(const T&) { return {}; }
};

// Writes `value` in the indented JSON form of stored files with write_text_atomically.
template <base::json::Encodable T>
TextResult<> write_json_atomically(const std::filesystem::path& target, const T& value) {
  return write_text_atomically(target, [&]() -> TextResult<std::string> {
    if (auto checked = JsonWriteCheck<T>::check(value); !checked) return std::unexpected(checked.error());
    return base::json::to_indented_string(value);
  });
}

// Reads one `T` from the whole text of a stored file; the error is the JSON reader's description
// with its position.
template <base::json::Encodable T>
TextResult<T> read_json_text(std::string_view text) {
  auto value = base::json::read<T>(text);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

// Moves a stored file that its reader refuses out of the way, so that the state it held can start
// again as if the file were absent: it is renamed beside itself to "<name>.invalid-<UTC time>"
// (a counter follows when that name is taken), never removed, so that nothing it held is lost, and
// one line on the standard error says where it went. A file that another reader moved first counts
// as moved; a failed rename answers its error and leaves the file in place. Only for files that the
// program can rebuild.
TextResult<> set_aside_unreadable(const std::filesystem::path& file);

// Whether `name` is the name of a temporary file of the writer: ".tmp" followed by exactly six
// letters or digits. A crash between creating one and the rename leaves it behind; listings that
// must find a folder empty or unchanged ignore such files.
bool is_leftover_temporary_name(std::string_view name);

}  // namespace kestrova::core
