// An account file including its own folder, folders below it by their
// public path and a private header below it by a relative one: the include
// check lets it pass.
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/gateway/provider_gateway.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "../gateway/upstream_client.hpp"
