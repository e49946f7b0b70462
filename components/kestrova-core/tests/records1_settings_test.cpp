/*
 * Checks the general settings and the context usage record: their defaults, their JSON forms and
 * the separate validation step for settings. Expected settings texts are derived from one default
 * text by changing a single value, so each row states only its difference. Reading checks the
 * shape and kind of the data; whether a program name is known is decided later by validate(), so
 * code taking settings from outside needs both steps.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrova/core/records/context_usage.hpp"
#include "kestrova/core/records/general_settings.hpp"
#include "records1_testing.hpp"

namespace kestrova::core {
namespace {

using testing::expect_outcomes;

// Must match the default field values and the field order of GeneralSettings exactly; the expected
// texts made by defaults_with depend on it.
constexpr const char* kDefaults =
    R"({"open_with":"default","terminal_shell":"powershell","plain_text":false,"predicted_messages":true,"show_context":false,"preview_updates":false,"send_shortcut":"enter","followup_mode":"queue","turn_notifications":"away","question_notifications":true,"notification_sound":"breakout"})";

// Returns the default text with one value replaced. The value is JSON text, so a string must bring
// its own quotes, and the key must be one that kDefaults contains, since a failed search is not
// checked.
std::string defaults_with(std::string_view key, std::string_view value) {
  std::string text = kDefaults;
  // Skips the key, its two quotes and the colon to land on the value: for plain_text that is 10 +
  // 3 = 13 characters past the match.
  const std::size_t at = text.find("\"" + std::string(key) + "\":") + key.size() + 3;
  // The old value ends at the next comma, or at the closing brace for the last key. This works
  // because no default value contains either character.
  const std::size_t end = text.find_first_of(",}", at);
  return text.replace(at, end - at, value);
}

TEST(Records1GeneralSettings, DefaultRecordIsWrittenWithElevenKeys) {
  EXPECT_EQ(base::json::to_string(GeneralSettings{}), kDefaults);
}

TEST(Records1GeneralSettings, ReaderTable) {
  // Missing keys keep their defaults, and the array form may stop after any number of values tried
  // here up to eleven. Unknown keys are refused, so a misspelled setting does not silently turn
  // into a default. A repeated key is refused even when both values agree. An enumeration may be
  // given as an object with one member holding null, but two members are an error. The shell name
  // bash reads without complaint, because the two program fields are plain strings at this stage.
  expect_outcomes<GeneralSettings>({
      {"empty object", "{}", kDefaults},
      {"one key", R"({"plain_text":true})", defaults_with("plain_text", "true")},
      {"enumeration as a one-member object", R"({"send_shortcut":{"control_enter":null}})",
       defaults_with("send_shortcut", R"("control_enter")")},
      {"{\"enter\":null}", R"({"send_shortcut":{"enter":null},"followup_mode":"steer"})",
       defaults_with("followup_mode", R"("steer")")},
      {"sound none", R"({"notification_sound":"none"})", defaults_with("notification_sound", R"("none")")},
      {"unknown program name still reads", R"({"terminal_shell":"bash"})",
       defaults_with("terminal_shell", R"("bash")")},
      {"unknown key", R"({"theme":"dark"})",
       "unknown field `theme`, expected one of `open_with`, `terminal_shell`, `plain_text`, `predicted_messages`, "
       "`show_context`, `preview_updates`, `send_shortcut`, `followup_mode`, `turn_notifications`, "
       "`question_notifications`, `notification_sound`"},
      {"capitalised variant", R"({"send_shortcut":"Enter"})",
       "unknown variant `Enter`, expected one of `enter`, `multiline`, `control_enter`"},
      {"sound null", R"({"notification_sound":null})", "invalid type: null, expected enum NotificationSound"},
      {"question notifications not a mode", R"({"question_notifications":"always"})",
       R"(invalid type: string "always", expected a boolean)"},
      {"open_with null", R"({"open_with":null})", "invalid type: null, expected a string"},
      {"key repeated", R"({"show_context":true,"show_context":true})",
       "duplicate field `show_context`"},
      {"one-member object with two members", R"({"send_shortcut":{"enter":null,"multiline":null}})",
       "invalid value: map, expected map with a single key"},
      {"positional, one value", R"(["cursor"])", defaults_with("open_with", R"("cursor")")},
      {"positional, eleven values",
       R"(["vscode","wsl",true,false,true,true,"multiline","steer","never",false,"missed"])",
       R"({"open_with":"vscode","terminal_shell":"wsl","plain_text":true,"predicted_messages":false,"show_context":true,"preview_updates":true,"send_shortcut":"multiline","followup_mode":"steer","turn_notifications":"never","question_notifications":false,"notification_sound":"missed"})"},
      {"positional, twelve values", R"(["vscode","wsl",true,false,true,true,"multiline","steer","never",false,"missed",1])",
       "invalid length 12, expected struct GeneralSettings with 11 elements"},
      {"null", "null", "invalid type: null, expected struct GeneralSettings"},
  });
}

// Names must match in full: a capital letter, a leading space, an empty string or a full command
// line is refused. Each refused pair has just one wrong half, so a check that looked at only one
// of the two fields would fail here.
TEST(Records1GeneralSettings, ValidateAcceptsOnlyTheKnownPrograms) {
  struct Case {
    const char* open_with;
    const char* terminal_shell;
    bool valid;
  };
  const Case cases[] = {
      {"default", "powershell", true},     {"explorer", "wsl", true},      {"vscode", "cmd", true},
      {"cursor", "git_bash", true},        {"visualstudio", "wsl", true},  {"default", "bash", false},
      {"notepad.exe", "cmd", false},       {"VSCode", "cmd", false},       {"vscode", " cmd", false},
      {"", "powershell", false},           {"default", "/bin/sh -c x", false},
  };
  for (const auto& c : cases) {
    // Starts from the defaults each time, so only the two program fields can decide the result.
    GeneralSettings settings;
    settings.open_with = c.open_with;
    settings.terminal_shell = c.terminal_shell;
    const auto checked = settings.validate();
    EXPECT_EQ(checked.has_value(), c.valid) << c.open_with << " / " << c.terminal_shell;
    if (!checked) {
      // Either wrong field gives the same kind and text, so a caller cannot tell from the error
      // which of the two was refused.
      EXPECT_EQ(checked.error().kind(), StoreError::Kind::Message);
      EXPECT_EQ(checked.error().display(), "打开方式或终端 Shell 无效");
    }
  }
}

TEST(Records1ContextUsage, ReaderTable) {
  const std::string without_window = R"({"run_id":"r1","model":"m","used_tokens":1200,"context_window":null})";
  // A missing context_window and a null one both give null, but the array form needs all four
  // places, so an unknown window has to be written there as null. Null is not accepted for
  // used_tokens, where zero is a valid count. 12.0 is refused even though it is whole, and the
  // repeated run_id fails although both values are the same.
  expect_outcomes<ContextUsage>({
      {"no window", R"({"run_id":"r1","model":"m","used_tokens":1200})", without_window},
      {"window null", R"({"run_id":"r1","model":"m","used_tokens":1200,"context_window":null})", without_window},
      {"window, extra key dropped", R"({"total":9,"context_window":128000,"used_tokens":0,"model":"m","run_id":"r1"})",
       R"({"run_id":"r1","model":"m","used_tokens":0,"context_window":128000})"},
      {"used_tokens negative", R"({"run_id":"r1","model":"m","used_tokens":-5})",
       "invalid value: integer `-5`, expected u64"},
      {"used_tokens with a fraction", R"({"run_id":"r1","model":"m","used_tokens":12.0})",
       "invalid type: floating point `12.0`, expected u64"},
      {"used_tokens null", R"({"run_id":"r1","model":"m","used_tokens":null})",
       "invalid type: null, expected u64"},
      {"window negative", R"({"run_id":"r1","model":"m","used_tokens":1,"context_window":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"run_id repeated", R"({"run_id":"r1","run_id":"r1","model":"m","used_tokens":1})",
       "duplicate field `run_id`"},
      {"positional, four values", R"(["r1","m",1200,null])", without_window},
      {"positional, three values", R"(["r1","m",1200])",
       "invalid length 3, expected struct ContextUsage with 4 elements"},
      {"positional, five values", R"(["r1","m",1200,null,1])",
       "invalid length 5, expected struct ContextUsage with 4 elements"},
  });
  // No usage record at all is written as null, which differs from a record whose context_window is
  // null.
  EXPECT_EQ(base::json::to_string(std::optional<ContextUsage>{}), "null");
}

}  // namespace
}  // namespace kestrova::core
