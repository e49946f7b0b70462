#pragma once

// The user's model configurations: their checks, saved versions with their
// credentials, the list, deletion, and the clean-up of credentials that no
// saved version uses any more.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/records/model_config.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/models/model_records.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/known_secrets.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"
#include "kestrova/tool_protocol/wire.hpp"

namespace kestrova::codex {
class CodexEngine;
struct ModelSetup;
}

namespace kestrova::runtime {
class ProfileRuntime;
struct StartupModelSettings;
namespace credential_store {
class CredentialStore;
}
}  // namespace kestrova::runtime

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
// "[REDACTED]" wherever it stands: the start-up key and the secret values of
// each known credential text (model_credentials::secret_values), all at once
// the longest first. A start-up key shorter than
// model_credentials::kMinSecretChars is not searched for. Never fails.
std::string redact_secrets(ProfileRuntime& runtime, std::string_view text);
std::string redact_secrets(std::string_view startup_key, const KnownSecrets& known, std::string_view text);

// Deletes from the credential store every credential that no saved version
// and no submission of an active run still uses, and forgets the reference
// once its credential is gone. The store mutex is not held while the Secret
// Service deletes; a credential it could not delete stays referenced for the
// next purge. Store errors end the purge quietly (it runs again later).
// Answers whether every credential it looked at went: `locked` when one
// stays because the keyring is locked, else `failed` when one stays.
credential_store::Removal purge_orphan_credentials(ProfileRuntime& runtime);

// purge_orphan_credentials with `with_store` running its work under the
// store mutex.
credential_store::Removal purge_orphan_credentials(const StoreAccess& with_store);

// The read-only configuration of the start-up model, never stored: id
// "environment", an empty version, the start-up address in its serialised
// form without trailing "/" (as given when it does not parse), the model, one
// effort when the start-up effort is not empty, auth on. Its credential is
// the start-up key. The list shows it with the start-up identity key as its
// version.
core::ModelConfig startup_config(const StartupModelSettings& startup);

// The start-up model as the profiles carry it, from the engine set-up's
// reading of the start-up file: its provider key is the start-up key that
// the start-up connection sends and every text is redacted of.
StartupModelSettings startup_settings(const codex::ModelSetup& setup);

inline constexpr std::string_view kCatalogBoundMessage = "预置供应商请通过连接入口更新";
inline constexpr std::string_view kEnvironmentReadOnlyMessage = "启动配置只读，请添加新的模型配置";
inline constexpr std::string_view kSavedEntryMissingMessage = "保存后未找到模型配置";
inline constexpr std::string_view kConfigMissingMessage = "模型配置不存在";
inline constexpr std::string_view kNoCredentialNamespaceMessage = "凭据命名空间尚未配置，无法保存模型凭据";
inline constexpr std::string_view kDeleteHostedMessage = "Kestrova 模型由服务端管理";
inline constexpr std::string_view kDeleteEnvironmentMessage = "启动配置由 .env 管理";
inline constexpr std::string_view kDeleteWhileRunningMessage = "请等待当前执行结束后删除模型配置";
// A deletion that went through while a credential stays stored: every later
// purge (after a save, a deletion or a turn, and at each start) tries again.
inline constexpr std::string_view kDeletedKeyLockedNotice =
    "模型配置已删除，但系统钥匙环已锁定，本机凭据尚未清除；解锁钥匙环后，会在下次保存模型、对话结束或启动时自动清除。";
inline constexpr std::string_view kDeletedKeyKeptNotice =
    "模型配置已删除，但本机凭据未能清除；会在下次保存模型、对话结束或启动时重试。";

// The credential store's target name of a saved version:
// "Kestrova/v3/" sha256(namespace) "/model/" sha256(namespace "|" profile)
// "/" id "/" version. The namespace is the data root's instance id, the
// profile text the profile scope.
std::string credential_target(std::string_view credential_namespace, std::string_view profile, std::string_view id,
                              std::string_view version);

// The result of the runtime's last model test when the draft may take it
// over: the draft names that test, the test ended with a result, was not
// cancelled, and tested exactly this configuration with this credential.
// None for a draft without `test_id`.
std::expected<std::optional<core::ModelTestResult>, std::string> resolve_draft(ProfileRuntime& runtime,
                                                                                const ModelDraft& draft);

// The body of `save_model`: checks the draft, writes its credential under
// the new version's target name and saves the new version, under the
// execution gate throughout. A credential written for a save that then fails
// is deleted again. Answers the saved configuration's list entry.
std::expected<ModelListEntry, std::string> save_model(ProfileRuntime& runtime, ModelDraft draft);
// save_model with `credentials` in place of the process's credential store
// for the write and its undo.
std::expected<ModelListEntry, std::string> save_model(ProfileRuntime& runtime, ModelDraft draft,
                                                      credential_store::CredentialStore& credentials);

// The body of `delete_model`: marks the configuration deleted when `version`
// is still its head, refused while any run is active; under the execution
// gate. Its versions stay loadable; the purge then removes their credentials.
// A deletion whose purge leaves a credential stored answers the notice that
// says so (kDeletedKeyLockedNotice, kDeletedKeyKeptNotice); none otherwise.
std::expected<std::optional<std::string>, std::string> delete_model(ProfileRuntime& runtime, std::string_view id,
                                                                    std::string_view version);

// The engine of one turn with the gateway of its model. The caller holds
// both for as long as it uses the engine; the gateway lives exactly as long
// as its handle.
struct PreparedEngine {
  std::shared_ptr<codex::CodexEngine> engine;
  std::unique_ptr<ModelGateway> gateway;
};

inline constexpr std::string_view kTurnWithoutModelMessage = "模型尚未配置，历史记录仍可查看";

// Launches the engine for `run`'s next turn: on the thread's engine home,
// with the model connection of the selection stored with the run's
// submission, the tool host on `registration`, the stored memory setting,
// and, when the runtime has an execution environment (an account's), the
// run's execution settings on the managed Python with a 120-second request
// limit (30 seconds otherwise). A
// connection without a model is refused: the engine would call its own
// provider outside this machine. Any failure after the gateway started stops
// the gateway before it returns.
base::Awaitable<std::expected<PreparedEngine, std::string>> prepare_turn_engine(std::shared_ptr<ProfileRuntime> runtime,
                                                                core::Run run,
                                                                tool_protocol::ToolRegistration registration);

}  // namespace kestrova::runtime::models
