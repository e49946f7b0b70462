#pragma once

// The front end's commerce requests: the one record `commerce_request`
// carries (an operation and its fields, flat in one JSON object), the path
// builders of the operations that address an order or carry a query, and the
// service request each operation becomes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/runtime/account/account_http.hpp"
#include "kestrova/runtime/account/account_records.hpp"

namespace kestrova::runtime::commerce {

using account::AccountError;
using account::AccountResult;

inline constexpr std::string_view kOrderInvalid = "订单编号无效。";
inline constexpr std::string_view kCreditsRangeInvalid = "请选择有效的入账时间范围。";
inline constexpr std::string_view kUsageRangeInvalid = "请选择有效的用量时间范围。";
inline constexpr std::string_view kUsageQueryInvalid = "用量查询无效。";
inline constexpr std::string_view kOrdersPageInvalid = "订单分页无效。";
inline constexpr std::string_view kAvatarTooLarge = "头像文件过大。";
inline constexpr std::size_t kAvatarLimit = 350000;

enum class Operation {
  profile,
  save_profile,
  save_avatar,
  catalog,
  checkout,
  checkout_resume,
  checkout_status,
  mock_scan,
  minute_reservation,
  reserve_minute,
  model_wallet,
  heartbeat,
  model_credits,
  model_usage_overview,
  model_usage,
  orders,
  order,
  cancel,
  mock_pay,
};

// The JSON name of an operation ("save_profile", ...).
std::string_view operation_name(Operation operation);

// One request: the operation and the fields it has (the others stay empty).
// An optional field given as null is not given; an empty text is given.
struct CommerceRequest {
  Operation operation = Operation::profile;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar;
  std::optional<std::string> sku_id;
  std::optional<std::string> revision;
  std::optional<std::string> request_id;
  std::optional<std::uint32_t> amount_cents;
  std::optional<std::string> id;
  std::optional<std::string> market;
  std::optional<bool> active;
  std::optional<std::uint16_t> days;
  std::optional<std::uint32_t> page;
  std::optional<std::string> period;
  std::optional<std::string> month;
  std::optional<std::string> before;
  bool operator==(const CommerceRequest&) const = default;
};

// What a request that is not an object was expected to be.
inline constexpr std::string_view kRequestExpected = "internally tagged enum CommerceRequest";

// Reads the command's `request` argument. The refusal names the fault in the
// JSON reader's words, as the command's other argument errors do ("missing
// field `id`", "unknown field `x`, there are no fields", ...); that of an
// unknown operation lists the operations.
std::expected<CommerceRequest, std::string> read_request(const nlohmann::json& value);
// The same from JSON text, where a key given twice is refused too (a parsed
// value has already kept only the last).
std::expected<CommerceRequest, std::string> read_request_text(std::string_view text);

// "commerce/orders/" + id + tail; the id must be 36 bytes of hexadecimal
// digits and "-".
AccountResult<std::string> order_path(std::string_view id, std::string_view tail);
// "model/credits?days=<days>&page=<page>"; days 0, 90 or 365, page 1 to 100000.
AccountResult<std::string> model_credits_path(std::uint16_t days, std::uint32_t page);
// "model/usage/overview?period=<period>" for "this_month", "last_month", "last30", "last7".
AccountResult<std::string> model_usage_overview_path(std::string_view period);
// "model/usage?" + the form-encoded month and before that are given.
AccountResult<std::string> model_usage_path(const std::optional<std::string>& month,
                                            const std::optional<std::string>& before);
// "commerce/orders", or "commerce/orders?before=<encoded>".
AccountResult<std::string> orders_path(const std::optional<std::string>& before);

// The application/x-www-form-urlencoded form of one name or value.
std::string form_encode(std::string_view text);

// The service request of a read record: method, path and JSON body (none
// where the operation sends none). Refuses an avatar over 350000 bytes and
// whatever a builder refuses, before anything is sent.
struct ServiceRequest {
  account_http::Method method = account_http::Method::get;
  std::string path;
  std::optional<nlohmann::json> body;
};
AccountResult<ServiceRequest> service_request(const CommerceRequest& request);

}  // namespace kestrova::runtime::commerce
