#pragma once

#include <boost/system/error_code.hpp>

#include "kestrova/agent/agent_error.hpp"

namespace kestrova::codex {

// An Asio error as the engine client shows it: an error of the operating
// system with its number, anything else with its own text.
inline agent::IoError io_error_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return agent::IoError::os(ec.value());
  }
  return agent::IoError::made(ec.message());
}

}  // namespace kestrova::codex
