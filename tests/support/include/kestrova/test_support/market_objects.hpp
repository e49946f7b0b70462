#pragma once

// The market-data objects of the fixture plans: small real Parquet files,
// committed with their generator in tests/support/market-data (generate.py),
// read from the source tree. The free plan holds the trading calendar and the
// daily equity bars of the first half of 2024 (two objects, by quarter); the
// paid plan adds one day of minute bars.

#include <filesystem>
#include <string>
#include <vector>

#include "kestrova/test_support/data_service.hpp"

namespace kestrova::test_support::market_objects {

// tests/support/market-data of the checkout.
std::filesystem::path folder();

// The bytes of the object `name` ("bars_1d_equity-1.parquet", ...).
std::string read(const std::string& name);

// "raw/market/calendar" and "raw/market/bars_1d_equity", in this order.
std::vector<FixtureDataset> free_datasets();
// "raw/market/bars_1m_equity".
std::vector<FixtureDataset> paid_datasets();

}  // namespace kestrova::test_support::market_objects
