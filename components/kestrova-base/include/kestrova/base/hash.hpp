#pragma once

// SHA-256 digests written as 64 lower-case hexadecimal digits.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kestrova::base {

// The lower-case hexadecimal form of `bytes`, two digits per byte.
std::string to_hex_lower(std::string_view bytes);

// The SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// A SHA-256 digest computed from pieces, for data that arrives in parts.
// finish_hex ends the digest and leaves the hasher ready for a new one.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  std::string finish_hex();

 private:
  evp_md_ctx_st* context_;
};

// The SHA-256 digest of the whole content of the file at `path`, or the
// system's description of why it could not be read.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace kestrova::base
