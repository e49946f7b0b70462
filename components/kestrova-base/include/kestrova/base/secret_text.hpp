#pragma once

// A text that holds a secret (an API key, a stored credential): its bytes are
// overwritten with zeros before its memory is released, whether it is
// destroyed, assigned over or moved from. Copies are explicit (copy()), so a
// secret is never duplicated by accident.

#include <string>
#include <string_view>

namespace kestrova::base {

// Overwrites every byte of `text` (its whole capacity) with zeros and empties
// it. The compiler may not drop the writes.
void wipe(std::string& text) noexcept;

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
  explicit SecretText(std::string_view text) : text_(text) {}
  ~SecretText() { wipe(text_); }

  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  SecretText copy() const { return SecretText(std::string_view(text_)); }

  std::string_view view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  std::size_t size() const noexcept { return text_.size(); }

  // Wipes the text now; the object stays usable and empty.
  void clear() noexcept { wipe(text_); }

 private:
  std::string text_;
};

}  // namespace kestrova::base
