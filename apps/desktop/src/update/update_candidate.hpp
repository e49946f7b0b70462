#pragma once

// The update candidate: a downloaded installer whose minisign signature verified against the
// configured update key, kept in its own cache directory below "cache/updates" with the record of
// everything that was verified ("candidate.json"), and named by the pointer "config/update.json".
// It survives restarts, is verified again before it is installed, and is discarded when refused,
// superseded or no longer newer than the running program.
//
// The operations take no locks of their own; the update state runs one at a time per data root.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/package.hpp"

namespace kestrova::desktop::update {

using core::TextResult;

inline constexpr std::string_view kSignatureTextInvalid = "更新验签信息无效";
inline constexpr std::string_view kSignatureTextEncoding = "更新验签信息编码无效";
inline constexpr std::string_view kPublicKeyInvalid = "更新公钥无效";
inline constexpr std::string_view kSignatureInvalid = "更新签名无效";
inline constexpr std::string_view kSignatureMismatch = "更新包签名校验失败，请重新下载";
inline constexpr std::string_view kInstallerDamaged = "已下载更新包已损坏，请重新下载";
inline constexpr std::string_view kBudgetDiffers = "更新空间预算与签名包不一致，请重新下载";
inline constexpr std::string_view kPointerDamaged = "更新恢复记录损坏，请重新检查更新";
inline constexpr std::string_view kCandidateRecordDamaged = "完整更新包记录损坏，请重新下载";
inline constexpr std::string_view kCandidateIdentityChanged = "更新包所属产品或验签身份已改变，请重新下载";
inline constexpr std::string_view kPersistFailedPrefix = "failed to persist temporary file: ";

inline constexpr std::string_view kUpdatesCacheFolder = "updates";
inline constexpr std::string_view kInstallerFile = "installer.exe";
inline constexpr std::string_view kCandidateFile = "candidate.json";
inline constexpr std::string_view kPointerFile = "update.json";

// What a download hands over to be saved.
struct CandidateRelease {
  std::optional<std::string> notes;
  std::string instance;
  std::string version;     // as the update service announced it
  std::string signature;   // standard base64 of a minisign signature file
  std::string public_key;  // standard base64 of a minisign public key file (the configured key)
  bool preview = false;    // fetched from the preview channel
};

// The record "candidate.json".
struct Saved {
  std::uint32_t schema = 0;
  std::string identity;
  std::string instance;
  std::string version;
  bool preview = false;
  std::string signature;
  std::string public_key_hash;
  install::Entry file;
  std::optional<std::string> notes;
  install::Budget budget;
  bool operator==(const Saved&) const = default;
};

// A verified candidate in memory: its record and its cache directory, whose shared lock lasts as
// long as the candidate is held.
struct UpdateCandidate {
  Saved saved;
  core::CacheLease directory;

  std::filesystem::path installer() const { return directory.path() / kInstallerFile; }
};

namespace update_candidate {

// "cache/updates" of the data root.
std::filesystem::path cache_root(const std::filesystem::path& root);

// The SHA-256 of instance, version, signature and key joined by "|".
std::string identity(std::string_view instance, std::string_view version, std::string_view signature,
                     std::string_view public_key);

// Standard base64 (canonical, padded) of UTF-8 text: kSignatureTextInvalid, kSignatureTextEncoding.
TextResult<std::string> decode_signature_text(std::string_view text);

// Verifies `data` against a minisign signature file and public key file, both as base64 text: the
// key (kPublicKeyInvalid), the signature (kSignatureInvalid), then the key id, the signature of the
// data (prehashed with BLAKE2b-512 or, legacy, of the data itself) and the global signature over
// the signature and the trusted comment (kSignatureMismatch).
TextResult<> verify_signature(std::string_view data, std::string_view signature, std::string_view public_key);

// Verifies the installer, keeps it in the candidate directory of its identity, checks its identity,
// writes its record and then the pointer. Nothing is written when the signature fails; a failed
// identity check keeps "installer.exe" but writes no record and leaves the pointer.
TextResult<UpdateCandidate> save(const std::filesystem::path& root, CandidateRelease release,
                                 std::string_view installer);

// The current candidate of the data root, checked against this installation, the configured key
// and the running version, and verified; none without a pointer, and none (after discarding it)
// when its version is not newer than the running one.
TextResult<std::optional<UpdateCandidate>> load(const std::filesystem::path& root, std::string_view instance,
                                                std::string_view public_key, std::string_view running_version);

// The installer against its record: size and digest first (kInstallerDamaged), then the signature,
// the identity and the budget (kBudgetDiffers).
TextResult<> verify(const UpdateCandidate& candidate, std::string_view public_key);

// Removes the pointer, then recycles the candidate directory (which fails while another holder
// still uses it; the pointer is gone then and the directory stays). The caller drops its handle.
TextResult<> discard(UpdateCandidate& candidate, const std::filesystem::path& root);

// The record's reader, for its tests and fuzzing: every key but notes required, nothing unknown or
// repeated, only white space after it.
TextResult<Saved> parse_saved(std::string_view bytes);

}  // namespace update_candidate
}  // namespace kestrova::desktop::update

template <>
struct kestrova::base::json::Describe<kestrova::desktop::update::Saved> {
  using T = kestrova::desktop::update::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &T::schema),
      field("identity", &T::identity),
      field("instance", &T::instance),
      field("version", &T::version),
      field("preview", &T::preview),
      field("signature", &T::signature),
      field("public_key_hash", &T::public_key_hash),
      field("file", &T::file),
      field("notes", &T::notes),
      field("budget", &T::budget),
  };
};
