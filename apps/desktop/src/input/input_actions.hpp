#pragma once

// Opening and saving staged inputs. Both work on the bytes of the stored
// copy after checking them against the input's row, under an export name
// that every file system here accepts: opening writes a temporary copy into
// a "kestrova-input-" folder of the system's temporary folder (recorded in
// OpenedInputs and deleted at exit), saving commits a temporary file over the
// target the user picked.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/lib.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "window/dialogs.hpp"

namespace kestrova::desktop::input::input_actions {

inline constexpr std::string_view kNotAFile = "此引用不是文件附件";
inline constexpr std::string_view kFolderFailed = "无法创建附件预览目录";
inline constexpr std::string_view kCopyFailed = "无法创建附件预览副本";
inline constexpr std::string_view kCopyWriteFailed = "附件副本写入失败";
inline constexpr std::string_view kSaveTitle = "图片另存为";
inline constexpr std::string_view kNotLocal = "请选择本地保存位置";
inline constexpr std::string_view kSavePathInvalid = "保存路径无效";
inline constexpr std::string_view kSaveFileFailed = "无法创建保存文件";
inline constexpr std::string_view kSaveWriteFailed = "附件复制失败";
inline constexpr std::string_view kOpenInterrupted = "打开附件被中断";
inline constexpr std::string_view kSaveInterrupted = "另存为操作被中断";
inline constexpr std::string_view kCopyFolderPrefix = "kestrova-input-";

// The temporary folders of the copies that input_open made in this run, each
// held while it is recorded (core::HeldFolder), so that the folders of a
// desktop that was killed are known for what they are. Managed from
// start-up, which removes the folders nobody holds; cleared once by the
// ordered exit.
class OpenedInputs {
 public:
  // Copies go into `temporary_root` (the system's temporary folder when empty).
  explicit OpenedInputs(std::filesystem::path temporary_root = {});

  const std::filesystem::path& temporary_root() const { return root_; }
  void add(core::HeldFolder folder);
  std::vector<std::filesystem::path> folders() const;
  // Deletes every recorded folder with its copy; a folder that cannot be
  // deleted stays behind. The list is empty afterwards.
  void clear();

 private:
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::vector<core::HeldFolder> folders_;
};

struct ExportSource {
  std::string name;
  std::string bytes;
};

// The export name of an input: its last path segment, with control
// characters and < > : " | ? * replaced by "_", trimmed of dots and blanks
// ("attachment" when nothing is left), "_" before a reserved device name,
// and ".txt" after a text input's name without an extension.
std::string safe_file_name(std::string_view name, std::string_view kind);

// The export name and verified bytes of a "file", "text" or "image" input.
// The caller holds the store.
std::expected<ExportSource, std::string> load_export(core::Store& store, std::string_view id);

// Writes the temporary copy of input `id` and records its folder; answers
// the copy's path. The caller holds the store.
std::expected<std::filesystem::path, std::string> open_copy(core::Store& store, std::string_view id,
                                                            OpenedInputs& opened);

// The save of input `id` to a place picked in `dialogs`: true when saved,
// false when the user cancelled. Blocks on the dialog: a worker thread.
std::expected<bool, std::string> save_file(runtime::ProfileRuntime& runtime, std::string_view id,
                                           window::Dialogs& dialogs);

}  // namespace kestrova::desktop::input::input_actions
