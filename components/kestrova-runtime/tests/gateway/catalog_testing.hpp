#pragma once

// What the provider catalog's tests share: a small catalog document of two
// providers, and the file helpers of the profile tests.

#include <string>

#include <nlohmann/json.hpp>

#include "../profiles/profiles_testing.hpp"

namespace kestrova::runtime::testing {

using profiles_testing::read_file;
using profiles_testing::TempDir;
using profiles_testing::write_file;

// One catalog model with two reasoning options.
inline nlohmann::json catalog_model(const std::string& id, const std::string& base_url = "https://api.example.com/v1") {
  return {
      {"name", "Model " + id},
      {"model", id},
      {"protocol", "chat_completions"},
      {"base_url", base_url},
      {"image", true},
      {"fast", false},
      {"default_effort", "on"},
      {"options",
       {{{"id", "off"}, {"label", "关闭思考"}, {"parameters", {{"enable_thinking", false}}}},
        {{"id", "on"}, {"label", "开启思考"}, {"parameters", {{"enable_thinking", true}}}}}},
      {"parameters", {{"reasoning_split", true}, {"top_k", 5}}},
  };
}

// "alpha": models a1, a2, the plans "plan" (a1) and "plan2" (a2) at their own
// address; "beta": model b1 with every optional key left out, no plans, no
// purchase address.
inline nlohmann::json mini_catalog() {
  const std::string plans = "https://plan.example.com/v1";
  nlohmann::json b1 = catalog_model("b1", "https://beta.example.com/v1");
  b1.erase("options");
  b1.erase("parameters");
  b1.erase("default_effort");
  nlohmann::json alpha = {
      {"id", "alpha"},
      {"name", "Alpha"},
      {"description", "Alpha 模型"},
      {"connection_hint", "使用 Alpha 的 API Key。"},
      {"documentation", "https://docs.example.com/alpha"},
      {"purchase_url", "https://buy.example.com/alpha"},
      {"services",
       {{{"id", "plan"}, {"name", "Plan"}, {"purchase_url", "https://buy.example.com/plan"},
         {"models", {catalog_model("a1", plans)}}},
        {{"id", "plan2"}, {"name", "Plan 2"}, {"purchase_url", "https://buy.example.com/plan2"},
         {"models", {catalog_model("a2", plans)}}}}},
      {"models", {catalog_model("a1"), catalog_model("a2")}},
  };
  nlohmann::json beta = {
      {"id", "beta"},
      {"name", "Beta"},
      {"description", "Beta 模型"},
      {"documentation", "https://docs.example.com/beta"},
      {"models", {b1}},
  };
  return {{"schema_version", 1}, {"revision", "r1"}, {"providers", {alpha, beta}}};
}

}  // namespace kestrova::runtime::testing
