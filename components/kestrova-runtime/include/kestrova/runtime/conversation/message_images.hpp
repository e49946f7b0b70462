#pragma once

// Images that a message shows by path. Only plain files inside one of the
// thread's project folders or its working directory are read, at most
// 20 MiB, and only PNG, JPEG, WebP or a plain SVG document; everything else
// is refused with the text the front end shows in place of the image.
//
// An SVG passes substring checks only: it is safe as the source of an image
// element and nowhere else (never inline, in an object or in a frame).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::message_images {

inline constexpr std::uint64_t kMaxImageBytes = 20971520;
inline constexpr std::uint64_t kMaxSvgBytes = 1048576;

inline constexpr std::string_view kPathInvalid = "图片路径无效";
inline constexpr std::string_view kNetworkPath = "不自动读取网络或设备路径图片";
inline constexpr std::string_view kNotFound = "图片不存在或无法访问";
inline constexpr std::string_view kNotOpened = "图片无法打开";
inline constexpr std::string_view kNoMetadata = "图片信息无法读取";
inline constexpr std::string_view kNotAFile = "请选择图片文件";
inline constexpr std::string_view kReadFailed = "图片读取失败";
inline constexpr std::string_view kTooLarge = "图片超过 20 MiB，请打开原文件查看";
inline constexpr std::string_view kOutsideRoots = "仅自动显示当前会话或项目目录中的图片";
inline constexpr std::string_view kSvgTooLarge = "SVG 超过 1 MiB，请打开原文件查看";
inline constexpr std::string_view kSvgEncoding = "SVG 编码无效";
inline constexpr std::string_view kSvgInvalid = "SVG 内容无效";
inline constexpr std::string_view kRasterInvalid = "图片无效，仅支持不超过 4000 万像素的 PNG、JPEG、WebP";

// The data URL of the image at `path` (as the message wrote it) for thread
// `thread_id`; the roots are its project folders, then its working directory.
TextResult<std::string> load_image(ProfileRuntime& runtime, std::string_view thread_id, std::string_view path);

// The data URL of `path`, relative to `working_directory` unless absolute,
// when its canonical form lies inside one of `roots` (taken in order).
// Paths beginning with any two of "/" and "\" are refused before any file
// access.
TextResult<std::string> read_allowed_image(const std::filesystem::path& working_directory,
                                           const std::vector<std::filesystem::path>& roots,
                                           std::string_view path);

// The MIME type of an image file's content; `is_svg` by its extension.
TextResult<std::string> check_image_bytes(std::string_view content, bool is_svg);

}  // namespace kestrova::runtime::message_images

namespace kestrova::runtime::workspace_paths {

// The thread's working directory for path operations: its project's first
// folder or its own folder, refused when it or an ancestor is a link.
TextResult<std::filesystem::path> open_directory(ProfileRuntime& runtime, std::string_view thread_id);

}  // namespace kestrova::runtime::workspace_paths
