#pragma once

// The studio's publication commands: the research page's gated requests and
// its catalog pages, the catalog of the active research
// project's publications (or a search of it), one publication's record and
// status, its archive switch, and the text or image of one of its files.
// Each body names one research service operation, sends it the command's
// arguments on a blocking worker under the call's profile lease, and answers
// the reply as it came, except where a command reads the reply itself.

#include <string_view>

#include "shell/commands.hpp"

namespace kestrova::desktop::studio {

inline constexpr std::string_view kOperationRefused = "此入口不支持该研究操作";
inline constexpr std::string_view kNotUtf8Text = "文件不是 UTF-8 文本";
inline constexpr std::string_view kImageRefused = "内嵌图表须为不超过 8 MiB 的 PNG、JPEG、WebP 或 SVG";
inline constexpr std::size_t kMaxImageBytes = 8388608;

void register_publication_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::studio
