#pragma once

// The records the account service answers with and the desktop hands on to
// the front end, and the account error every account request fails with.
//
// Readers take the whole reply body and are strict: a missing required key,
// a repeated key, a wrong type, a count with a sign (even "-0"), a fraction
// or an exponent, or anything but white space after the object refuses the
// body; unknown keys are skipped. Writers are compact, keys in
// the order of the fields below.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrova/base/json.hpp"
#include "kestrova/base/secret_text.hpp"

namespace kestrova::runtime::account {

// The failure of an account, sign-in, commerce or hosted-model request.
// `message` is the user's text; the service's own message is never shown.
struct AccountError {
  std::string code;
  std::string message;
  std::uint64_t retry_after_seconds = 0;

  // code "local_error", retry delay 0.
  static AccountError local(std::string message);

  bool operator==(const AccountError&) const = default;
};

template <class T = void>
using AccountResult = std::expected<T, AccountError>;

struct AccountProfile {
  std::string id;
  std::string phone_masked;
  std::string created_at;
  bool operator==(const AccountProfile&) const = default;
};

struct AccountSession {
  AccountProfile account;
  std::string expires_at;
  bool operator==(const AccountSession&) const = default;
};

struct SmsChallenge {
  std::string delivery_mode;
  std::string challenge_id;
  std::string expires_at;
  std::uint64_t retry_after_seconds = 0;
  bool operator==(const SmsChallenge&) const = default;
};

struct WechatScan {
  std::string id;
  std::string state;
  std::string expires_at;
  std::optional<std::string> image;
  bool operator==(const WechatScan&) const = default;
};

// A new session with its credential. The token goes into a request header,
// so the reader refuses one with a control character.
struct LoginResult {
  base::SecretText token;
  AccountSession session;
};

// A newly created scan. The proof is shared by every copy of the account
// client that holds the scan; its bytes are zeroed when the last one goes.
struct CreatedScan {
  std::shared_ptr<const base::SecretText> proof;
  WechatScan scan;
};

// Readers: the record, or nullopt when the body is invalid. An invalid body's
// description is never shown, so none is given.
std::optional<AccountProfile> read_account_profile(std::string_view body);
std::optional<AccountSession> read_account_session(std::string_view body);
std::optional<SmsChallenge> read_sms_challenge(std::string_view body);
std::optional<WechatScan> read_wechat_scan(std::string_view body);
std::optional<LoginResult> read_login_result(std::string_view body);
std::optional<CreatedScan> read_created_scan(std::string_view body);
// `retry_after_seconds` may be missing (0); null is refused.
std::optional<AccountError> read_account_error(std::string_view body);

std::string write_account_session(const AccountSession& session);
std::string write_sms_challenge(const SmsChallenge& challenge);
// `image` is left out when there is none.
std::string write_wechat_scan(const WechatScan& scan);
// All three keys, `retry_after_seconds` always present.
std::string write_account_error(const AccountError& error);

}  // namespace kestrova::runtime::account

template <>
struct kestrova::base::json::Describe<kestrova::runtime::account::AccountProfile> {
  using R = kestrova::runtime::account::AccountProfile;
  static constexpr std::string_view name = "AccountProfile";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("phone_masked", &R::phone_masked),
                                            field("created_at", &R::created_at)};
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::account::AccountSession> {
  using R = kestrova::runtime::account::AccountSession;
  static constexpr std::string_view name = "AccountSession";
  static constexpr auto fields = std::tuple{field("account", &R::account), field("expires_at", &R::expires_at)};
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::account::WechatScan> {
  using R = kestrova::runtime::account::WechatScan;
  static constexpr std::string_view name = "WechatScan";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("state", &R::state),
                                            field("expires_at", &R::expires_at),
                                            field("image", &R::image, omit_when_absent)};
};
