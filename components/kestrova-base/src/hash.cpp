/*
 * Computes SHA-256 digests through OpenSSL and gives them as lower-case hexadecimal. The text and
 * file functions both feed a Sha256 object, which owns one digest context from construction to
 * destruction. That context is initialized in the constructor and again at the end of finish_hex,
 * so update may follow either. A failing OpenSSL call stops the process, while a file that cannot
 * be opened or read comes back as an error text.
 */
#include "kestrova/base/hash.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace kestrova::base {
namespace {

// OpenSSL's digest calls fail only when memory runs out or the library is
// broken; neither leaves a digest to answer with.
void check(int openssl_result) {
  if (openssl_result != 1) std::abort();
}

}  // namespace

std::string to_hex_lower(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be signed, and a negative one would index before the table. Byte 0xAF gives
    // indexes 10 and 15, so "af".
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) std::abort();
  check(EVP_DigestInit_ex(context_, EVP_sha256(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::string_view bytes) { check(EVP_DigestUpdate(context_, bytes.data(), bytes.size())); }

std::string Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_, digest.data(), &length));
  // A finalized context takes no more data until it is initialized again; this lets the same
  // object hash another message.
  check(EVP_DigestInit_ex(context_, EVP_sha256(), nullptr));
  return to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  const auto error_text = [] { return std::error_code(errno, std::generic_category()).message(); };
  // "e": close-on-exec, so that no child started meanwhile inherits it.
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return std::unexpected(error_text());

  Sha256 hasher;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), file.get());
    hasher.update(std::string_view(buffer.data(), read));
    // A short count means the end of the file or an error, and ferror below tells them apart. A
    // file of exactly 65536 bytes takes a second read, of 0 bytes.
    if (read < buffer.size()) break;
  }
  if (std::ferror(file.get())) return std::unexpected(error_text());
  return hasher.finish_hex();
}

}  // namespace kestrova::base
