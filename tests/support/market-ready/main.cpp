// Makes the market data of a desktop's data root ready, as a finished first
// download would leave it, for real-desktop checks that send research work:
// a plan of one small daily dataset, its object written into the market
// store, activated for the selection of the given account service.
//
//   kestrova-market-ready <data folder> <instance id> <account service address>
// Prints "ready <market folder>" on success; an error text and exit code 1
// otherwise.

#include <fstream>
#include <iostream>
#include <string>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/market/data_store.hpp"

namespace fs = std::filesystem;
namespace runtime = kestrova::runtime;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kestrova-market-ready <data folder> <instance id> <account service address>\n";
    return 2;
  }
  const fs::path data_dir = argv[1];
  const std::string instance = argv[2];
  const runtime::account::AccountClient client =
      runtime::account::load_service_config(instance, std::nullopt, std::string(argv[3]), std::nullopt, {});
  auto location = kestrova::core::storage_paths::read_market_location(data_dir, client.root());
  if (!location) {
    std::cerr << location.error() << "\n";
    return 1;
  }
  const fs::path market = location->path;
  const std::string content = "date,close\n2024-12-31,10.5\n";
  const std::string digest = kestrova::base::sha256_hex(content);
  fs::create_directories(market / "objects");
  {
    std::ofstream out(market / "objects" / (digest + ".parquet"), std::ios::binary);
    out << content;
  }
  runtime::DataPlan plan;
  plan.request.release_id = kestrova::base::sha256_hex("fixture release");
  plan.request.dataset_ids = {"raw/market/bars_1d_equity"};
  plan.request.dates = {"2024-01-01", "2024-12-31"};
  runtime::DatasetPlan dataset;
  dataset.view.dataset_id = "raw/market/bars_1d_equity";
  dataset.view.name = "日线";
  dataset.view.date_mode = "daily";
  dataset.view.dates = runtime::DataRange{"2024-01-02", "2024-12-31"};
  dataset.manifest_sha256 = kestrova::base::sha256_hex("fixture manifest");
  dataset.spec = nlohmann::json::object();
  runtime::DataFile file;
  file.sha256 = digest;
  file.size_bytes = content.size();
  file.partition = "all";
  dataset.files.push_back(std::move(file));
  plan.datasets.push_back(std::move(dataset));
  runtime::DataServiceStatus status;
  auto activated = runtime::data_store::activate(market, runtime::data_local::selection_key(client), status, plan);
  if (!activated) {
    std::cerr << activated.error() << "\n";
    return 1;
  }
  std::cout << "ready " << market.string() << std::endl;
  return 0;
}
