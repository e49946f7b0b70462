#pragma once

// The front-end commands of the desktop's input, settings and appearance
// module, answered on the window thread.

#include <string>
#include <string_view>

#include "window/shell.hpp"

namespace kestrova::desktop::input {

// The active runtime is not open yet (the start-up has not finished).
inline constexpr std::string_view kRuntimeNotReady = "本地工作区尚未就绪，请稍候再试。";
// A worker task of a store read or write failed.
inline constexpr std::string_view kInterrupted = "本地数据操作被中断";

// The refusal of an argument that is missing or does not read.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason);

// Answers the commands of this module; false for any other name (the request
// and responder are left untouched then).
bool handle_input_command(window::AppHandle& app, window::InvokeRequest& request, window::Responder& responder);

}  // namespace kestrova::desktop::input
