/*
 * Stores and reads the recovery record of an uninstall, which recovery looks for in the program
 * folder to finish an interrupted run.
 */
#include "kestrova/install/removal.hpp"

#include "kestrova/install/steps.hpp"

namespace kestrova::install {

TextResult<Removal> parse_removal(std::string_view bytes) { return core::read_json_text<Removal>(bytes); }

// The target comes from the record itself, so the file lands in the folder it describes. The step
// is reported only after the write has succeeded.
TextResult<> save_removal(const Removal& removal) {
  const std::filesystem::path target = std::filesystem::path(removal.record.program) / kRemovalRecordFile;
  if (auto written = core::write_json_atomically(target, removal); !written) return written;
  return step_reached();
}

}  // namespace kestrova::install

// Covers the paths of the embedded install record and each market location; the first failure is
// returned.
kestrova::core::TextResult<> kestrova::core::JsonWriteCheck<kestrova::install::Removal>::check(
    const kestrova::install::Removal& removal) {
  if (auto checked = JsonWriteCheck<install::installation::Record>::check(removal.record); !checked) return checked;
  for (const auto& market : removal.markets) {
    if (auto checked = JsonWriteCheck<MarketLocation>::check(market); !checked) return checked;
  }
  return {};
}
