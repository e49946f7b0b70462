/*
 * Reduces a message to a record whose preview is cut to kReadingPreviewChars scalars, while bytes
 * still counts the full content.
 */
#include "kestrova/core/records/reading.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::core {

ReadingMessage reading_message(const Message& message) {
  return ReadingMessage{
      .id = message.id,
      .run_id = message.run_id,
      .role = message.role,
      .preview = std::string(base::truncate_to_scalars(message.content, kReadingPreviewChars)),
      .bytes = message.content.size(),
  };
}

}  // namespace kestrova::core
