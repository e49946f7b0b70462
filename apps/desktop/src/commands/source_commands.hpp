#pragma once

// The source-read and message-image commands. Their file and store work
// runs on the worker pool; a worker task that ends without an answer (it
// threw, or the pool dropped it) answers the command's interruption text.
// The reads are parameters so that tests can make a worker fail.

#include <functional>
#include <string>

#include "shell/commands.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::desktop::commands {

struct SourceReads {
  // The run's saved source versions as the answer's array, or a text.
  std::function<shell::CommandAnswer(runtime::ProfileRuntime& runtime, const std::string& run_id)> source_reads;
  // The data URL of a message's image, or a text.
  std::function<shell::CommandAnswer(runtime::ProfileRuntime& runtime, const std::string& thread,
                                     const std::string& path)>
      message_image;
};

// The reads of the store and the message images.
SourceReads store_source_reads();

void register_source_commands(shell::CommandRegistry& registry, SourceReads reads);

}  // namespace kestrova::desktop::commands
