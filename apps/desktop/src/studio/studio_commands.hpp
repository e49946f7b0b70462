#pragma once

// The studio commands that read and record what the front end sees of the
// studio: "studio_status" and "studio_view".

#include "shell/commands.hpp"

namespace kestrova::desktop::studio {

void register_studio_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::studio
