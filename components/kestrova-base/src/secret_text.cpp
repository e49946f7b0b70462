#include "kestrova/base/secret_text.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace kestrova::base {

void wipe(std::string& text) noexcept {
  // The whole buffer, including bytes past size() left by earlier contents.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

SecretText::SecretText(SecretText&& other) noexcept {
  // Swapping leaves `other` with our empty buffer; nothing is copied.
  text_.swap(other.text_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_.swap(other.text_);
  }
  return *this;
}

}  // namespace kestrova::base
