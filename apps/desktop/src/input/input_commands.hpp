#pragma once

// The front-end commands of the desktop's input, settings and appearance
// module, answered on the window thread.

#include <string>
#include <string_view>

#include "window/shell.hpp"

namespace kestrova::desktop::input {

// The refusal of an argument that is missing or does not read.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason);

// Answers the commands of this module; false for any other name (the request
// and responder are left untouched then).
bool handle_input_command(window::AppHandle& app, window::InvokeRequest& request, window::Responder& responder);

}  // namespace kestrova::desktop::input
