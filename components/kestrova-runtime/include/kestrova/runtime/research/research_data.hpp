#pragma once

// The research data of a profile runtime: its research-data slot, which links
// an account's runtime to the shared market data service. A guest runtime
// keeps it empty. Admission reads it (profiles/data_admission.hpp); so do the
// market-data paragraph of a turn's instructions and the snapshot of the
// installed data that the data catalog tool describes.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::research_data {

inline constexpr std::string_view kSignInRequired = "请先登录 Kestrova。";
inline constexpr std::string_view kAccountChanged = "账户已变化，请重新读取数据目录。";
// A line break, then the paragraph (245 bytes in all).
inline constexpr std::string_view kPromptSection =
    "\n需要本地行情时使用 data_catalog 查询已下载数据、字段和 Parquet 路径，再用 Python "
    "直接读取。说明数据实际截止日；未下载、未更新、无权益与数据源不提供是不同情况，不能混为一谈。";

// Replaces the slot's content with `service` (the market data service) under
// the research-data mutex (a running admission finishes first).
void reset(ProfileRuntime& runtime, std::shared_ptr<DataReadiness> service);

// The service in the slot, taken under its mutex and released at once.
std::shared_ptr<DataReadiness> current(ProfileRuntime& runtime);

// kPromptSection while the slot holds a data service, else the empty text.
std::string prompt_section(ProfileRuntime& runtime);

// The snapshot of the installed data: {"schema": "kestrova.local-data.v1",
// "objects_root", "created_at_ms", "selections" (none or the one selection of
// the service's key), "integrity": "verify-selected-objects-on-read",
// "online_download": false}. The generation and the switch are read before
// and after the location and the index: a change between the two answers
// kAccountChanged. Blocking (file work).
core::TextResult<nlohmann::json> local_data(const DataReadiness& service);

}  // namespace kestrova::runtime::research_data
