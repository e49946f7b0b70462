// The commerce request record as the front end sends it, the path builders
// and the service request of each operation.

#include "kestrova/runtime/account/commerce.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"

namespace kestrova::runtime::commerce {
namespace {

// Checks the way from a front-end record to a service request as pure functions, without a client
// or a service. The reader turns text into a typed request or a refusal, the path builders
// validate and encode their arguments, and service_request joins both into a method, a path and an
// optional body. Some values pass the reader and are refused only at the later stage, such as 30
// days for model_credits. The tests are tables of cases, and a case that fails names itself or its
// input in the message.
TEST(CommerceRequests, ReaderCases) {
  // The three required checkout fields without braces, so that cases can put the operation before
  // or after them.
  const std::string checkout = R"("sku_id":"s","revision":"r","request_id":"q")";
  struct Case {
    const char* name;
    std::string text;
    std::string refusal_mentions;  // empty: read
  };
  // The largest accepted amount is 4294967295, the top of an unsigned 32-bit number; one more is
  // refused. An amount must also be written as an integer, so 90.0 and 1e2 fail although their
  // values are whole. When several things are wrong, one is reported: with revision and request_id
  // both missing it is revision, and a wrongly typed amount is named before the unknown key after
  // it. A days value of 70000 fails in the reader, while 30 is read and left to the path builder.
  const std::vector<Case> cases = {
      {"profile alone", R"({"operation":"profile"})", ""},
      {"profile with a field", R"({"operation":"profile","id":"x"})", "id"},
      {"capitalised name", R"({"operation":"Profile"})", "Profile"},
      {"numeric operation", R"({"operation":5})", "operation"},
      {"null operation", R"({"operation":null})", "operation"},
      {"no operation", R"({"id":"x"})", "operation"},
      {"not an object", R"(["profile"])", "internally tagged enum CommerceRequest"},
      {"a string", R"("profile")", "internally tagged enum CommerceRequest"},
      {"operation given twice", R"({"operation":"catalog","operation":"profile"})", "duplicate field `operation`"},
      {"field given twice", R"({"operation":"order","id":"a","id":"b"})", "duplicate field `id`"},
      {"not JSON", R"({"operation":"profile",})", "trailing comma"},
      {"operation last", "{" + checkout + R"(,"operation":"checkout"})", ""},
      {"no amount", R"({"operation":"checkout",)" + checkout + "}", ""},
      {"null amount", R"({"operation":"checkout",)" + checkout + R"(,"amount_cents":null})", ""},
      {"largest amount", R"({"operation":"checkout",)" + checkout + R"(,"amount_cents":4294967295})", ""},
      {"amount too large", R"({"operation":"checkout",)" + checkout + R"(,"amount_cents":4294967296})", "amount_cents"},
      {"negative amount", R"({"operation":"checkout",)" + checkout + R"(,"amount_cents":-1})", "amount_cents"},
      {"fractional amount", R"({"operation":"checkout",)" + checkout + R"(,"amount_cents":12.5})", "amount_cents"},
      {"amount written 90.0", R"({"operation":"checkout",)" + checkout + R"(,"amount_cents":90.0})", "amount_cents"},
      {"amount with an exponent", R"({"operation":"checkout",)" + checkout + R"(,"amount_cents":1e2})", "amount_cents"},
      {"first missing in table order", R"({"operation":"checkout","sku_id":"s"})", "revision"},
      {"wrong type before an unknown key", R"({"operation":"checkout",)" + checkout +
                                               R"(,"amount_cents":"1","zeta":1})", "amount_cents"},
      {"unknown key", R"({"operation":"checkout",)" + checkout + R"(,"zeta":1})", "zeta"},
      {"days too wide", R"({"operation":"model_credits","days":70000,"page":1})", "days"},
      {"days read, checked later", R"({"operation":"model_credits","days":30,"page":1})", ""},
      {"heartbeat with a boolean", R"({"operation":"heartbeat","active":true})", ""},
      {"heartbeat with a number", R"({"operation":"heartbeat","active":1})", "active"},
      {"required text null", R"({"operation":"order","id":null})", "id"},
      {"empty text is given", R"({"operation":"orders","before":""})", ""},
  };
  for (const auto& c : cases) {
    const auto read = read_request_text(c.text);
    if (c.refusal_mentions.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << (read ? "" : read.error());
    } else {
      // Stops the test on an unexpected success, because there would be no error to read in the
      // next line.
      ASSERT_FALSE(read) << c.name;
      EXPECT_NE(read.error().find(c.refusal_mentions), std::string::npos) << c.name << ": " << read.error();
    }
  }
  // An amount that is left out stays absent and does not become zero.
  EXPECT_EQ(read_request_text(R"({"operation":"checkout",)" + checkout + "}")->amount_cents, std::nullopt);
  EXPECT_EQ(read_request_text(R"({"operation":"checkout",)" + checkout + R"(,"amount_cents":4294967295})")->amount_cents,
            4294967295u);
  // A parsed value has kept the last of a repeated key.
  EXPECT_EQ(read_request(nlohmann::json::parse(R"({"operation":"catalog","operation":"profile"})"))->operation,
            Operation::profile);
  // The refusals in the JSON reader's words.
  const struct {
    std::string text;
    std::string refusal;
  } refusals[] = {
      {R"({"operation":"Profile"})",
       "unknown variant `Profile`, expected one of `profile`, `save_profile`, `save_avatar`, `catalog`, `checkout`, "
       "`checkout_resume`, `checkout_status`, `mock_scan`, `minute_reservation`, `reserve_minute`, `model_wallet`, "
       "`heartbeat`, `model_credits`, `model_usage_overview`, `model_usage`, `orders`, `order`, `cancel`, `mock_pay`"},
      {R"({"operation":5})", "field `operation`: invalid type: integer `5`, expected variant identifier"},
      {R"(["profile"])", "invalid type: sequence, expected internally tagged enum CommerceRequest"},
      {R"("profile")", "invalid type: string \"profile\", expected internally tagged enum CommerceRequest"},
      {R"({"id":"x"})", "missing field `operation`"},
      {R"({"operation":"profile","x":1})", "unknown field `x`, there are no fields"},
      {R"({"operation":"order","x":1})", "unknown field `x`, expected `id`"},
      {R"({"operation":"model_credits","x":1})", "unknown field `x`, expected `days` or `page`"},
      {R"({"operation":"order"})", "missing field `id`"},
      {R"({"operation":"order","id":7})", "field `id`: invalid type: integer `7`, expected a string"},
      {R"({"operation":"order","id":"a","id":"b"})", "duplicate field `id`"},
  };
  for (const auto& c : refusals) {
    const auto read = read_request_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.refusal) << c.text;
  }
  // The position of the operation must not matter: both texts have to give equal requests.
  EXPECT_EQ(*read_request_text("{" + checkout + R"(,"operation":"checkout"})"),
            *read_request_text(R"({"operation":"checkout",)" + checkout + "}"));
  // An empty string is a given value and differs from a missing one. The path builder relies on
  // this to write an empty before parameter.
  EXPECT_EQ(read_request_text(R"({"operation":"orders","before":""})")->before, "");
}

TEST(CommerceRequests, PathBuilderCases) {
  // Folds success and refusal into one string, so a single table can hold both kinds. The prefix
  // keeps a refusal from passing as a path.
  const auto path = [](const AccountResult<std::string>& result) {
    return result ? *result : "refused: " + result.error().message;
  };
  // Ten digits, six lower-case letters, six capitals, ten digits and four letters make 36
  // characters. It has no hyphens and is still accepted: an order id needs 36 bytes made of hex
  // digits and hyphens, wherever the hyphens stand. That is why 36 hyphens pass too, while 35 or
  // 37 characters, a g or a space are refused.
  const std::string hex36 = "0123456789abcdefABCDEF0123456789abcd";
  struct Case {
    std::string got;
    std::string expected;
  };
  // Credits accept 0, 90 and 365 days here but not 30, and pages from 1 to 100000. Query values
  // are form-encoded: a space becomes a plus sign, an ampersand %26, a tilde %7E, and é its two
  // UTF-8 bytes %C3%A9, while the asterisk, hyphen, dot and underscore stay. A missing parameter
  // is left out and an empty one is written with nothing after the equals sign. With no
  // parameters, model usage keeps its question mark and orders has none.
  const std::vector<Case> cases = {
      {path(model_credits_path(0, 1)), "model/credits?days=0&page=1"},
      {path(model_credits_path(365, 100000)), "model/credits?days=365&page=100000"},
      {path(model_credits_path(90, 7)), "model/credits?days=90&page=7"},
      {path(model_credits_path(30, 1)), "refused: 请选择有效的入账时间范围。"},
      {path(model_credits_path(90, 0)), "refused: 请选择有效的入账时间范围。"},
      {path(model_credits_path(90, 100001)), "refused: 请选择有效的入账时间范围。"},
      {path(model_usage_overview_path("last30")), "model/usage/overview?period=last30"},
      {path(model_usage_overview_path("this_month")), "model/usage/overview?period=this_month"},
      {path(model_usage_overview_path("Last30")), "refused: 请选择有效的用量时间范围。"},
      {path(model_usage_overview_path("last_30")), "refused: 请选择有效的用量时间范围。"},
      {path(model_usage_overview_path("")), "refused: 请选择有效的用量时间范围。"},
      {path(order_path(hex36, "")), "commerce/orders/" + hex36},
      {path(order_path(std::string(36, '-'), "/cancel")), "commerce/orders/" + std::string(36, '-') + "/cancel"},
      {path(order_path("12345678-1234-1234-1234-123456789abc", "/mock-pay")),
       "commerce/orders/12345678-1234-1234-1234-123456789abc/mock-pay"},
      {path(order_path(hex36.substr(1), "")), "refused: 订单编号无效。"},
      {path(order_path(hex36 + "0", "")), "refused: 订单编号无效。"},
      {path(order_path("g" + hex36.substr(1), "")), "refused: 订单编号无效。"},
      {path(order_path(" " + hex36.substr(1), "")), "refused: 订单编号无效。"},
      {path(order_path("é" + hex36.substr(1), "")), "refused: 订单编号无效。"},  // 37 bytes
      {path(order_path("é" + hex36.substr(2), "")), "refused: 订单编号无效。"},  // 36 bytes, not ASCII
      {path(model_usage_path(std::nullopt, std::nullopt)), "model/usage?"},
      {path(model_usage_path("2025-01", std::nullopt)), "model/usage?month=2025-01"},
      {path(model_usage_path(std::nullopt, "")), "model/usage?before="},
      {path(model_usage_path("2025-01", "a b&c")), "model/usage?month=2025-01&before=a+b%26c"},
      {path(model_usage_path("*-._~é", std::nullopt)), "model/usage?month=*-._%7E%C3%A9"},
      {path(orders_path(std::nullopt)), "commerce/orders"},
      {path(orders_path("")), "commerce/orders?before="},
      {path(orders_path("2026-01-01T00:00:00+08:00")), "commerce/orders?before=2026-01-01T00%3A00%3A00%2B08%3A00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(CommerceRequests, ServiceRequestOfEachOperation) {
  // Has the 36 characters an order id needs, so the cases that use it get past the id check and
  // show the path itself.
  const std::string id = "12345678-1234-1234-1234-123456789abc";
  struct Case {
    std::string text;
    std::string expected;  // "METHOD path body", or "refused: <message>"
  };
  // Bodies differ in how they treat what was not given. Saving a profile without an avatar sends
  // avatar as null, and a checkout without an amount sends amount_cents as null, but saving an
  // avatar leaves display_name out altogether. Some POST requests, such as cancel and mock_pay,
  // have no body. The avatar limit counts the whole text: 350000 characters pass and 350001 are
  // refused, whether the avatar comes alone or with a profile.
  const std::vector<Case> cases = {
      {R"({"operation":"profile"})", "GET account/profile"},
      {R"({"operation":"save_profile","display_name":"小明"})", R"(PUT account/profile {"display_name":"小明","avatar":null})"},
      {R"({"operation":"save_avatar","avatar":"data:image/png;base64,AA"})",
       R"(PUT account/profile {"avatar":"data:image/png;base64,AA"})"},
      {R"({"operation":"catalog"})", "GET commerce/catalog"},
      {R"({"operation":"checkout","sku_id":"s","revision":"r","request_id":"q"})",
       R"(POST commerce/checkouts {"sku_id":"s","revision":"r","request_id":"q","amount_cents":null})"},
      {R"({"operation":"checkout_resume","id":")" + id + R"("})", "POST commerce/orders/" + id + "/checkout"},
      {R"({"operation":"checkout_status","id":")" + id + R"("})", "GET commerce/checkouts/" + id},
      {R"({"operation":"mock_scan","id":")" + id + R"("})", "POST commerce/checkouts/" + id + "/mock-scan"},
      {R"({"operation":"minute_reservation"})", "GET commerce/minute-reservation"},
      {R"({"operation":"reserve_minute","market":"cn"})", R"(PUT commerce/minute-reservation {"market":"cn"})"},
      {R"({"operation":"model_wallet"})", "GET model/wallet"},
      {R"({"operation":"heartbeat","active":false})", R"(POST account/heartbeat {"active":false})"},
      {R"({"operation":"model_credits","days":90,"page":2})", "GET model/credits?days=90&page=2"},
      {R"({"operation":"model_credits","days":30,"page":1})", "refused: 请选择有效的入账时间范围。"},
      {R"({"operation":"model_usage_overview","period":"last7"})", "GET model/usage/overview?period=last7"},
      {R"({"operation":"model_usage","month":null,"before":null})", "GET model/usage?"},
      {R"({"operation":"orders"})", "GET commerce/orders"},
      {R"({"operation":"order","id":")" + id + R"("})", "GET commerce/orders/" + id},
      {R"({"operation":"cancel","id":")" + id + R"("})", "POST commerce/orders/" + id + "/cancel"},
      {R"({"operation":"mock_pay","id":")" + id + R"("})", "POST commerce/orders/" + id + "/mock-pay"},
      {R"({"operation":"order","id":"x"})", "refused: 订单编号无效。"},
      {R"({"operation":"save_avatar","avatar":")" + std::string(350000, 'a') + R"("})",
       R"(PUT account/profile {"avatar":")" + std::string(350000, 'a') + R"("})"},
      {R"({"operation":"save_avatar","avatar":")" + std::string(350001, 'a') + R"("})", "refused: 头像文件过大。"},
      {R"({"operation":"save_profile","display_name":"n","avatar":")" + std::string(350001, 'a') + R"("})",
       "refused: 头像文件过大。"},
  };
  for (const auto& c : cases) {
    const auto read = read_request_text(c.text);
    // Also holds for the cases that expect a refusal: their records are well formed, so the
    // refusal has to come from service_request. The text is cut to 80 characters to keep the long
    // avatars out of the message.
    ASSERT_TRUE(read) << c.text.substr(0, 80) << ": " << read.error();
    const auto request = service_request(*read);
    std::string got;
    if (!request) {
      got = "refused: " + request.error().message;
      // The refusal is made before anything is sent, and its code marks it as local and not as an
      // answer from the service.
      EXPECT_EQ(request.error().code, "local_error");
    } else {
      // Joins method, path and body with spaces into the form used in the table. Since text is
      // compared, the order of the body's keys and its explicit nulls count as well.
      got = std::string(account_http::method_name(request->method)) + " " + request->path;
      // As the service receives it.
      if (request->body) got += " " + base::json::to_string(*request->body);
    }
    EXPECT_EQ(got, c.expected) << c.text.substr(0, 80);
  }
}

}  // namespace
}  // namespace kestrova::runtime::commerce
