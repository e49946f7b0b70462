// Minisign signatures, verified with libsodium. A public key file is a comment line and the base64
// of "Ed", the 8-byte key id and the 32-byte Ed25519 key; a signature file is a comment line, the
// base64 of the algorithm ("Ed" signs the data itself, "ED" its BLAKE2b-512 digest), the key id
// and the 64-byte signature, the line "trusted comment: " with its text, and the base64 of the
// global signature over the signature and that text.

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "kestrova/base/base64.hpp"
#include "kestrova/base/text.hpp"
#include "update/update_candidate.hpp"

namespace kestrova::desktop::update::update_candidate {

namespace {

constexpr std::size_t kMinisignKeyIdBytes = 8;
constexpr std::string_view kMinisignTrustedPrefix = "trusted comment: ";

// The decoded key file; the id only tells which key pair a signature belongs to, and the
// verification itself uses `key`.
struct MinisignKey {
  std::array<unsigned char, kMinisignKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The decoded signature file. `signature` covers the data or its digest, while `global` covers
// `signature` followed by `trusted_comment`, which is stored without its prefix.
struct MinisignSignature {
  bool prehashed = false;
  std::array<unsigned char, kMinisignKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
};

// The lines of a file: split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> minisign_lines(std::string_view text) {
  // The lines are views into `text`, so the caller must keep that text alive while using them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Ends after a last line that has no line feed. A closing line feed adds no empty line:
    // "a\r\nb\n" gives "a" and "b".
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> minisign_line_bytes(std::string_view line) {
  // Trimmed first, so stray white space around the base64 does not matter; invalid base64 gives
  // nullopt.
  return base::base64_decode(base::trim_white_space(line));
}

std::optional<MinisignKey> minisign_parse_key(std::string_view file) {
  const auto lines = minisign_lines(file);
  // The comment line must be present, but its content is not looked at, and lines after the second
  // are ignored.
  if (lines.size() < 2) return std::nullopt;
  const auto raw = minisign_line_bytes(lines[1]);
  // The length must be exactly 2 + 8 + 32 = 42 bytes, which keeps both copies below in range: the
  // id from offset 2, the key from offset 10.
  if (!raw || raw->size() != 2 + kMinisignKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed") {
    return std::nullopt;
  }
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, kMinisignKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kMinisignKeyIdBytes, key.key.size());
  return key;
}

std::optional<MinisignSignature> minisign_parse_signature(std::string_view file) {
  const auto lines = minisign_lines(file);
  if (lines.size() < 4 || !lines[2].starts_with(kMinisignTrustedPrefix)) return std::nullopt;
  const auto raw = minisign_line_bytes(lines[1]);
  // Here the length is 2 + 8 + 64 = 74 bytes, so the signature fills offsets 10 to 73.
  if (!raw || raw->size() != 2 + kMinisignKeyIdBytes + crypto_sign_BYTES) return std::nullopt;
  MinisignSignature signature;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // The case of the second letter decides what gets verified, so any other pair is refused rather
  // than treated as one of the two.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::nullopt;
  }
  std::memcpy(signature.id.data(), raw->data() + 2, kMinisignKeyIdBytes);
  std::memcpy(signature.signature.data(), raw->data() + 2 + kMinisignKeyIdBytes, crypto_sign_BYTES);
  // The prefix is cut off because the global signature is made over the text alone; keeping it
  // would make each verification fail.
  signature.trusted_comment = std::string(lines[2].substr(kMinisignTrustedPrefix.size()));
  const auto global = minisign_line_bytes(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;
  std::memcpy(signature.global.data(), global->data(), crypto_sign_BYTES);
  return signature;
}

bool minisign_sodium_ready() {
  // Initialised once, on first use, also when several threads arrive together. `sodium_init`
  // returns 1 if the library was already set up, hence the test for 0 or more.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

}  // namespace

TextResult<std::string> decode_signature_text(std::string_view text) {
  // Undoes the outer base64 around a whole key or signature file; the lines inside carry their own
  // base64, decoded later by the parsers.
  auto bytes = base::base64_decode(text);
  if (!bytes) return std::unexpected(std::string(kSignatureTextInvalid));
  if (!base::is_valid_utf8(*bytes)) return std::unexpected(std::string(kSignatureTextEncoding));
  return std::move(*bytes);
}

// Checks run from the key to the signature to the data, so a bad key is reported before a bad
// signature. Success needs both the data signature and the global signature to hold.
TextResult<> verify_signature(std::string_view data, std::string_view signature_text, std::string_view public_key) {
  auto key_file = decode_signature_text(public_key);
  if (!key_file) return std::unexpected(std::move(key_file.error()));
  const auto key = minisign_parse_key(*key_file);
  if (!key) return std::unexpected(std::string(kPublicKeyInvalid));
  auto signature_file = decode_signature_text(signature_text);
  if (!signature_file) return std::unexpected(std::move(signature_file.error()));
  const auto signature = minisign_parse_signature(*signature_file);
  if (!signature) return std::unexpected(std::string(kSignatureInvalid));
  const auto mismatch = [] { return std::unexpected(std::string(kSignatureMismatch)); };
  // Differing ids mean that another key pair signed the file, so the verification is not tried.
  if (!minisign_sodium_ready() || signature->id != key->id) return mismatch();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified = -1;
  if (signature->prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // An unkeyed 64-byte BLAKE2b digest. The signature is then plain Ed25519 over those 64 bytes,
    // so the ordinary detached verification fits both branches.
    if (::crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0) != 0) return mismatch();
    verified = ::crypto_sign_verify_detached(signature->signature.data(), digest.data(), digest.size(), key->key.data());
  } else {
    verified = ::crypto_sign_verify_detached(signature->signature.data(), bytes, data.size(), key->key.data());
  }
  if (verified != 0) return mismatch();
  // The 64 raw signature bytes come first and the comment text directly after, with no separator:
  // a 5-byte comment gives a 69-byte message. Order and content must match what was signed.
  std::string global_message(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size());
  global_message += signature->trusted_comment;
  // Ties the trusted comment to this signature; without it, the comment could be changed while the
  // data still verified.
  if (::crypto_sign_verify_detached(signature->global.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key->key.data()) != 0) {
    return mismatch();
  }
  return {};
}

}  // namespace kestrova::desktop::update::update_candidate
