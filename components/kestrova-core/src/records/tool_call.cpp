/*
 * Compares tool calls field by field, with arguments, result and error going through
 * base::json::equal because they hold JSON values.
 */
#include "kestrova/core/records/tool_call.hpp"

#include "kestrova/base/json_value.hpp"

namespace kestrova::core {

bool ToolCall::operator==(const ToolCall& other) const {
  return run_id == other.run_id && call_id == other.call_id && name == other.name &&
         base::json::equal(arguments, other.arguments) && base::json::equal(result, other.result) &&
         base::json::equal(error, other.error) && status == other.status;
}

}  // namespace kestrova::core
