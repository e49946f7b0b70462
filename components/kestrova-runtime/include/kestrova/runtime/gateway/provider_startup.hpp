#pragma once

// Opening the model connection of a turn or a fork: the selected
// configuration version (or the start-up model) gets a gateway of its own,
// and the engine is told to call that gateway with its access token. The
// provider's credential stays inside the gateway; the engine never holds it.

#include <memory>
#include <optional>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/core/records/model_selection.hpp"
#include "kestrova/runtime/gateway/provider_gateway.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime {

// What the engine is told about its model and the gateway behind it. Both
// are absent exactly when no model is selected and the runtime has no
// start-up model. Dropping the gateway stops it.
struct ModelConnection {
  std::optional<codex::ModelSetup> settings;
  std::optional<ProviderGateway> gateway;
};

namespace provider_startup {

inline constexpr std::string_view kSignInRequired = "使用 Kestrova 模型需要先登录。";
inline constexpr std::string_view kGatewayHostMissing = "本地模型连接服务尚未就绪，无法启动模型网关";

// The connection for `selection`: the start-up model when it is absent or
// names "environment", else exactly the selected version with the
// selection's effort and fast mode. An outside provider's credential text is
// added to the runtime's known secrets before its gateway starts. The store
// and the credential store are read on the launch context's workers; the
// gateway serves on the launch context's io_context (kLaunchContextMissing
// without one).
base::Awaitable<TextResult<ModelConnection>> start_model_connection(std::shared_ptr<ProfileRuntime> runtime,
                                                                    std::optional<core::ModelSelection> selection);

}  // namespace provider_startup
}  // namespace kestrova::runtime
