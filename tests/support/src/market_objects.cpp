/*
 * Reads market-data objects from the checkout as raw bytes and groups them under dataset names,
 * split into a free and a paid set.
 */
#include "kestrova/test_support/market_objects.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kestrova::test_support::market_objects {

std::filesystem::path folder() { return std::filesystem::path(KESTROVA_CHECKOUT_DIR) / "tests/support/market-data"; }

std::string read(const std::string& name) {
  std::ifstream in(folder() / name, std::ios::binary);
  // A missing file throws here; otherwise it would pass as an empty object.
  if (!in) throw std::runtime_error("the market-data object " + name + " is missing");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<FixtureDataset> free_datasets() {
  // A dataset may span several objects, as the daily bars do.
  return {{"raw/market/calendar", {read("calendar.parquet")}},
          {"raw/market/bars_1d_equity", {read("bars_1d_equity-1.parquet"), read("bars_1d_equity-2.parquet")}}};
}

std::vector<FixtureDataset> paid_datasets() { return {{"raw/market/bars_1m_equity", {read("bars_1m_equity.parquet")}}}; }

}  // namespace kestrova::test_support::market_objects
