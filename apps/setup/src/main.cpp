// The setup program: one subcommand per run, its outcome in the result file and the exit code.

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "kestrova/install/install_record.hpp"
#include "kestrova/install/inspection.hpp"
#include "kestrova/install/webview_runtime.hpp"
#include "setup_main.hpp"

namespace {

namespace install = kestrova::install;
namespace fs = std::filesystem;

std::optional<std::string> setup_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

kestrova::setup::SetupOperations setup_operations(install::registry_access::Registry& registry) {
  kestrova::setup::SetupOperations operations;
  operations.webview = [] { return install::probe_webview_runtime(); };
  operations.inspect = [&registry](const install::Inputs& inputs,
                                   install::ResultValues& values) -> kestrova::core::TextResult<> {
    const install::SetupContext context{
        .registry = registry, .webview_installed = [] { return install::probe_webview_runtime().ready; }};
    auto inspection = install::inspection::inspect_installation(inputs, values, context);
    if (!inspection) return std::unexpected(std::move(inspection.error()));
    return {};
  };
  operations.shortcut = [](const fs::path& program, const std::string& instance,
                           bool desktop) -> kestrova::core::TextResult<> {
    auto record = install::install_record::open_installation(program, instance);
    if (!record) return std::unexpected(std::move(record.error()));
    record->desktop_shortcut = desktop;
    return install::install_record::write_install_record(program / install::kInstallRecordFile, *record);
  };
  return operations;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever escapes, even past the handler below, ends the run without a result file.
  std::set_terminate([] { ::_exit(kestrova::setup::kExitInternal); });
  try {
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto registry = install::registry_access::user_registry(setup_variable);
    return kestrova::setup::setup_main(arguments, setup_operations(*registry), std::cout, std::cerr);
  } catch (...) {
    ::_exit(kestrova::setup::kExitInternal);
  }
}
