#pragma once

// What the user reads of a failure of the operating system: a Chinese sentence for each failure a
// file or process operation meets, so that no start-up screen or dialog shows the system's English.

#include <string>
#include <system_error>

namespace kestrova::platform {

// The user's text of `error`: for a code of the system (errno), its sentence, or "系统错误（错误码
// <n>）" for one without a sentence of its own; for a code of another category, its own message.
std::string error_text(const std::error_code& error);

}  // namespace kestrova::platform
