#pragma once

// The front-end commands of the desktop's input, settings and appearance
// module, put into the command registry.

#include <string_view>

#include "shell/commands.hpp"

namespace kestrova::desktop::input {

// The active runtime is not open yet (the start-up has not finished).
inline constexpr std::string_view kRuntimeNotReady = "本地工作区尚未就绪，请稍候再试。";

void register_input_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::input
