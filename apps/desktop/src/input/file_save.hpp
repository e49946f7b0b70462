#pragma once

// Saving a file to a place the user chose: the content goes to a temporary
// file beside the target (".tmp" and six random letters and digits), which is
// flushed and then renamed over the target. The target is either replaced
// whole or left as it was; the temporary file never outlives the save.
// Shared by every save of the desktop (staged inputs, linked files, exports).
// The saved file gets the mode the user's creation mask gives a new file, as
// the user's other programs' files do, not the desktop's private one.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova/platform/files.hpp"

namespace kestrova::desktop::file_save {

inline constexpr std::string_view kFlushFailed = "保存文件失败";
inline constexpr std::string_view kMoveFailed = "无法完成保存，请检查目标文件是否被占用";

struct TemporaryFile {
  platform::File file;
  std::filesystem::path path;
};

// `count` random ASCII letters and digits.
std::string random_name_part(std::size_t count);

// A new temporary file in `folder`, open for writing.
platform::SysResult<TemporaryFile> create_temporary(const std::filesystem::path& folder);

// Flushes `temporary` ("保存文件失败") and moves it over `target`, replacing
// a file there ("无法完成保存，请检查目标文件是否被占用"). Consumes the temporary
// file: on either failure it is deleted.
std::expected<void, std::string> commit(TemporaryFile temporary, const std::filesystem::path& target);

}  // namespace kestrova::desktop::file_save
