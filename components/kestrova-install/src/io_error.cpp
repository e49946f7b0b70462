#include "kestrova/install/io_error.hpp"

namespace kestrova::install {

std::string io_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace kestrova::install
