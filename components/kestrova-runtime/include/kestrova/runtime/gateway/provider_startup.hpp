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

namespace provider_startup {

inline constexpr std::string_view kSignInRequired = "使用 Kestrova 模型需要先登录。";

// The connection for `selection` (the `start_model_connection` entry of the
// runtime's function table): the start-up model when it is absent or names
// "environment", else exactly the selected version with the selection's
// effort and fast mode. An outside provider's credential text is
// added to the runtime's known secrets before its gateway starts. The store
// and the credential store are read on the launch context's workers; the
// gateway serves on the launch context's io_context (kLaunchContextMissing
// without a launch context, kGatewayMissing without its io_context or
// workers).
base::Awaitable<TextResult<ModelConnection>> start_model_connection(std::shared_ptr<ProfileRuntime> runtime,
                                                                    std::optional<core::ModelSelection> selection);

// A model probe's gateway for `request` on the launch context's io_context
// (the `start_gateway` entry of the runtime's function table);
// provider_gateway::kBindFailed without one.
TextResult<std::unique_ptr<ModelGateway>> start_gateway(ProfileRuntime& runtime, GatewayRequest request);

}  // namespace provider_startup
}  // namespace kestrova::runtime
