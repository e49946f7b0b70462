#pragma once

// The global search box: conversation threads found by keywords in the
// profile's conversation store.

#include "shell/commands.hpp"

namespace kestrova::desktop::global_search_commands {

// search_conversations.
void register_global_search_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::global_search_commands
