#pragma once

// The user's model configurations: their checks, saved versions with their
// credentials, the list, deletion, and the clean-up of credentials that no
// saved version uses any more.

#include <expected>
#include <string>
#include <string_view>

#include "kestrova/core/records/model_config.hpp"

namespace kestrova::runtime::models {

inline constexpr std::string_view kHostedMessage = "Kestrova 模型由服务端管理，无需填写 API Key";
inline constexpr std::string_view kBadCaptionMessage = "模型说明无效";
inline constexpr std::string_view kBadNamesMessage = "请填写有效的配置名称和模型名称";
inline constexpr std::string_view kBadAddressMessage = "请填写完整的模型服务地址";
inline constexpr std::string_view kAddressPartsMessage = "服务地址不能包含用户名、密码、查询参数或片段";
inline constexpr std::string_view kHttpsMessage = "云服务须使用 HTTPS；局域网 HTTP 需明确启用";
inline constexpr std::string_view kEndpointMessage = "请填写 Base URL，不包含 /responses 或 /chat/completions";
inline constexpr std::string_view kBadEffortsMessage = "思考强度配置无效";
inline constexpr std::string_view kBadDefaultEffortMessage = "默认思考强度必须属于支持的选项";

// Whether `config` belongs to the hosted model service.
bool is_hosted(const core::ModelConfig& config);

// Checks a configuration before it is saved, tested or offered by a
// provider catalog, and puts its base address into normal form (serialised,
// without trailing "/"); the normal form stays even when a later check
// fails. The texts, the address, the efforts, then the metadata and the
// options and parameters.
std::expected<void, std::string> validate_config(core::ModelConfig& config);

}  // namespace kestrova::runtime::models
