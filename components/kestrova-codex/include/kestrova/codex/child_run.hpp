#pragma once

// One short run of a helper program to its end (the engine's "--version" and
// its pinned catalog, the managed Python's version), its output captured.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "kestrova/codex/requests.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::codex {

struct CompletedRun {
  platform::ExitStatus status;
  std::string standard_output;
  std::string standard_error;
};

struct ChildRunFailure {
  enum class Kind {
    spawn,      // the program could not be started
    timed_out,  // it had not ended within the limit, and was killed
    wait,       // its end could not be learned
  };
  Kind kind;
  std::error_code error;  // of spawn and wait
};

// Starts `options` in a job of its own with its standard input closed,
// collects both outputs and waits for its end, all within `limit`. When the
// limit passes, or the caller gives up waiting, the job ends, with every
// process the program started.
boost::asio::awaitable<std::expected<CompletedRun, ChildRunFailure>> run_to_end(platform::SpawnOptions options,
                                                                                 Duration limit);

// Output bytes as text with every sequence that is not UTF-8 replaced by
// U+FFFD, without white space at either end.
std::string trimmed_text(std::string_view bytes);

}  // namespace kestrova::codex
