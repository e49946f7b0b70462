// The setup program with its durable steps counted: KESTROVA_SETUP_KILL_AT=N ends the run with
// SIGKILL right after its Nth step; KESTROVA_SETUP_FAIL_AT=N fails the Nth step with an I/O error,
// which the step's operation reports as its own failure. Otherwise it is the setup program.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "kestrova/install/io_error.hpp"
#include "kestrova/install/steps.hpp"
#include "setup_program.hpp"

namespace {

std::optional<long> kill_step_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  const long step = std::strtol(value, &end, 10);
  if (*end != '\0' || step < 1) return std::nullopt;
  return step;
}

long kill_steps_done = 0;
std::optional<long> kill_at;
std::optional<long> fail_at;

kestrova::core::TextResult<> kill_step() {
  ++kill_steps_done;
  if (kill_at && kill_steps_done == *kill_at) ::raise(SIGKILL);
  if (fail_at && kill_steps_done == *fail_at) {
    return std::unexpected(kestrova::install::io_error_text(std::error_code(EIO, std::generic_category())));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  kill_at = kill_step_setting("KESTROVA_SETUP_KILL_AT");
  fail_at = kill_step_setting("KESTROVA_SETUP_FAIL_AT");
  kestrova::install::set_step_hook(kill_step);
  return kestrova::setup::setup_program(argc, argv);
}
