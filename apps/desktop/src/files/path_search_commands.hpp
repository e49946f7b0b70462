#pragma once

// The composer's search-as-you-type over the file names below the draft's
// folders: path_search_start opens a session (runtime's path_search) over
// the canonical search roots and answers its id, its results going to the
// page's channel; path_search_update sends the next query; path_search_stop
// ends the session.

#include <filesystem>
#include <vector>

#include "shell/commands.hpp"

namespace kestrova::desktop::path_search_commands {

// The search roots of `paths`: each canonicalised (a path that cannot be, or
// that is no folder, is left out), in path order, without repeats and
// without a path inside another one of the list. Blocks (file system).
std::vector<std::filesystem::path> check_roots(const std::vector<std::filesystem::path>& paths);

void register_path_search_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::path_search_commands
