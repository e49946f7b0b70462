#pragma once

#include <string>
#include <system_error>

namespace kestrova::install {

// The text of an operating-system failure as the setup program reports it: the system's message,
// then " (os error <code>)", such as "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& error);

}  // namespace kestrova::install
