/*
 * Splits run statuses into active and terminal by enumerator order.
 */
#include "kestrova/core/records/run.hpp"

namespace kestrova::core {

std::string_view run_status_name(RunStatus status) { return base::json::enum_name(status); }

// Enumerators placed after cancelling count as terminal.
bool is_active(RunStatus status) { return status <= RunStatus::cancelling; }

bool is_terminal(RunStatus status) { return !is_active(status); }

}  // namespace kestrova::core
