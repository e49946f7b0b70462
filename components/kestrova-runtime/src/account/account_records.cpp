/*
 * Reads and writes the account service's JSON records. Records that carry a secret or a count are
 * first read into a flat wire struct, whose Describe specialization lists its JSON keys, and are
 * then rebuilt as the public type. Secrets move into a SecretText, the wire copy is wiped, and a
 * text that could not stand in a header makes the whole read fail. The readers return an empty
 * optional for any failure, without the reason.
 */
#include "kestrova/runtime/account/account_records.hpp"

#include <utility>

namespace kestrova::runtime::account {

namespace account_records_wire {

// The flat JSON forms of the records that carry a secret beside an embedded
// record: one object, the secret's key among the embedded record's keys.
struct LoginWire {
  // A plain string only while parsing; read_login_result() moves the content into a SecretText and
  // wipes this one.
  std::string token;
  AccountProfile account;
  std::string expires_at;
};

// The proof is the secret; the other members become the WechatScan inside a CreatedScan. The image
// may be absent.
struct ScanWire {
  std::string proof;
  std::string id;
  std::string state;
  std::string expires_at;
  std::optional<std::string> image;
};

// The records with a count, read through the strict form of a count.
struct SmsWire {
  std::string delivery_mode;
  std::string challenge_id;
  std::string expires_at;
  base::json::Count retry_after_seconds;
};

// Used in both directions, so read_account_error() and write_account_error() agree on the keys.
struct ErrorWire {
  std::string code;
  std::string message;
  base::json::Count retry_after_seconds;
};

// A header value may not hold a control character: CR LF would add headers.
bool header_safe(std::string_view text) {
  // Refuses 0x00 to 0x1f, tab included, and 0x7f. The unsigned cast matters where char is signed:
  // 0xc3 would be negative there and count as below 0x20, so non-ASCII text would be refused. An
  // empty text passes.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// Drops the reader's message, so callers can only tell that the body did not fit the record.
template <class T>
std::optional<T> read_whole(std::string_view body) {
  auto read = base::json::read<T>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace account_records_wire

}  // namespace kestrova::runtime::account

template <>
struct kestrova::base::json::Describe<kestrova::runtime::account::account_records_wire::LoginWire> {
  using R = kestrova::runtime::account::account_records_wire::LoginWire;
  // Names the public record, not the wire struct; the other specializations here do the same.
  static constexpr std::string_view name = "LoginResult";
  static constexpr auto fields =
      std::tuple{field("token", &R::token), field("account", &R::account), field("expires_at", &R::expires_at)};
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::account::account_records_wire::ScanWire> {
  using R = kestrova::runtime::account::account_records_wire::ScanWire;
  static constexpr std::string_view name = "CreatedScan";
  static constexpr auto fields = std::tuple{field("proof", &R::proof), field("id", &R::id), field("state", &R::state),
                                            field("expires_at", &R::expires_at), field("image", &R::image)};
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::account::account_records_wire::SmsWire> {
  using R = kestrova::runtime::account::account_records_wire::SmsWire;
  static constexpr std::string_view name = "SmsChallenge";
  static constexpr auto fields =
      std::tuple{field("delivery_mode", &R::delivery_mode), field("challenge_id", &R::challenge_id),
                 field("expires_at", &R::expires_at), field("retry_after_seconds", &R::retry_after_seconds)};
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::account::account_records_wire::ErrorWire> {
  using R = kestrova::runtime::account::account_records_wire::ErrorWire;
  static constexpr std::string_view name = "AccountError";
  // The delay is marked with_default here but not in SmsWire, where it is an ordinary field.
  static constexpr auto fields = std::tuple{field("code", &R::code), field("message", &R::message),
                                            field("retry_after_seconds", &R::retry_after_seconds, with_default)};
};

namespace kestrova::runtime::account {

// The fixed code keeps errors made on this side apart from the service's codes.
// check_session_blocking() acts on "session_expired" and "connection_failed", so a local error
// triggers neither branch. The zero means no retry delay.
AccountError AccountError::local(std::string message) { return AccountError{"local_error", std::move(message), 0}; }

std::optional<AccountProfile> read_account_profile(std::string_view body) {
  return account_records_wire::read_whole<AccountProfile>(body);
}

std::optional<AccountSession> read_account_session(std::string_view body) {
  return account_records_wire::read_whole<AccountSession>(body);
}

std::optional<SmsChallenge> read_sms_challenge(std::string_view body) {
  // WechatScan and AccountSession are read directly, but this record goes through SmsWire so that
  // the count is checked while it is parsed.
  auto wire = account_records_wire::read_whole<account_records_wire::SmsWire>(body);
  if (!wire) return std::nullopt;
  return SmsChallenge{std::move(wire->delivery_mode), std::move(wire->challenge_id), std::move(wire->expires_at),
                      wire->retry_after_seconds};
}

std::optional<WechatScan> read_wechat_scan(std::string_view body) {
  return account_records_wire::read_whole<WechatScan>(body);
}

std::optional<LoginResult> read_login_result(std::string_view body) {
  auto wire = account_records_wire::read_whole<account_records_wire::LoginWire>(body);
  if (!wire) return std::nullopt;
  // Copied before the wipe on the next line; swapping the two would store a wiped token.
  base::SecretText token(std::string_view(wire->token));
  base::wipe(wire->token);
  // Checked after the wipe, so a refused token is not left behind in the wire struct either. The
  // token is later sent as an authorization header, where a line break would start a new header.
  if (!account_records_wire::header_safe(token.view())) return std::nullopt;
  // The flat account and expires_at become the nested session here.
  return LoginResult{std::move(token), AccountSession{std::move(wire->account), std::move(wire->expires_at)}};
}

std::optional<CreatedScan> read_created_scan(std::string_view body) {
  auto wire = account_records_wire::read_whole<account_records_wire::ScanWire>(body);
  if (!wire) return std::nullopt;
  // Shared and const, so holders of the scan can use one proof without copying the secret. The
  // wipe and check follow the same order as in read_login_result().
  auto proof = std::make_shared<const base::SecretText>(std::string_view(wire->proof));
  base::wipe(wire->proof);
  if (!account_records_wire::header_safe(proof->view())) return std::nullopt;
  return CreatedScan{std::move(proof), WechatScan{std::move(wire->id), std::move(wire->state),
                                                  std::move(wire->expires_at), std::move(wire->image)}};
}

std::optional<AccountError> read_account_error(std::string_view body) {
  auto wire = account_records_wire::read_whole<account_records_wire::ErrorWire>(body);
  if (!wire) return std::nullopt;
  return AccountError{std::move(wire->code), std::move(wire->message), wire->retry_after_seconds};
}

std::string write_account_session(const AccountSession& session) { return base::json::to_string(session); }

// Goes back through SmsWire, so the text written here has the keys that read_sms_challenge()
// expects.
std::string write_sms_challenge(const SmsChallenge& challenge) {
  return base::json::to_string(account_records_wire::SmsWire{challenge.delivery_mode, challenge.challenge_id,
                                                             challenge.expires_at, challenge.retry_after_seconds});
}

std::string write_wechat_scan(const WechatScan& scan) { return base::json::to_string(scan); }

std::string write_account_error(const AccountError& error) {
  return base::json::to_string(account_records_wire::ErrorWire{error.code, error.message, error.retry_after_seconds});
}

}  // namespace kestrova::runtime::account
