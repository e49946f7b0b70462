// The setup program: one subcommand per run, its outcome in the result file and the exit code.

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "kestrova/install/webview_runtime.hpp"
#include "setup_main.hpp"

namespace {

kestrova::setup::SetupOperations setup_operations() {
  kestrova::setup::SetupOperations operations;
  operations.webview = [] { return kestrova::install::probe_webview_runtime(); };
  return operations;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever escapes, even past the handler below, ends the run without a result file.
  std::set_terminate([] { ::_exit(kestrova::setup::kExitInternal); });
  try {
    const std::vector<std::string> arguments(argv, argv + argc);
    return kestrova::setup::setup_main(arguments, setup_operations(), std::cout, std::cerr);
  } catch (...) {
    ::_exit(kestrova::setup::kExitInternal);
  }
}
