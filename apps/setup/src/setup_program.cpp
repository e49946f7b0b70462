#include "setup_program.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "kestrova/install/credentials.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/install_transaction.hpp"
#include "kestrova/install/inspection.hpp"
#include "kestrova/install/recovery.hpp"
#include "kestrova/install/transaction.hpp"
#include "kestrova/install/uninstall.hpp"
#include "kestrova/install/webview_runtime.hpp"
#include "kestrova/platform/file_modes.hpp"
#include "setup_main.hpp"

namespace kestrova::setup {

namespace {

namespace install_transaction = install::install_transaction;

std::optional<std::string> setup_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

install::SetupContext setup_context(install::registry_access::Registry& registry) {
  return install::SetupContext{.registry = registry,
                               .webview_installed = [] { return install::probe_webview_runtime().ready; }};
}

// The data root of a job folder: a job lies in <data root>/temp/setup/<short name>.
fs::path setup_job_application(const fs::path& job) {
  fs::path folder = job;
  while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  return folder.parent_path().parent_path().parent_path();
}

}  // namespace

SetupOperations system_setup_operations(install::registry_access::Registry& registry) {
  SetupOperations operations;
  operations.webview = [] { return install::probe_webview_runtime(); };
  // Every command that judges an installation first settles what a killed run left there.
  operations.inspect = [&registry](const install::Inputs& inputs, install::ResultValues& values) -> TextResult<> {
    if (auto recovered = install::recovery::recover_before_inspection(inputs, registry); !recovered) return recovered;
    auto inspection = install::inspection::inspect_installation(inputs, values, setup_context(registry));
    if (!inspection) return std::unexpected(std::move(inspection.error()));
    return {};
  };
  operations.prepare = [&registry](const install::Inputs& inputs, install::ResultValues& values) -> TextResult<fs::path> {
    if (auto recovered = install::recovery::recover_before_inspection(inputs, registry); !recovered) {
      return std::unexpected(std::move(recovered.error()));
    }
    const install::SetupContext context = setup_context(registry);
    auto inspection = install::inspection::inspect_installation(inputs, values, context);
    if (!inspection) return std::unexpected(std::move(inspection.error()));
    auto job = install_transaction::prepare_install(inspection->package, inspection->locations, context);
    if (!job) return std::unexpected(std::move(job.error()));
    return fs::path(job->folder);
  };
  operations.commit = [&registry](const fs::path& job) -> TextResult<fs::path> {
    auto transaction = install::transaction::load_transaction(job);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto record = install_transaction::commit_install(std::move(*transaction), setup_context(registry));
    if (!record) return std::unexpected(std::move(record.error()));
    return fs::path(record->program);
  };
  operations.cancel = [&registry](const fs::path& job) -> TextResult<> {
    // The job's data root stays locked from before the job is read until the cancel is done.
    const fs::path application = setup_job_application(job);
    auto lock = install::install_record::acquire_runtime_lock(application, install::LockMode::exclusive);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto transaction = install::transaction::load_transaction(job);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (!install::transaction::same_path(fs::path(transaction->locations.application), application)) {
      return std::unexpected(std::string(install::kTransactionFolderMismatch));
    }
    return install_transaction::cancel_install(std::move(*transaction), registry);
  };
  operations.recover = [&registry](const fs::path& application, const std::string& instance) -> TextResult<> {
    return install_transaction::recover_install(application, instance, registry);
  };
  operations.shortcut = [&registry](const fs::path& program, const std::string& instance, bool desktop) -> TextResult<> {
    if (auto recovered = install::recovery::recover_installation(program, instance, registry); !recovered) return recovered;
    auto record = install::install_record::open_installation(program, instance);
    if (!record) return std::unexpected(std::move(record.error()));
    record->desktop_shortcut = desktop;
    // The program folder stays readable as the user's files are.
    const platform::UserCreationMask shared;
    return install::install_record::write_install_record(program / install::kInstallRecordFile, *record);
  };
  operations.uninstall_inspect = [&registry](const fs::path& program,
                                             const std::string& instance) -> TextResult<UninstallTarget> {
    if (auto recovered = install::recovery::recover_installation(program, instance, registry); !recovered) {
      return std::unexpected(std::move(recovered.error()));
    }
    auto removal = install::uninstall::inspect_uninstall(program, instance);
    if (!removal) return std::unexpected(std::move(removal.error()));
    UninstallTarget target;
    target.application = fs::path(removal->record.application);
    target.all_data = removal->all_data;
    for (const auto& market : removal->markets) target.markets.emplace_back(market.path);
    return target;
  };
  operations.uninstall = [&registry](const fs::path& program, const std::string& instance,
                                     bool all_data) -> TextResult<std::vector<fs::path>> {
    if (auto recovered = install::recovery::recover_installation(program, instance, registry); !recovered) {
      return std::unexpected(std::move(recovered.error()));
    }
    auto removal = install::uninstall::inspect_uninstall(program, instance);
    if (!removal) return std::unexpected(std::move(removal.error()));
    auto retained = install::uninstall::run_uninstall(*removal, all_data, registry);
    if (!retained) return std::unexpected(std::move(retained.error()));
    return std::vector<fs::path>(retained->begin(), retained->end());
  };
  operations.fixture_credentials = [](const std::string& instance) -> TextResult<> {
    return install::credentials::clean_product_credentials(instance);
  };
  return operations;
}

int setup_program(int argc, char** argv) {
  // The data root and what the program makes there are the user's alone, whatever mask the
  // installer front end started it with; the program folder is written with that mask
  // (UserCreationMask) and stays readable.
  platform::make_created_files_private();
  // Whatever escapes, even past the handler below, ends the run without a result file.
  std::set_terminate([] { ::_exit(kExitInternal); });
  try {
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto registry = install::registry_access::user_registry(setup_variable);
    return setup_main(arguments, system_setup_operations(*registry), std::cout, std::cerr);
  } catch (...) {
    ::_exit(kExitInternal);
  }
}

}  // namespace kestrova::setup
