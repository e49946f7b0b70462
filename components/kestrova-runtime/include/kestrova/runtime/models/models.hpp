#pragma once

// The user's model configurations: their checks, saved versions with their
// credentials, the list, deletion, and the clean-up of credentials that no
// saved version uses any more.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/lib.hpp"
#include "kestrova/core/records/model_config.hpp"
#include "kestrova/runtime/models/known_secrets.hpp"
#include "kestrova/runtime/models/model_records.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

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

inline constexpr std::string_view kBadKeyTextMessage = "API Key 过长或含有无效字符";

// The credential text a request for `config` must use: empty when it needs
// none; a given, non-blank `key` after its checks (returned as given);
// otherwise the one stored for the configuration's version. Store access
// runs under the store mutex, the credential store read outside it.
std::expected<std::string, std::string> load_model_with_key(ProfileRuntime& runtime,
                                                            const core::ModelConfig& config,
                                                            std::optional<std::string> key);
using StoreAccess = std::function<void(const std::function<void(core::Store&)>&)>;
std::expected<std::string, std::string> load_model_with_key(const StoreAccess& with_store,
                                                            const core::ModelConfig& config,
                                                            std::optional<std::string> key);

inline constexpr std::string_view kEnvironmentId = "environment";
inline constexpr std::string_view kEnvironmentName = "启动配置（只读）";

// The live configurations in the order of their first save, after the
// read-only entry of the start-up model when there is one (its version is
// the start-up identity key).
std::expected<std::vector<ModelListEntry>, std::string> list_model_configs(ProfileRuntime& runtime);

// A copy of `text` with every secret the runtime knows replaced by
// "[REDACTED]": the start-up key, then each known credential text, in byte
// order, decoded into its key and header values. Never fails.
std::string redact_secrets(ProfileRuntime& runtime, std::string_view text);
std::string redact_secrets(std::string_view startup_key, const KnownSecrets& known, std::string_view text);

// Deletes from the credential store every credential that no saved version
// and no submission of an active run still uses, and forgets the reference
// once its credential is gone. The store mutex is not held while the Secret
// Service deletes; a credential it could not delete stays referenced for the
// next purge. Store errors end the purge quietly (it runs again later).
void purge_orphan_credentials(ProfileRuntime& runtime);

// purge_orphan_credentials with `with_store` running its work under the
// store mutex.
void purge_orphan_credentials(const StoreAccess& with_store);

}  // namespace kestrova::runtime::models
