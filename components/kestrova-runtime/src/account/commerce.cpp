/*
 * Turns a JSON commerce request into the HTTP method, path and body for the account service.
 * read_request_text() refuses duplicate keys and passes the object to read_request(), which picks
 * a row of kOperations by the operation name and fills a CommerceRequest by that row's field
 * rules. service_request() then maps the filled request to the service, checking ids, ranges and
 * the avatar size on the way. The table drives both the reading and the wording of the errors, so
 * a new operation needs a row there and a case in service_request().
 */
#include "kestrova/runtime/account/commerce.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <type_traits>
#include <variant>

#include "kestrova/base/json.hpp"
#include "kestrova/base/json_reader.hpp"

namespace kestrova::runtime::commerce {

namespace {

// The bodies whose members the service is given in this order.
struct SaveProfileBody {
  // Stands before the avatar on purpose: a plain nlohmann::json object sorts its keys and would
  // put avatar first.
  std::string display_name;
  std::optional<std::string> avatar;
};

struct CheckoutBody {
  std::string sku_id;
  std::string revision;
  std::string request_id;
  // Optional in the request as well; the other three are required by kCheckout.
  std::optional<std::uint32_t> amount_cents;
};

}  // namespace

}  // namespace kestrova::runtime::commerce

template <>
struct kestrova::base::json::Describe<kestrova::runtime::commerce::SaveProfileBody> {
  using T = kestrova::runtime::commerce::SaveProfileBody;
  static constexpr std::string_view name = "SaveProfileBody";
  static constexpr auto fields = std::tuple{field("display_name", &T::display_name), field("avatar", &T::avatar)};
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::commerce::CheckoutBody> {
  using T = kestrova::runtime::commerce::CheckoutBody;
  static constexpr std::string_view name = "CheckoutBody";
  static constexpr auto fields = std::tuple{
      field("sku_id", &T::sku_id),
      field("revision", &T::revision),
      field("request_id", &T::request_id),
      field("amount_cents", &T::amount_cents),
  };
};

namespace kestrova::runtime::commerce {

namespace commerce_detail {

// A field's member of the request; its type is the field's JSON type.
using Member = std::variant<std::optional<std::string> CommerceRequest::*, std::optional<std::uint16_t> CommerceRequest::*,
                            std::optional<std::uint32_t> CommerceRequest::*, std::optional<bool> CommerceRequest::*>;

// One accepted key. The member pointer selects both the destination and the type check, so
// read_field() needs no code per field. A required field must be present and not null; an optional
// one may be null, which counts as absent.
struct FieldRule {
  std::string_view name;
  Member member;
  bool required;
};

// Ties an operation to its JSON name and accepted keys. The span refers to the constant arrays
// below, which live as long as the program.
struct OperationRule {
  Operation operation;
  std::string_view name;
  std::span<const FieldRule> fields;  // in the order the missing ones are reported
};

using R = CommerceRequest;
constexpr FieldRule kSaveProfile[] = {{"display_name", &R::display_name, true}, {"avatar", &R::avatar, false}};
// The avatar is required here but optional in kSaveProfile, so a null avatar is refused for
// save_avatar and accepted for save_profile.
constexpr FieldRule kSaveAvatar[] = {{"avatar", &R::avatar, true}};
constexpr FieldRule kCheckout[] = {{"sku_id", &R::sku_id, true},
                                   {"revision", &R::revision, true},
                                   {"request_id", &R::request_id, true},
                                   {"amount_cents", &R::amount_cents, false}};
// Shared by the six operations that act on one existing order.
constexpr FieldRule kOrderId[] = {{"id", &R::id, true}};
constexpr FieldRule kReserveMinute[] = {{"market", &R::market, true}};
constexpr FieldRule kHeartbeat[] = {{"active", &R::active, true}};
// With both missing, the error names `days`, the first in this list.
constexpr FieldRule kModelCredits[] = {{"days", &R::days, true}, {"page", &R::page, true}};
constexpr FieldRule kUsageOverview[] = {{"period", &R::period, true}};
constexpr FieldRule kModelUsage[] = {{"month", &R::month, false}, {"before", &R::before, false}};
constexpr FieldRule kOrders[] = {{"before", &R::before, false}};

// Indexed by Operation: the checks below keep the two in step.
constexpr std::array<OperationRule, static_cast<std::size_t>(Operation::mock_pay) + 1> kOperations{{
    {Operation::profile, "profile", {}},
    {Operation::save_profile, "save_profile", kSaveProfile},
    {Operation::save_avatar, "save_avatar", kSaveAvatar},
    {Operation::catalog, "catalog", {}},
    {Operation::checkout, "checkout", kCheckout},
    {Operation::checkout_resume, "checkout_resume", kOrderId},
    {Operation::checkout_status, "checkout_status", kOrderId},
    {Operation::mock_scan, "mock_scan", kOrderId},
    {Operation::minute_reservation, "minute_reservation", {}},
    {Operation::reserve_minute, "reserve_minute", kReserveMinute},
    {Operation::model_wallet, "model_wallet", {}},
    {Operation::heartbeat, "heartbeat", kHeartbeat},
    {Operation::model_credits, "model_credits", kModelCredits},
    {Operation::model_usage_overview, "model_usage_overview", kUsageOverview},
    {Operation::model_usage, "model_usage", kModelUsage},
    {Operation::orders, "orders", kOrders},
    {Operation::order, "order", kOrderId},
    {Operation::cancel, "cancel", kOrderId},
    {Operation::mock_pay, "mock_pay", kOrderId},
}};

// operation_name() indexes the table without a search, so row i must hold the operation with value
// i. A forgotten last row would be value-initialized, with operation 0 and an empty name, and fail
// here. The array size comes from mock_pay, so that must stay the last enumerator: one added after
// it would lie outside the table and pass unnoticed.
constexpr bool in_step() {
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    if (static_cast<std::size_t>(kOperations[i].operation) != i || kOperations[i].name.empty()) return false;
  }
  return true;
}
static_assert(in_step(), "kOperations must hold every Operation at its own index");

// "one of `profile`, `save_profile`, …": every operation name in table order.
std::string operation_names() {
  std::string names = "one of ";
  for (const auto& rule : kOperations) {
    if (&rule != &kOperations.front()) names += ", ";
    names += "`" + std::string(rule.name) + "`";
  }
  return names;
}

// The expectation of an unknown field: the operation's fields in backticks.
std::string field_names(const OperationRule& rule) {
  // The wording depends on the count: one field gives "expected `id`", two give "expected `days`
  // or `page`", and four give "expected one of `sku_id`, `revision`, `request_id`,
  // `amount_cents`".
  if (rule.fields.empty()) return "there are no fields";
  std::string names = "expected ";
  if (rule.fields.size() == 1) return names + "`" + std::string(rule.fields[0].name) + "`";
  if (rule.fields.size() > 2) names += "one of ";
  for (std::size_t i = 0; i < rule.fields.size(); ++i) {
    if (i > 0) names += rule.fields.size() == 2 ? " or " : ", ";
    names += "`" + std::string(rule.fields[i].name) + "`";
  }
  return names;
}

// The JSON reader's type error for `value` where `expected` was wanted.
std::string type_error(const nlohmann::json& value, std::string_view expected) {
  // The reader describes the value ("integer `5`", "sequence", ...) in the
  // error of a read of any other kind; only its expectation is replaced.
  auto read = value.is_string() ? base::json::from_value<bool>(value).error().message
                                : base::json::from_value<std::string>(value).error().message;
  // Cuts off the reader's own expectation. For 5 where a variant identifier is wanted, the part
  // that describes the integer stays and ", expected variant identifier" is added. rfind takes the
  // last match, since a quoted string value may itself contain ", expected ". Without a match it
  // gives npos, and min keeps the whole message.
  read.resize(std::min(read.size(), read.rfind(", expected ")));
  return read + ", expected " + std::string(expected);
}

// Returns the number if it is whole, not negative and at most max. With a max of 65535, 365 passes
// while 70000, -1 and 5.0 do not.
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value, std::uint64_t max) {
  std::uint64_t number = 0;
  // Tested first because is_number_integer() is also true for unsigned values, and one above the
  // int64 range would come out wrong through the signed read below.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return std::nullopt;  // negative, a fraction or an exponent, or no number
  }
  if (number > max) return std::nullopt;
  return number;
}

// Writes out only on success, so a refused value leaves the request's member empty.
template <class T>
bool read_member(const nlohmann::json& value, std::optional<T>& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
  } else {
    // The limit follows the member's type: 65535 for the 16-bit fields and 4294967295 for the
    // 32-bit ones. The cast below therefore cannot lose bits.
    auto number = unsigned_of(value, std::numeric_limits<T>::max());
    if (!number) return false;
    out = static_cast<T>(*number);
  }
  return true;
}

// Reads one field's value; false when its type or range is wrong.
bool read_field(CommerceRequest& r, const FieldRule& rule, const nlohmann::json& value) {
  // A null for an optional field succeeds without setting anything, so it reads the same as a key
  // left out.
  if (value.is_null()) return !rule.required;
  return std::visit([&](auto member) { return read_member(value, r.*member); }, rule.member);
}

// Why `value` does not fit the field: its name and the reader's error for
// the field's type.
std::string field_error(const FieldRule& rule, const nlohmann::json& value) {
  // Called only after read_field() has refused the value. It reads the value again as the member's
  // own type, such as std::uint16_t for `days`, just to get the reader's message.
  return std::visit(
      [&](auto member) -> std::string {
        using Field = typename std::remove_reference_t<decltype(std::declval<CommerceRequest>().*member)>::value_type;
        const std::string field = "field `" + std::string(rule.name) + "`: ";
        auto read = base::json::from_value<Field>(value);
        if (!read) return field + read.error().message;
        return field + "invalid value";  // the reader takes it, this field's stricter rule does not
      },
      rule.member);
}

// Tells a field that was read from one that was left out; a value such as 0, false or an empty
// string still counts as given.
bool given(const CommerceRequest& r, const FieldRule& rule) {
  return std::visit([&](auto member) { return (r.*member).has_value(); }, rule.member);
}

// Accepts exactly 36 characters, each a hex digit in either case or a dash; where the dashes stand
// is not checked. A slash, dot, question mark or percent sign therefore cannot get into the path
// built from the id.
bool valid_order_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (const char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// "commerce/orders/..." with "/orders/" replaced by "/checkouts/".
std::string checkout_path(std::string path) {
  // The 8 below is the length of "/orders/". For example, "commerce/orders/<id>/mock-scan" becomes
  // "commerce/checkouts/<id>/mock-scan". A path without that part is returned unchanged.
  const auto at = path.find("/orders/");
  if (at != std::string::npos) path.replace(at, 8, "/checkouts/");
  return path;
}

}  // namespace commerce_detail

// The operation must be a declared enumerator, since the index is not checked.
std::string_view operation_name(Operation operation) {
  return commerce_detail::kOperations[static_cast<std::size_t>(operation)].name;
}

// Walks the object twice, because the operation decides which keys are allowed and keys such as
// `active` sort before it. The first bad key in byte order is reported. Missing fields come last,
// so an unknown or mistyped field hides a missing one.
std::expected<CommerceRequest, std::string> read_request(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(commerce_detail::type_error(value, kRequestExpected));
  const commerce_detail::OperationRule* rule = nullptr;
  // nlohmann's objects walk their keys in ascending byte order.
  for (const auto& [key, member] : value.items()) {
    if (key != "operation") continue;
    if (!member.is_string()) {
      return std::unexpected("field `operation`: " + commerce_detail::type_error(member, "variant identifier"));
    }
    const auto name = member.get<std::string>();
    for (const auto& candidate : commerce_detail::kOperations) {
      // The table has no repeated name, so going on after a match changes nothing.
      if (candidate.name == name) rule = &candidate;
    }
    if (rule == nullptr) {
      return std::unexpected("unknown variant `" + name + "`, expected " + commerce_detail::operation_names());
    }
  }
  if (rule == nullptr) return std::unexpected(std::string("missing field `operation`"));
  CommerceRequest request;
  request.operation = rule->operation;
  for (const auto& [key, member] : value.items()) {
    if (key == "operation") continue;
    const commerce_detail::FieldRule* field = nullptr;
    for (const auto& candidate : rule->fields) {
      if (candidate.name == key) field = &candidate;
    }
    if (field == nullptr) {
      return std::unexpected("unknown field `" + key + "`, " + commerce_detail::field_names(*rule));
    }
    if (!commerce_detail::read_field(request, *field, member)) {
      return std::unexpected(commerce_detail::field_error(*field, member));
    }
  }
  // Runs once all keys are read, and reports the first gap in the table's order, not in the order
  // of the input.
  for (const auto& field : rule->fields) {
    if (field.required && !commerce_detail::given(request, field)) {
      return std::unexpected("missing field `" + std::string(field.name) + "`");
    }
  }
  return request;
}

// Parses the object key by key because a finished nlohmann::json object cannot show that a key
// came twice. Syntax errors and duplicates are found in text order, before read_request() looks at
// any name or type.
std::expected<CommerceRequest, std::string> read_request_text(std::string_view text) {
  base::json::Reader reader(text);
  base::json::Kind kind{};
  if (!reader.peek(kind)) return std::unexpected(reader.error().message);
  // Anything but an object is read whole by a fresh reader, only so that read_request() can
  // describe it in its type error.
  if (kind != base::json::Kind::object) {
    nlohmann::json whole;
    base::json::Reader again(text);
    if (!again.read_value(whole)) return std::unexpected(again.error().message);
    return read_request(whole);
  }
  nlohmann::json object = nlohmann::json::object();
  if (!reader.begin_object()) return std::unexpected(reader.error().message);
  std::string_view key;
  while (reader.next_key(key)) {
    // An owned copy, because the reader moves on to the value while the name is still needed.
    std::string name(key);
    if (object.contains(name)) return std::unexpected("duplicate field `" + name + "`");
    // The reference points into the object, so the value is read in place. The duplicate test has
    // to come first, because operator[] creates the key.
    auto& slot = object[name];
    if (!reader.read_value(slot)) return std::unexpected(reader.error().message);
  }
  // The loop also ends when the reader fails, so ok() is needed to tell that from the closing
  // brace.
  if (!reader.ok() || !reader.finish()) return std::unexpected(reader.error().message);
  return read_request(object);
}

// The tail is appended as given and not checked; the callers here pass fixed texts such as
// "/cancel" or an empty one.
AccountResult<std::string> order_path(std::string_view id, std::string_view tail) {
  if (!commerce_detail::valid_order_id(id)) return std::unexpected(AccountError::local(std::string(kOrderInvalid)));
  return "commerce/orders/" + std::string(id) + std::string(tail);
}

AccountResult<std::string> model_credits_path(std::uint16_t days, std::uint32_t page) {
  // Accepts only 0, 90 or 365 days and pages 1 to 100000: 90 and 2 give
  // "model/credits?days=90&page=2", while 30 days or page 0 is refused.
  if ((days != 0 && days != 90 && days != 365) || page < 1 || page > 100000) {
    return std::unexpected(AccountError::local(std::string(kCreditsRangeInvalid)));
  }
  return "model/credits?days=" + std::to_string(days) + "&page=" + std::to_string(page);
}

AccountResult<std::string> model_usage_overview_path(std::string_view period) {
  // Only these four names pass, so the period needs no encoding below.
  if (period != "this_month" && period != "last_month" && period != "last30" && period != "last7") {
    return std::unexpected(AccountError::local(std::string(kUsageRangeInvalid)));
  }
  return "model/usage/overview?period=" + std::string(period);
}

// Encodes a query value as a form does: letters, digits and * - . _ stay, a space becomes a plus
// sign, and every other byte becomes a percent sign and two hex digits. "a b/c" gives "a+b%2Fc",
// and a real plus sign gives "%2B".
std::string form_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned so that bytes from 0x80 up give a valid index: 0xc3 splits into 12 and 3 and is
    // written "%C3". UTF-8 text is thus encoded byte by byte.
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                      byte == '*' || byte == '-' || byte == '.' || byte == '_';
    if (kept) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xf];
    }
  }
  return out;
}

// Neither value is checked, only encoded. With both set the query is "month=A&before=B"; with
// neither, the path ends in the bare question mark.
AccountResult<std::string> model_usage_path(const std::optional<std::string>& month,
                                            const std::optional<std::string>& before) {
  std::string query;
  if (month) query += "month=" + form_encode(*month);
  if (before) {
    if (!query.empty()) query += '&';
    query += "before=" + form_encode(*before);
  }
  return "model/usage?" + query;
}

AccountResult<std::string> orders_path(const std::optional<std::string>& before) {
  if (!before) return std::string("commerce/orders");
  return "commerce/orders?before=" + form_encode(*before);
}

// Can also take a request that did not come from read_request(), so an absent member is replaced
// by a default and then meets the same checks: an absent id is refused by order_path() and an
// absent page by the range check.
AccountResult<ServiceRequest> service_request(const CommerceRequest& r) {
  using account_http::Method;
  const auto too_large = [](const std::optional<std::string>& avatar) {
    // Counts bytes, and a size of exactly kAvatarLimit is still accepted. The check runs for any
    // operation that carries an avatar, before a body is built.
    return avatar && avatar->size() > kAvatarLimit;
  };
  if (too_large(r.avatar)) return std::unexpected(AccountError::local(std::string(kAvatarTooLarge)));
  // Builds the bodiless requests for one order. The checkout flag moves the path from /orders/ to
  // /checkouts/ after the id has been checked.
  const auto on_order = [&](Method method, std::string_view tail,
                            bool checkout = false) -> AccountResult<ServiceRequest> {
    auto path = order_path(r.id.value_or(std::string()), tail);
    if (!path) return std::unexpected(std::move(path.error()));
    return ServiceRequest{method, checkout ? commerce_detail::checkout_path(std::move(*path)) : std::move(*path),
                          std::nullopt};
  };
  const auto on_path = [](Method method, AccountResult<std::string> path) -> AccountResult<ServiceRequest> {
    if (!path) return std::unexpected(std::move(path.error()));
    return ServiceRequest{method, std::move(*path), std::nullopt};
  };
  // Sends an explicit JSON null for an absent avatar, so the key is present in the body either
  // way.
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  switch (r.operation) {
    case Operation::profile: return ServiceRequest{Method::get, "account/profile", std::nullopt};
    case Operation::save_profile:
      return ServiceRequest{Method::put, "account/profile",
                            base::json::to_written_value(SaveProfileBody{r.display_name.value_or(std::string()), r.avatar})};
    case Operation::save_avatar:
      // Uses the same method and path as save_profile, but the body holds only the avatar and so
      // says nothing about the display name.
      return ServiceRequest{Method::put, "account/profile", nlohmann::json{{"avatar", text_or_null(r.avatar)}}};
    case Operation::catalog: return ServiceRequest{Method::get, "commerce/catalog", std::nullopt};
    case Operation::checkout:
      return ServiceRequest{Method::post, "commerce/checkouts",
                            base::json::to_written_value(CheckoutBody{r.sku_id.value_or(std::string()),
                                                                      r.revision.value_or(std::string()),
                                                                      r.request_id.value_or(std::string()), r.amount_cents})};
    // Stays under /orders/, as "commerce/orders/<id>/checkout", while the status and mock scan
    // below go to /checkouts/.
    case Operation::checkout_resume: return on_order(Method::post, "/checkout");
    case Operation::checkout_status: return on_order(Method::get, "", true);
    case Operation::mock_scan: return on_order(Method::post, "/mock-scan", true);
    case Operation::minute_reservation: return ServiceRequest{Method::get, "commerce/minute-reservation", std::nullopt};
    case Operation::reserve_minute:
      return ServiceRequest{Method::put, "commerce/minute-reservation",
                            nlohmann::json{{"market", r.market.value_or(std::string())}}};
    case Operation::model_wallet: return ServiceRequest{Method::get, "model/wallet", std::nullopt};
    case Operation::heartbeat:
      return ServiceRequest{Method::post, "account/heartbeat", nlohmann::json{{"active", r.active.value_or(false)}}};
    case Operation::model_credits:
      return on_path(Method::get, model_credits_path(r.days.value_or(0), r.page.value_or(0)));
    case Operation::model_usage_overview:
      return on_path(Method::get, model_usage_overview_path(r.period.value_or(std::string())));
    case Operation::model_usage: return on_path(Method::get, model_usage_path(r.month, r.before));
    case Operation::orders: return on_path(Method::get, orders_path(r.before));
    case Operation::order: return on_order(Method::get, "");
    case Operation::cancel: return on_order(Method::post, "/cancel");
    case Operation::mock_pay: return on_order(Method::post, "/mock-pay");
  }
  // Every enumerator returns above, so only a value cast from outside the enum gets here. Leaving
  // out a default case lets the compiler warn when a new operation has none.
  return std::unexpected(AccountError::local(std::string(kOrderInvalid)));
}

}  // namespace kestrova::runtime::commerce
