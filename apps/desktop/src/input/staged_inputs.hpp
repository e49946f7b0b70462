#pragma once

// The front-end commands of staged inputs: staging pasted content, listing a
// draft's inputs with their availability, removing and discarding, the
// inputs a sent message carried, and opening, saving, previewing and reading
// one input.

#include <string_view>

#include "shell/commands.hpp"

namespace kestrova::desktop::input {

inline constexpr std::string_view kEncodedTooLong = "单个附件不能超过 20 MiB";
inline constexpr std::string_view kEncodedInvalid = "剪贴板内容无效";
inline constexpr std::string_view kInputUnavailable = "本地附件已缺失或改变，请移除后重新粘贴";
inline constexpr std::string_view kNotUtf8Text = "此附件不是 UTF-8 文本";
inline constexpr std::string_view kOpenedInputsMissing = "附件预览尚未就绪，请稍候再试。";
// The base64 length of 20 MiB, plus a small margin; checked before decoding.
inline constexpr std::size_t kMaxEncodedLength = 27962030;

void register_staged_input_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::input
