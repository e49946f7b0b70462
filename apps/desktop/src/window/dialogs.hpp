#pragma once

// Native dialogs. Each call blocks its caller until the user answers, so it is
// made from a blocking worker thread; the dialog itself runs on the window
// thread. A call made on the window thread itself (the set-up hook) runs the
// dialog's own modal loop in place.

#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrova::desktop::window {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "csv", "png"
};

enum class MessageKind { info, warning, error };

struct MessageRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
};
struct FolderRequest {
  std::string title;
  std::optional<std::filesystem::path> start;
  bool multiple = false;
};
struct OpenFilesRequest {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = true;
};
struct SaveRequest {
  std::string title;
  std::string file_name;
  std::optional<std::filesystem::path> start;
  std::vector<FileFilter> filters;
};
using DialogRequest = std::variant<MessageRequest, FolderRequest, OpenFilesRequest, SaveRequest>;

// The chosen paths; empty when the user cancelled. A dialog that cannot be
// shown answers an error text.
using DialogAnswer = std::expected<std::vector<std::filesystem::path>, std::string>;

class Dialogs {
 public:
  static constexpr std::string_view kOnWindowThread = "对话框不能在窗口线程上等待";
  virtual ~Dialogs() = default;
  virtual DialogAnswer show(const DialogRequest& request) = 0;

  void message(std::string title, std::string text, MessageKind kind = MessageKind::info) {
    (void)show(MessageRequest{std::move(title), std::move(text), kind});
  }
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(std::string title,
                                                                                std::optional<std::filesystem::path> start = {});
  DialogAnswer pick_folders(std::string title);
  DialogAnswer open_files(std::string title, std::vector<FileFilter> filters);
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(std::string title, std::string file_name,
                                                                              std::vector<FileFilter> filters = {});
};

// The dialogs of tests: each call takes the next scripted answer (cancel when
// none is left) and records its request. Thread-safe.
class ScriptedDialogs final : public Dialogs {
 public:
  void push(DialogAnswer answer);
  std::vector<DialogRequest> requests() const;
  DialogAnswer show(const DialogRequest& request) override;

 private:
  mutable std::mutex mutex_;
  std::deque<DialogAnswer> answers_;
  std::vector<DialogRequest> requests_;
};

}  // namespace kestrova::desktop::window
