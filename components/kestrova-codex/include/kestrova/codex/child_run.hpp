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

// The waiting half of a run: polls `child` (a job member whose output goes
// elsewhere) until it has ended, at most `limit`. Over the limit answers
// timed_out and leaves the child to its owner, whose job then ends it; so
// does a caller that gives up waiting.
boost::asio::awaitable<std::expected<platform::ExitStatus, ChildRunFailure>> await_exit(platform::ChildProcess& child,
                                                                                         Duration limit);

// Output bytes as text with every sequence that is not UTF-8 replaced by
// U+FFFD, without white space at either end.
std::string trimmed_text(std::string_view bytes);

}  // namespace kestrova::codex
