#pragma once

// The asynchronous question tool's name, shared by the question store and the
// thread attention states.

#include <string_view>

namespace kestrova::core {

inline constexpr std::string_view kAsyncQuestionTool = "request_user_input_async";

}  // namespace kestrova::core
