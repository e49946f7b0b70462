#include "kestrova/base/secret_text.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace kestrova::base {

namespace {

bool secret_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

bool secret_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether an escape ends right before `at`: "\n" and the other one-letter
// escapes, "\u" with four hex digits, "%" with two.
bool secret_escape_before(std::string_view text, std::size_t at) {
  if (at >= 2 && text[at - 2] == '\\' && std::string_view("bfnrtv").find(text[at - 1]) != std::string_view::npos) {
    return true;
  }
  if (at >= 6 && text[at - 6] == '\\' && text[at - 5] == 'u' && secret_hex(text[at - 4]) && secret_hex(text[at - 3]) &&
      secret_hex(text[at - 2]) && secret_hex(text[at - 1])) {
    return true;
  }
  return at >= 3 && text[at - 3] == '%' && secret_hex(text[at - 2]) && secret_hex(text[at - 1]);
}

bool secret_left_bounded(std::string_view text, std::size_t at, std::string_view secret) {
  return !secret_token_char(secret.front()) || at == 0 || !secret_token_char(text[at - 1]) ||
         secret_escape_before(text, at);
}

bool secret_right_bounded(std::string_view text, std::size_t end, std::string_view secret) {
  return !secret_token_char(secret.back()) || end == text.size() || !secret_token_char(text[end]);
}

}  // namespace

bool redact_token(std::string& text, std::string_view secret, std::string_view marker) {
  if (secret.empty()) return false;
  const std::string_view scanned(text);
  std::string out;
  std::size_t copied = 0;
  bool replaced = false;
  for (std::size_t from = 0;;) {
    const std::size_t at = scanned.find(secret, from);
    if (at == std::string_view::npos) break;
    // Copies written back to back ("keykey") stand or fall together.
    std::size_t copies = 1;
    while (scanned.substr(at + copies * secret.size()).starts_with(secret)) ++copies;
    const std::size_t end = at + copies * secret.size();
    if (!secret_left_bounded(scanned, at, secret) || !secret_right_bounded(scanned, end, secret)) {
      from = at + 1;
      continue;
    }
    if (!replaced) out.reserve(text.size());
    replaced = true;
    out.append(scanned.substr(copied, at - copied));
    for (std::size_t i = 0; i < copies; ++i) out += marker;
    copied = from = end;
  }
  if (!replaced) return false;
  out.append(scanned.substr(copied));
  wipe(text);
  text = std::move(out);
  return true;
}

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
