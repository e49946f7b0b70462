#pragma once

// Files copied in a file manager, and an image copied as an image, pasted
// into the composer: the clipboard's file list or its PNG read through the
// window layer's clipboard, tolerating an owner that answers late and
// noticing a clipboard that changes during the read, then attached to the
// draft. The desktop never writes the clipboard.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}
namespace kestrova::desktop::window {
class Clipboard;
}

namespace kestrova::desktop::clipboard_files {

inline constexpr std::size_t kMaxFiles = 10;

inline constexpr std::string_view kChanged = "剪贴板内容已变化，请重新粘贴";
inline constexpr std::string_view kBusy = "剪贴板正被其他程序使用，请重试粘贴";
inline constexpr std::string_view kUnreadable = "暂时无法读取剪贴板文件，请重新复制后粘贴";
inline constexpr std::string_view kEmptyList = "剪贴板文件列表为空，请重新复制后粘贴";
inline constexpr std::string_view kTooMany = "一次最多添加 10 个附件";
inline constexpr std::string_view kEmptyPath = "剪贴板文件路径为空，请重新复制后粘贴";
inline constexpr std::string_view kBadEncoding = "文件路径编码无效";
inline constexpr std::string_view kInterrupted = "剪贴板读取被中断";
inline constexpr std::string_view kNoClipboard = "剪贴板服务尚未就绪，无法读取剪贴板文件";
inline constexpr std::string_view kImageUnreadable = "无法读取剪贴板中的图片，请重新复制后粘贴";
// The name of a pasted image, which the clipboard does not name: this stem
// and the extension of the image's type.
inline constexpr std::string_view kPastedImageStem = "粘贴的图片";

struct ReadTimings {
  // From taking the read lock to the last attempt.
  std::chrono::milliseconds budget{350};
  std::chrono::milliseconds pause{15};
  // For an image's content once the owner offers one: its bytes can be many
  // MiB, handed over in parts.
  std::chrono::milliseconds image_transfer{10000};
  // For the window's own count of owner changes to catch up with the
  // display, at the read's start and after the content came.
  std::chrono::milliseconds settle{1000};
};

// The paths of a file list in `target`'s form ("x-special/gnome-copied-files":
// an action line, then one URI a line; "text/uri-list": one URI a line,
// "#" lines skipped), in order. Entries that are not local file URIs are
// left out. Failures: kEmptyList, kTooMany, kEmptyPath, kBadEncoding.
std::expected<std::vector<std::string>, std::string> parse_file_list(std::string_view target, std::string_view data);

// The clipboard's file list, empty when it offers none. Blocks for at most
// about the budget plus one pause and two settlings; one read of the process
// at a time.
std::expected<std::vector<std::string>, std::string> read_paths(window::Clipboard& clipboard,
                                                                ReadTimings timings = {});

// read_paths, then the files attached to `draft` (all or none); answers the
// attachments as JSON.
std::expected<nlohmann::json, std::string> stage(window::Clipboard& clipboard, runtime::ProfileRuntime& runtime,
                                                 std::string_view draft, ReadTimings timings = {});

// The clipboard's image when it offers "image/png", none when it does not;
// read as read_paths reads a file list, and never more than a staged input
// may hold. Failures: kChanged, kBusy, kImageUnreadable, and the staged
// inputs' "单个附件不能超过 20 MiB" for a larger content (left unread).
std::expected<std::optional<std::string>, std::string> read_image(window::Clipboard& clipboard,
                                                                  ReadTimings timings = {});

// The name a pasted image is staged under: kPastedImageStem with ".jpg" or
// ".webp" by the type its content begins with, else ".png" (an owner may
// offer any image as "image/png").
std::string pasted_image_name(std::string_view bytes);

// read_image, then the image staged to `draft` as pasted content of kind
// "image" named by pasted_image_name (the staged inputs' own size and image
// checks); answers the attachment in a list, empty without an image.
std::expected<nlohmann::json, std::string> stage_image(window::Clipboard& clipboard, runtime::ProfileRuntime& runtime,
                                                       std::string_view draft, ReadTimings timings = {});

// input_clipboard_files and input_clipboard_image.
void register_clipboard_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::clipboard_files
