#include "update/update_install.hpp"

#include <limits>

#include "kestrova/install/inspection.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/platform/file_info.hpp"

namespace kestrova::desktop::update {

InstallEnvironment InstallEnvironment::of_user(
    const std::function<std::optional<std::string>(std::string_view)>& variable) {
  std::shared_ptr<install::registry_access::Registry> registry = install::registry_access::user_registry(variable);
  InstallEnvironment environment;
  environment.registry = [registry]() -> install::registry_access::Registry& { return *registry; };
  return environment;
}

}  // namespace kestrova::desktop::update

namespace kestrova::desktop::update::update_install {

namespace fs = std::filesystem;

namespace {

std::uint64_t install_installed_bytes(const install::installation::Record& record) {
  std::uint64_t total = 0;
  for (const auto& [key, entry] : record.package.files) {
    total = entry.size_bytes > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + entry.size_bytes;
  }
  return total;
}

// Why the registered installation cannot take `candidate` now; empty when it can.
std::optional<std::string> install_blocking_reason(const Updates& updates, const UpdateCandidate& candidate,
                                                   InstallEnvironment& environment) {
  auto program = install::registration::read_registration(environment.registry(), updates.instance());
  if (!program) return std::move(program.error());
  if (!*program) return std::string(kNotInstalledByInstaller);
  auto record = install::install_record::open_installation(**program, updates.instance());
  if (!record) return std::move(record.error());
  const fs::path default_market = updates.root() / "market-data";
  auto market = install::inspection::resolve_market_location(updates.root(), default_market, updates.instance());
  if (!market) return std::move(market.error());
  const install::Locations locations{fs::path(record->program).native(), updates.root().native(), market->native()};
  const install::budget::BudgetInputs inputs{install_installed_bytes(*record),
                                             !platform::path_info(*market / "index.json"), false};
  auto targets = install::budget::target_volume_budget(candidate.saved.budget, locations, environment.folders, inputs);
  if (!targets) return std::move(targets.error());
  auto space = install::budget::check_space(*targets, environment.volumes);
  if (!space) return std::move(space.error());
  return std::nullopt;
}

}  // namespace

core::TextResult<> check_installable(Updates& updates, InstallEnvironment& environment) {
  // 1.
  const CandidateHandle candidate = updates.candidate();
  if (!candidate) return std::unexpected(std::string(kDownloadFirst));
  if (!updates.config()) return std::unexpected(std::string(kUpdateUnconfigured));
  // 2-3. Verified on the shared handle, without the slot's mutex.
  if (auto verified = update_candidate::verify(*candidate, updates.config()->update_public_key); !verified) {
    CandidateHandle taken;
    updates.change_candidate([&](CandidateHandle& slot) {
      if (slot != candidate) return;
      taken = std::move(slot);
      slot.reset();
    });
    if (taken) (void)update_candidate::discard(*taken, updates.root());
    update_commands::record_failure(updates, verified.error());
    return std::unexpected(std::move(verified.error()));
  }
  // 4. The slot must still hold that candidate.
  std::optional<std::string> reason;
  if (updates.candidate() != candidate) {
    reason = std::string(kDownloadFirst);
  } else {
    reason = install_blocking_reason(updates, *candidate, environment);
  }
  // 5.
  if (reason) {
    update_commands::set_phase(updates, kPhaseBlocked, 100, *reason);
    return std::unexpected(std::move(*reason));
  }
  return {};
}

}  // namespace kestrova::desktop::update::update_install
