/*
 * Wraps each file dialog's arguments in a request and passes it to the virtual show, so an
 * implementation supplies only that one method. Calls for a single path narrow the returned list
 * through dialogs_first; the others return it whole.
 */
#include "window/dialogs.hpp"

namespace kestrova::desktop::window {
namespace {

std::expected<std::optional<std::filesystem::path>, std::string> dialogs_first(DialogAnswer answer) {
  if (!answer) return std::unexpected(answer.error());
  // A cancel is a success without a path, so callers must check the optional as well as the
  // expected.
  if (answer->empty()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(answer->front());
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> Dialogs::pick_folder(std::string title,
                                                                                       std::optional<std::filesystem::path> start) {
  return dialogs_first(show(FolderRequest{std::move(title), std::move(start), false}));
}

DialogAnswer Dialogs::pick_folders(std::string title) { return show(FolderRequest{std::move(title), std::nullopt, true}); }

DialogAnswer Dialogs::open_files(std::string title, std::vector<FileFilter> filters) {
  return show(OpenFilesRequest{std::move(title), std::move(filters), true});
}

std::expected<std::optional<std::filesystem::path>, std::string> Dialogs::save_file(std::string title, std::string file_name,
                                                                                     std::vector<FileFilter> filters) {
  return dialogs_first(show(SaveRequest{std::move(title), std::move(file_name), std::nullopt, std::move(filters)}));
}

void ScriptedDialogs::push(DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

// Returns a copy made under the lock, so the caller can walk it while other threads call show.
std::vector<DialogRequest> ScriptedDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Dialogs::message also uses up an answer, though it discards it: for a message followed by
// pick_folder, the folder must be the second answer pushed.
DialogAnswer ScriptedDialogs::show(const DialogRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  if (answers_.empty()) return std::vector<std::filesystem::path>{};
  DialogAnswer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

}  // namespace kestrova::desktop::window
