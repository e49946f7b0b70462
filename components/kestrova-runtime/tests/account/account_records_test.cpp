// The account records as the service sends them and the front end gets
// them, and the mapping of a refused reply to the user's text.

#include "kestrova/runtime/account/account_records.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kestrova/runtime/account/account_http.hpp"

namespace kestrova::runtime::account {
namespace {

// A bare member without outer braces, so the cases below can place it before or after other
// members, leave those out, or write it twice to get a repeated key.
constexpr std::string_view kAccount = R"("account":{"id":"a1","phone_masked":"138****0000","created_at":"2026-01-01"})";

// Adds only the outer braces; the caller supplies the commas between members. A leading comma in a
// piece such as `,"expires_at":"t"` therefore has to follow another member.
std::string object(std::string_view members) { return "{" + std::string(members) + "}"; }

// Runs one table through six readers and compares only accept or refuse. The values that come out
// of an accepted body are checked in the next test.
TEST(AccountRecords, ReadersTakeWhatTheServiceSendsAndRefuseTheRest) {
  const std::string session = object(std::string(kAccount) + R"(,"expires_at":"2026-02-01")");
  // `read` is a plain function pointer, which lets lambdas of different readers share one table.
  // The lambdas convert to it only as long as they capture nothing.
  struct Case {
    const char* name;
    bool (*read)(std::string_view);
    std::string body;
    bool valid;
  };
  // The readers return different record types, so these wrappers reduce each result to whether it
  // holds a value.
  const auto session_reader = [](std::string_view b) { return read_account_session(b).has_value(); };
  const auto login_reader = [](std::string_view b) { return read_login_result(b).has_value(); };
  const auto sms_reader = [](std::string_view b) { return read_sms_challenge(b).has_value(); };
  const auto scan_reader = [](std::string_view b) { return read_created_scan(b).has_value(); };
  const auto poll_reader = [](std::string_view b) { return read_wechat_scan(b).has_value(); };
  const auto error_reader = [](std::string_view b) { return read_account_error(b).has_value(); };
  // Stops right after the colon so that a case can append the count as raw JSON text. `60`, `60.0`
  // and `6e1` are the same number but different spellings, and only the first is accepted;
  // building the body through a JSON library could lose that difference.
  const std::string sms = R"("delivery_mode":"sms","challenge_id":"c","expires_at":"t","retry_after_seconds":)";
  // Holds no proof: the polled scan is read from these members alone, while a created scan needs
  // `proof` added in front.
  const std::string scan = R"("id":"s","state":"waiting","expires_at":"t")";
  const std::vector<Case> cases = {
      {"session", session_reader, session, true},
      {"session with unknown keys of every kind",
       session_reader, object(std::string(kAccount) + R"(,"x":{"y":[1,{"z":null}]},"expires_at":"t","w":[])"), true},
      {"session with an extra text in the profile", session_reader,
       R"({"account":{"id":"a","phone_masked":"p","created_at":"c","nick":"n"},"expires_at":"t"})", true},
      {"session without expires_at", session_reader, object(kAccount), false},
      {"session with a null text", session_reader, object(std::string(kAccount) + R"(,"expires_at":null)"), false},
      {"session with a repeated key of the same value", session_reader,
       object(std::string(kAccount) + R"(,"expires_at":"t","expires_at":"t")"), false},
      {"trailing white space", session_reader, session + " \r\n\t", true},
      {"a second object after it", session_reader, session + "{}", false},
      {"a stray comma after it", session_reader, session + ",", false},
      {"a string", session_reader, R"("text")", false},
      {"a number", session_reader, "5", false},
      {"null", session_reader, "null", false},
      {"empty", session_reader, "", false},
      {"login", login_reader, object(R"("token":"tk",)" + session.substr(1, session.size() - 2)), true},
      {"login without token", login_reader, session, false},
      {"login with a capitalised token key", login_reader,
       object(R"("Token":"tk",)" + session.substr(1, session.size() - 2)), false},
      {"login with the session nested", login_reader, R"({"token":"tk","session":)" + session + "}", false},
      {"login with a repeated embedded key", login_reader,
       object(R"("token":"tk",)" + std::string(kAccount) + "," + std::string(kAccount) + R"(,"expires_at":"t")"), false},
      {"login whose token would add a header", login_reader,
       object(R"("token":"tk\r\nX-Evil: 1",)" + session.substr(1, session.size() - 2)), false},
      {"login whose token holds DEL", login_reader,
       object(R"("token":"tk\u007f",)" + session.substr(1, session.size() - 2)), false},
      {"sms", sms_reader, object(sms + "60"), true},
      {"sms with 60.0", sms_reader, object(sms + "60.0"), false},
      {"sms with 6e1", sms_reader, object(sms + "6e1"), false},
      {"sms with a string count", sms_reader, object(sms + R"("60")"), false},
      {"sms with a negative count", sms_reader, object(sms + "-1"), false},
      {"sms with a zero count", sms_reader, object(sms + "0"), true},
      {"sms with a signed zero", sms_reader, object(sms + "-0"), false},
      {"sms with a null count", sms_reader, object(sms + "null"), false},
      {"sms with the largest count", sms_reader, object(sms + "18446744073709551615"), true},
      {"sms with one more", sms_reader, object(sms + "18446744073709551616"), false},
      {"created scan", scan_reader, object(R"("proof":"p",)" + scan), true},
      {"created scan with an image", scan_reader, object(R"("proof":"p","image":"data:x",)" + scan), true},
      {"created scan without proof", scan_reader, object(scan), false},
      {"created scan without id", scan_reader, R"({"proof":"p","state":"waiting","expires_at":"t"})", false},
      {"created scan whose proof would add a header", scan_reader, object(R"("proof":"p\n",)" + scan), false},
      {"scan with a null image", poll_reader, object(scan + R"(,"image":null)"), true},
      {"scan with a numeric image", poll_reader, object(scan + R"(,"image":1)"), false},
      {"error", error_reader, R"({"code":"c","message":"m"})", true},
      {"error with a null delay", error_reader, R"({"code":"c","message":"m","retry_after_seconds":null})", false},
      {"error with a signed zero delay", error_reader, R"({"code":"c","message":"m","retry_after_seconds":-0})", false},
      {"error without a message", error_reader, R"({"code":"c"})", false},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every case that differs, with
  // its name and body.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.valid) << c.name << ": " << c.body;
}

// The token stands between the session's members here and the proof comes first, so the split has
// to go by key and not by position.
TEST(AccountRecords, ReadersSplitTheSecretFromTheRecord) {
  const auto login = read_login_result(
      R"({"expires_at":"2026-02-01","token":"tk-1",)" + std::string(kAccount) + "}");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->token.view(), "tk-1");
  // The session is compared as a whole record, which shows that taking the token out leaves the
  // other members intact.
  EXPECT_EQ(login->session, (AccountSession{{"a1", "138****0000", "2026-01-01"}, "2026-02-01"}));
  const auto created = read_created_scan(R"({"proof":"pf","id":"s","state":"ready","expires_at":"t","x":1})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->proof->view(), "pf");
  // A missing image reads as nullopt, and the unknown `x` leaves no trace in the record.
  EXPECT_EQ(created->scan, (WechatScan{"s", "ready", "t", std::nullopt}));
  // 18446744073709551615 has no exact double; a reader that went through floating point would
  // round it to 18446744073709551616. Getting it back unchanged shows that the count stays an
  // integer all the way.
  EXPECT_EQ(read_sms_challenge(R"({"delivery_mode":"mock","challenge_id":"c","expires_at":"t",)"
                               R"("retry_after_seconds":18446744073709551615})")
                ->retry_after_seconds,
            18446744073709551615u);
}

// The output is compared as text, so a change in key order or an added space fails here even
// though the JSON would mean the same.
TEST(AccountRecords, WritersAreCompactInTheirKeyOrder) {
  const AccountSession session{{"a1", "138****0000", "2026-01-01"}, "2026-02-01"};
  EXPECT_EQ(write_account_session(session),
            R"({"account":{"id":"a1","phone_masked":"138****0000","created_at":"2026-01-01"},"expires_at":"2026-02-01"})");
  EXPECT_EQ(write_sms_challenge({"sms", "c1", "t", 60}),
            R"({"delivery_mode":"sms","challenge_id":"c1","expires_at":"t","retry_after_seconds":60})");
  // Without an image the key is left out altogether; it is not written as null. The next check has
  // the same scan with an image, which goes last.
  EXPECT_EQ(write_wechat_scan({"s", "waiting", "t", std::nullopt}), R"({"id":"s","state":"waiting","expires_at":"t"})");
  EXPECT_EQ(write_wechat_scan({"s", "waiting", "t", "data:x"}),
            R"({"id":"s","state":"waiting","expires_at":"t","image":"data:x"})");
  EXPECT_EQ(write_account_error(AccountError::local("坏")), R"({"code":"local_error","message":"坏","retry_after_seconds":0})");
  // Unknown keys read are not written again.
  const auto read = read_account_session(
      R"({"account":{"id":"a1","phone_masked":"138****0000","created_at":"2026-01-01","x":1},"expires_at":"2026-02-01","y":[]})");
  EXPECT_EQ(write_account_session(*read), write_account_session(session));
  // An error body without a delay reads as 0 and is written with it.
  EXPECT_EQ(write_account_error(*read_account_error(R"({"code":"c","message":"m"})")),
            R"({"code":"c","message":"m","retry_after_seconds":0})");
}

// Checks the whole mapping from status and body to code, text and delay. The service's own
// message, `x` in these bodies, does not reach the result.
TEST(AccountErrors, RefusedRepliesGetTheTextOfTheirCode) {
  struct Case {
    std::uint16_t status;
    std::string body;
    AccountError expected;
  };
  // Status 401 wins over the body: `invalid_code` there still gives `session_expired`. Otherwise a
  // known code picks the text whatever the status, even 200, and 413 has its own text only when no
  // known code is found. Codes match by exact case, so `Invalid_Code` gets the general text, yet
  // its delay of 7 is kept. A delay of 45 passes through and 86400 is capped at 3600. A null delay
  // makes the whole body unreadable, so the known code beside it is lost too.
  const std::vector<Case> cases = {
      {401, R"({"code":"invalid_code","message":"x"})", {"session_expired", "登录已过期，请重新登录。", 0}},
      {401, "", {"session_expired", "登录已过期，请重新登录。", 0}},
      {400, R"({"code":"invalid_code","message":"x"})", {"request_failed", "验证码错误或已过期，请重新获取。", 0}},
      {410, R"({"code":"invalid_scan","message":"x"})", {"invalid_scan", "二维码已失效，请重新获取。", 0}},
      {429, R"({"code":"sms_rate_limit","message":"x","retry_after_seconds":45})",
       {"request_failed", "发送过于频繁，请稍后重试。", 45}},
      {429, R"({"code":"sms_rate_limit","message":"x","retry_after_seconds":86400})",
       {"request_failed", "发送过于频繁，请稍后重试。", 3600}},
      {413, "", {"request_failed", "上传内容过大，请选择较小的头像图片。", 0}},
      {413, R"({"code":"invalid_avatar","message":"x"})", {"request_failed", "请选择有效的静态头像图片。", 0}},
      {500, "<html>oops</html>", {"request_failed", "账户服务暂时不可用，请稍后重试。", 0}},
      {503, R"({"code":"Invalid_Code","message":"x","retry_after_seconds":7})",
       {"request_failed", "账户服务暂时不可用，请稍后重试。", 7}},
      {400, R"({"code":"invalid_code","message":"x","retry_after_seconds":null})",
       {"request_failed", "账户服务暂时不可用，请稍后重试。", 0}},
      {302, "", {"request_failed", "账户服务暂时不可用，请稍后重试。", 0}},
      {200, R"({"code":"order_missing","message":"x"})", {"request_failed", "订单不存在。", 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_http::error_text(c.status, c.body), c.expected) << c.status << " " << c.body;
  }
}

// Holds the mapping against a fixture list, so a text changed on one side only shows up as a
// failure naming its code.
TEST(AccountErrors, EveryServiceCodeHasItsText) {
  // The texts of the service's error codes, as the product shows them.
  const char* source_dir = std::getenv("KESTROVA_SOURCE_DIR");
  // Must stop the test when the variable is unset, because a path cannot be built from a null
  // pointer.
  ASSERT_NE(source_dir, nullptr);
  std::ifstream file(std::filesystem::path(source_dir) / "components/kestrova-runtime/tests/account/fixtures/service-codes.json");
  // With exceptions turned off, a missing file or broken JSON gives a discarded value, which the
  // `is_object` check below turns into an ordinary test failure.
  const nlohmann::json codes = nlohmann::json::parse(file, nullptr, false);
  ASSERT_TRUE(codes.is_object());
  // The loop checks just what the file lists, so a shortened list would pass unnoticed without
  // this count. Adding a code to the fixture means raising it.
  ASSERT_EQ(codes.size(), 30u);
  for (const auto& [code, text] : codes.items()) {
    // A known code keeps its own text under 413 as well.
    const auto error = account_http::error_text(413, R"({"code":")" + code + R"(","message":"service text"})");
    EXPECT_EQ(error.message, text.get<std::string>()) << code;
    // `invalid_scan` is the one listed code that is passed on as it is; the rest become
    // `request_failed` and differ only in their text.
    EXPECT_EQ(error.code, code == "invalid_scan" ? "invalid_scan" : "request_failed") << code;
  }
}

// Both constructors take just the text and set the delay to 0; they differ in the code they give.
TEST(AccountErrors, LocalConstructors) {
  EXPECT_EQ(AccountError::local("x"), (AccountError{"local_error", "x", 0}));
  EXPECT_EQ(account_http::connection_failed("y"), (AccountError{"connection_failed", "y", 0}));
}

}  // namespace
}  // namespace kestrova::runtime::account
