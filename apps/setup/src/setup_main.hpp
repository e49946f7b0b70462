#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "setup_command.hpp"

namespace kestrova::setup {

// One run of the setup program over `arguments` (argv, the program name first); answers the exit
// code. "--version" alone prints "kestrova-setup <version>". Otherwise: parse the command line
// (help and usage errors end here); without --result nothing runs (kExitUsage); run the subcommand,
// add "status" ("ok" or "error") and the failure's "error", and write the result file: kExitSuccess
// or kExitFailed when it was written, kExitNoResult when it could not be. An exception escaping the
// subcommand answers kExitInternal, with no file written.
int setup_main(const std::vector<std::string>& arguments, const SetupOperations& operations, std::ostream& out,
               std::ostream& error);

}  // namespace kestrova::setup
