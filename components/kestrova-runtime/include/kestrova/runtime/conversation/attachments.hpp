#pragma once

// Attachments of a composer draft: pasted files and content the front end
// stages, each checked for its kind and MIME type and handed to the store,
// which keeps the private copy and the per-draft limits. Image attachments
// are the one kind whose content is inspected; the stored images are read
// back for the composer's preview.
//
// All operations block (file reads, decodes, SQLite): call them on a worker
// thread. Every error is the user's text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/runtime/conversation/path_reference.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::attachments {

// The record of one staged input as the front end receives it.
using Attachment = core::DraftAttachment;

inline constexpr std::size_t kMaxFilesPerPaste = 10;
inline constexpr std::uint64_t kMaxPixels = 40000000;
inline constexpr std::uint32_t kPreviewSide = 256;
inline constexpr std::string_view kSelectionMime = "application/vnd.kestrova.selection+json";

inline constexpr std::string_view kTooManyFiles = "一次最多添加 10 个附件";
inline constexpr std::string_view kFileTooLarge = "单个附件不能超过 20 MiB";
inline constexpr std::string_view kFileUnreadable = "无法读取剪贴板中的文件";
inline constexpr std::string_view kFileNotOpened = "无法打开剪贴板中的文件";
inline constexpr std::string_view kFileReadFailed = "文件读取失败";
inline constexpr std::string_view kFileNameInvalid = "文件名称无效";
inline constexpr std::string_view kTextNotUtf8 = "文本附件不是 UTF-8";
inline constexpr std::string_view kKindUnsupported = "不支持这种附件类型";

inline constexpr std::string_view kImageUnrecognised = "图片格式无法识别";
inline constexpr std::string_view kImageFormatUnsupported = "仅支持 PNG、JPEG 和 WebP 图片";
inline constexpr std::string_view kImageHeaderInvalid = "图片头部无效";
inline constexpr std::string_view kImageTooManyPixels = "图片不能超过 4000 万像素";
inline constexpr std::string_view kImageContentInvalid = "图片内容无效，未添加到草稿";
inline constexpr std::string_view kImageNotDecoded = "图片无法解码";
inline constexpr std::string_view kPreviewNotEncoded = "无法生成图片预览";

// Adds the pasted files `paths` to the draft, in order, under the store
// mutex for the whole batch. All or nothing: when one path fails, what this
// call added is taken out again (an attachment the draft already held and
// merely got back stays) and the failing path's text is answered.
TextResult<std::vector<Attachment>> add_file(ProfileRuntime& runtime, std::string_view draft_key,
                                             const std::vector<std::filesystem::path>& paths);

// Reads and stages one pasted file: a regular file (not a link) of at most
// 20 MiB by its metadata, its kind "image" by the extension png, jpg, jpeg
// or webp (any case), else "file". Used only by add_file.
TextResult<Attachment> add_one_file(core::Store& store, std::string_view draft_key,
                                    const std::filesystem::path& path);

// Stages content of kind "text", "file", "image" or "selection". The check
// runs before the store mutex is taken.
TextResult<Attachment> add_content(ProfileRuntime& runtime, std::string_view draft_key,
                                   std::string_view name, std::string_view kind, std::string_view bytes);

// The MIME type of content of `kind`, or why it is refused.
TextResult<std::string> content_mime(std::string_view kind, std::string_view bytes);

// "image/png", "image/jpeg" or "image/webp" for an acceptable image: a known
// signature, a readable header, at most kMaxPixels pixels (checked before any
// pixel is decoded), and a full decode. Names play no part.
TextResult<std::string> image_mime(std::string_view bytes);

struct StoredImage {
  std::string mime;
  std::string content;
};

// The stored image of attachment `id`, checked against its row and again as
// an image (outside the store mutex).
TextResult<StoredImage> read_image(ProfileRuntime& runtime, std::string_view id);

// A PNG of the attachment fitted into 256 by 256 pixels, aspect kept, each
// side rounded and at least 1; smaller images are scaled up.
TextResult<std::string> preview_image(ProfileRuntime& runtime, std::string_view id);

// "data:" mime ";base64," and the content in standard padded base64.
std::string data_url(std::string_view mime, std::string_view content);

}  // namespace kestrova::runtime::attachments

// An attachment as the front end receives it: keys in this order, absent
// optional keys left out.
template <>
struct kestrova::base::json::Describe<kestrova::core::DraftAttachment> {
  using T = kestrova::core::DraftAttachment;
  static constexpr std::string_view name = "Attachment";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("kind", &T::kind),
      field("mime", &T::mime),
      field("size", &T::size),
      field("unavailable", &T::unavailable, omit_when_absent),
      field("reference", &T::reference, omit_when_absent),
      field("selection", &T::selection, omit_when_absent),
  };
};
