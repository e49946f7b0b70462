#pragma once

// The setup program as a whole: the operations of its subcommands over the system (the user's
// registry store, the real folders and the web view probe), and its entry. The program's main and
// the crash tests' build of it, which installs a step hook first, both call setup_program.

#include "kestrova/install/registry_access.hpp"
#include "setup_command.hpp"

namespace kestrova::setup {

// The subcommands' operations over `registry`, which must outlive the table.
SetupOperations system_setup_operations(install::registry_access::Registry& registry);

// One run over argv: the exit code. Whatever escapes ends the run without a result file
// (kExitInternal).
int setup_program(int argc, char** argv);

}  // namespace kestrova::setup
