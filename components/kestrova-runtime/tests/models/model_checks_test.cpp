/*
 * Runs small edits of one valid model configuration through validate_config and compares the
 * outcome with an exact error text, or with success and the address as rewritten in place. A
 * second part compares the complete JSON document that engine_model_entry builds from a
 * configuration. Each table row starts from a fresh base configuration, so rows share no state and
 * their order does not matter. Some expected texts are constants of the models namespace and
 * others are spelled out here, so rewording one of the latter means changing this code as well.
 */
#include "kestrova/runtime/models/model_metadata.hpp"
#include "kestrova/runtime/models/model_parameters.hpp"
#include "kestrova/runtime/models/models.hpp"

#include <gtest/gtest.h>

#include <span>

#include <functional>
#include <string>
#include <vector>

namespace kestrova::runtime {
namespace {

// Has to pass validation unchanged, because every row blames its error on its own edit alone. The
// model "m-1" and the display name are also repeated in later expectations, so changing them here
// breaks those.
core::ModelConfig base_config() {
  core::ModelConfig c;
  c.id = "";
  c.name = "研究模型";
  c.preset = "openai";
  c.base_url = "https://api.example.com/v1";
  c.model = "m-1";
  c.auth = true;
  return c;
}

// `edit` is a std::function because the rows mix closures made by helpers with plain lambdas, each
// of a different type.
struct ConfigCase {
  const char* what;
  std::function<void(core::ModelConfig&)> edit;
  std::string error;     // empty: passes
  std::string base_url;  // the normal form afterwards, when given
};

// Runs each case's edit on the base configuration through validate_config.
void check_config_cases(std::span<const ConfigCase> cases) {
  for (const auto& c : cases) {
    // A new copy for each case, since both the edit and validate_config change it.
    auto config = base_config();
    c.edit(config);
    auto result = models::validate_config(config);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.what << ": " << (result ? "" : result.error());
    } else {
      // error() may be read only from a failed result, so this must be an ASSERT. When it fails it
      // leaves this helper, and the remaining cases of the table are not run.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
    if (!c.base_url.empty()) {
      EXPECT_EQ(config.base_url, c.base_url) << c.what;
    }
  }
}

TEST(ValidateConfig, AddressTextsAndEfforts) {
  auto url = [](std::string u, std::string preset = "openai", bool allow = false) {
    // Captures by value: the edit runs long after url() has returned and its parameters are gone.
    return [=](core::ModelConfig& c) {
      c.base_url = u;
      c.preset = preset;
      c.allow_http = allow;
    };
  };
  const std::string https = std::string(models::kHttpsMessage);
  const std::string parts = std::string(models::kAddressPartsMessage);
  const std::string endpoint = std::string(models::kEndpointMessage);
  const std::vector<ConfigCase> cases = {
      {"normal form", url("  HTTP://LocalHost:80/v1///  "), "", "http://localhost/v1"},
      {"127.1 is loopback", url("http://127.1:8000/v1"), "", "http://127.0.0.1:8000/v1"},
      {"[::1] for any preset", url("http://[0:0::1]/v1", "deepseek"), "", "http://[::1]/v1"},
      {"LAN http for vllm with allow_http", url("http://192.168.1.5:8000/v1", "vllm", true), "",
       "http://192.168.1.5:8000/v1"},
      {"LAN http for ollama", url("http://gpu.lan/v1", "ollama", true), "", "http://gpu.lan/v1"},
      {"LAN http for custom without allow_http", url("http://gpu.lan/v1", "custom", false), https, ""},
      {"LAN http for a cloud preset", url("http://gpu.lan/v1", "openai", true), https, ""},
      {"ftp", url("ftp://h"), https, ""},
      {"mailto", url("mailto:x"), parts, ""},
      {"relative", url("/chat/completions"), std::string(models::kBadAddressMessage), ""},
      {"bad port", url("https://h:99999/v1"), std::string(models::kBadAddressMessage), ""},
      {"user name", url("https://u@h/v1"), parts, ""},
      {"bare query", url("https://h/v1?"), parts, ""},
      {"bare fragment", url("https://h/v1#"), parts, ""},
      {"chat endpoint", url("https://h/v1/chat/completions"), endpoint, ""},
      {"responses with a slash", url("https://h/v1/responses/"), endpoint, ""},
      {"IDNA host", url("https://模型.例子/v1"), "", "https://xn--xgs754b.xn--fsqu00a/v1"},
      {"hosted preset", [](core::ModelConfig& c) { c.preset = "kestrova"; }, std::string(models::kHostedMessage), ""},
      {"hosted id", [](core::ModelConfig& c) { c.id = "kestrova:x"; }, std::string(models::kHostedMessage), ""},
      {"80 CJK characters", [](core::ModelConfig& c) {
         // Length is counted in characters, not bytes: 80 of these take 240 bytes in UTF-8 and
         // still pass.
         c.name.clear();
         for (int i = 0; i < 80; ++i) c.name += "模";
       }, "", ""},
      {"81 CJK characters", [](core::ModelConfig& c) {
         // One character more is refused. The later control case uses the bytes C2 85, which are
         // U+0085 in UTF-8, so a check for ASCII controls alone would let it through.
         c.name.clear();
         for (int i = 0; i < 81; ++i) c.name += "模";
       }, std::string(models::kBadNamesMessage), ""},
      {"blank name", [](core::ModelConfig& c) { c.name = "   "; }, std::string(models::kBadNamesMessage), ""},
      {"control in model", [](core::ModelConfig& c) { c.model = "m\xC2\x85"; }, std::string(models::kBadNamesMessage), ""},
      {"caption of 161", [](core::ModelConfig& c) { c.caption = std::string(161, 'c'); },
       std::string(models::kBadCaptionMessage), ""},
      {"12 efforts", [](core::ModelConfig& c) { for (int i = 0; i < 12; ++i) c.efforts.push_back("e" + std::to_string(i)); }, "", ""},
      {"13 efforts", [](core::ModelConfig& c) { for (int i = 0; i < 13; ++i) c.efforts.push_back("e" + std::to_string(i)); },
       std::string(models::kBadEffortsMessage), ""},
      {"empty effort", [](core::ModelConfig& c) { c.efforts = {""}; }, std::string(models::kBadEffortsMessage), ""},
      {"default outside efforts", [](core::ModelConfig& c) {
         // A default has to be one of the listed efforts. The list itself may hold 12 entries but
         // not 13, and none of them may be empty.
         c.efforts = {"low"};
         c.default_effort = "high";
       }, std::string(models::kBadDefaultEffortMessage), ""},
  };
  check_config_cases(cases);
}

TEST(ValidateConfig, OptionsAndParameterPaths) {
  const std::string options_text = "思考选项必须有唯一标识、显示名称和有效映射";
  const std::string path_text = "参数路径无效，不能覆盖模型、消息、工具、流式或执行控制字段";
  const std::string count_text = "模型参数或请求头数量超过限制";
  const std::string size_text = "模型参数过多或过长";
  auto param = [](std::string key) {
    // The dotted path is stored as one flat key; validation is what looks at its segments.
    return [=](core::ModelConfig& c) { c.adapter.parameters[key] = true; };
  };
  // The default label is not blank, so a row that passes only an id tests the id, and the blank
  // label row overrides it on purpose.
  auto option = [](std::string id, std::string label = "高") {
    return core::ReasoningOption{std::move(id), std::move(label), {}};
  };
  // Paths of one and two segments pass and four fail. Underscores are accepted and hyphens are
  // not, and a leading, trailing or doubled dot fails because it leaves an empty segment. A
  // reserved name also blocks the paths below it, as with stream_options.include_usage. Too many
  // keys (17) and a single value of 8200 characters, over the 8192 byte limit, share one error
  // text.
  const std::vector<ConfigCase> cases = {
      {"enable_thinking", param("enable_thinking"), "", ""},
      {"reasoning.effort", param("reasoning.effort"), "", ""},
      {"thinking.type", param("thinking.type"), "", ""},
      {"reserved stream_options", param("stream_options.include_usage"), path_text, ""},
      {"reserved max_tokens", param("max_tokens"), path_text, ""},
      {"four segments", param("a.b.c.d"), path_text, ""},
      {"hyphen", param("top-p"), path_text, ""},
      {"two dots", param("a..b"), path_text, ""},
      {"leading dot", param(".a"), path_text, ""},
      {"trailing dot", param("a."), path_text, ""},
      {"17 keys", [](core::ModelConfig& c) { for (int i = 0; i < 17; ++i) c.adapter.parameters["k" + std::to_string(i)] = 1; }, size_text, ""},
      {"over 8192 bytes", [](core::ModelConfig& c) { c.adapter.parameters["k"] = std::string(8200, 'x'); }, size_text, ""},
      {"option without efforts", [&](core::ModelConfig& c) { c.adapter.options = {option("high")}; }, options_text, ""},
      {"option of an effort", [&](core::ModelConfig& c) {
         // An option's id must match an effort of the configuration, so the same option that
         // failed above without efforts passes here.
         c.efforts = {"high"};
         c.adapter.options = {option("high")};
       }, "", ""},
      {"two options with one id", [&](core::ModelConfig& c) {
         // Both ids match the effort, so the duplicate is the only thing left to refuse.
         c.efforts = {"high"};
         c.adapter.options = {option("high"), option("high")};
       }, options_text, ""},
      {"option not an effort", [&](core::ModelConfig& c) {
         c.efforts = {"high"};
         c.adapter.options = {option("low")};
       }, options_text, ""},
      {"blank label", [&](core::ModelConfig& c) {
         c.efforts = {"high"};
         c.adapter.options = {option("high", " ")};
       }, options_text, ""},
      {"option parameters checked", [&](core::ModelConfig& c) {
         c.efforts = {"high"};
         c.adapter.options = {option("high")};
         // The option is valid apart from this parameter, which shows that the path rules also
         // apply to parameters inside options.
         c.adapter.options[0].parameters["model"] = "x";
       }, path_text, ""},
      {"13 options", [&](core::ModelConfig& c) {
         for (int i = 0; i < 13; ++i) {
           c.efforts.push_back("e" + std::to_string(i));
           c.adapter.options.push_back(option("e" + std::to_string(i)));
         }
         // Thirteen efforts would fail with the efforts message, so the list is cut back to 12.
         // Option "e12" then matches no effort, yet the count text is expected: the number of
         // options is checked before each option is.
         c.efforts.resize(12);
       }, count_text, ""},
      {"17 headers", [](core::ModelConfig& c) { for (int i = 0; i < 17; ++i) c.adapter.headers.push_back("X-" + std::to_string(i)); },
       count_text, ""},
  };
  check_config_cases(cases);
}

TEST(ValidateConfig, MetadataRows) {
  // `image` and `chat` are set on the configuration itself, because some metadata is valid or not
  // depending on them.
  struct Row {
    const char* metadata;
    bool image;
    bool chat;
    std::string error;
  };
  // Null is not refused everywhere: context_window accepts it, while input_modalities gives this
  // error.
  const std::string null_text = "此模型元数据字段不能为 null";
  // Covers unknown keys, missing members and numbers of the wrong kind. A percentage of 300 ends
  // up here, whereas 0 is a well-formed number outside the permitted range and gets the limits
  // text.
  const std::string type_text = "模型元数据字段或类型无效";
  const std::string limits = "模型上下文、输出或截断限制无效";
  const std::string modal = "输入模态须与图片能力一致，当前支持 text/image";
  // For a value outside the accepted words, such as a verbosity of "max". A known value that
  // contradicts another field gets the consistency text instead.
  const std::string vocab = "模型元数据选项无效";
  const std::string consistency = "模型元数据或替代型号无效";
  // Limits may be equal but not cross: with a context window of 128000, a compaction limit of
  // 128000 passes and 128001 fails, and a maximum window of 127999 fails for being below the
  // window. The modality list must agree with the image flag in both directions and hold no
  // duplicates. A verbosity of "high" passes when support is not mentioned and fails when support
  // is explicitly false; with the summary parameter switched off, "none" passes and "auto" fails.
  const std::vector<Row> rows = {
      {R"({"context_window":null})", false, false, ""},
      {R"({"input_modalities":null})", false, false, null_text},
      {R"({"effective_context_window_percent":0})", false, false, limits},
      {R"({"effective_context_window_percent":300})", false, false, type_text},
      {R"({"effective_context_window_percent":100})", false, false, ""},
      {R"({"context_window":1.5})", false, false, type_text},
      {R"({"context_window":-1})", false, false, type_text},
      {R"({"context_window":128000,"auto_compact_token_limit":128001})", false, false, limits},
      {R"({"context_window":128000,"max_context_window":127999})", false, false, limits},
      {R"({"context_window":128000,"max_context_window":128000,"auto_compact_token_limit":128000})", false, false, ""},
      {R"({"max_output_tokens":100000001})", false, false, limits},
      {R"({"truncation_policy":{"mode":"tokens","limit":0}})", false, false, limits},
      {R"({"truncation_policy":{"mode":"words","limit":10}})", false, false, limits},
      {R"({"truncation_policy":{"mode":"tokens"}})", false, false, type_text},
      {R"({"input_modalities":["text"]})", true, false, modal},
      {R"({"input_modalities":["text","image"]})", true, false, ""},
      {R"({"input_modalities":["image","text","image"]})", true, false, modal},
      {R"({"input_modalities":["text","image"]})", false, false, modal},
      {R"({"supports_image_detail_original":true})", false, false, "原图精度需要启用图片能力"},
      {R"({"default_verbosity":"high"})", false, false, ""},
      {R"({"default_verbosity":"high","support_verbosity":false})", false, false, consistency},
      {R"({"default_verbosity":"max"})", false, false, vocab},
      {R"({"default_reasoning_summary":"none","supports_reasoning_summary_parameter":false})", false, false, ""},
      {R"({"default_reasoning_summary":"auto","supports_reasoning_summary_parameter":false})", false, false, consistency},
      {R"({"apply_patch_tool_type":"freeform"})", false, true, "Chat 兼容协议不支持 freeform 补丁工具，请使用 null"},
      {R"({"apply_patch_tool_type":null})", false, true, ""},
      {R"({"apply_patch_tool_type":"json"})", false, false, vocab},
      {R"({"comp_hash":""})", false, false, consistency},
      {R"({"other":1})", false, false, type_text},
  };
  for (const auto& row : rows) {
    auto config = base_config();
    config.image = row.image;
    if (row.chat) config.protocol = core::ModelProtocol::chat_completions;
    // Kept in a named variable because items() refers to the JSON object it is called on and must
    // not outlive it.
    const auto metadata = nlohmann::json::parse(row.metadata);
    for (const auto& [k, v] : metadata.items()) config.adapter.metadata[k] = v;
    auto result = models::validate_config(config);
    if (row.error.empty()) {
      EXPECT_TRUE(result) << row.metadata << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result) << row.metadata;
      EXPECT_EQ(result.error(), row.error) << row.metadata;
    }
  }
  auto replaces = base_config();
  // Replaced models share the consistency text. Here 21 names, "old-0" to "old-20", are too many.
  for (int i = 0; i < 21; ++i) replaces.adapter.replaces.push_back("old-" + std::to_string(i));
  EXPECT_EQ(models::validate_config(replaces).error(), consistency);
  auto self = base_config();
  // "m-1" is the model of the base configuration, which may not replace itself.
  self.adapter.replaces = {"m-1"};
  EXPECT_EQ(models::validate_config(self).error(), consistency);
}

TEST(EngineModelEntry, GoldenDocumentWithReasoningKeysNotOverridable) {
  auto config = base_config();
  // The plain base configuration gives no document at all, so the result has to be tested before
  // it is used.
  EXPECT_FALSE(model_metadata::engine_model_entry(config));

  config.protocol = core::ModelProtocol::chat_completions;
  // "deep" is missing from the levels in the document below. Being also the default here, it
  // leaves default_reasoning_level null instead of naming a level that is not listed.
  config.efforts = {"low", "deep", "high"};
  config.default_effort = "deep";
  // Accepted as metadata but not passed on: no max_output_tokens appears in the document, while
  // the null context_window set next does.
  config.adapter.metadata["max_output_tokens"] = 4096;
  config.adapter.metadata["context_window"] = nullptr;
  // Tries to override the reasoning keys through metadata. "ultra" must appear nowhere, since the
  // levels and their default come from the configuration's efforts.
  config.adapter.metadata["supported_reasoning_levels"] = nlohmann::json::array({"ultra"});
  config.adapter.metadata["default_reasoning_level"] = "ultra";
  auto document = model_metadata::engine_model_entry(config);
  ASSERT_TRUE(document);
  // Compares the text byte by byte. The keys come out in alphabetical order, so a new key belongs
  // at its sorted place in this string and not at the end.
  EXPECT_EQ(document->dump(),
            R"({"models":[{"apply_patch_tool_type":null,"availability_nux":null,"base_instructions":"",)"
            R"("context_window":null,"default_reasoning_level":null,"default_reasoning_summary":"none",)"
            R"("default_verbosity":null,"description":null,"display_name":"研究模型",)"
            R"("effective_context_window_percent":95,"experimental_supported_tools":[],)"
            R"("include_apps_usage_instructions":false,"include_skills_usage_instructions":false,)"
            R"("input_modalities":["text"],"priority":0,"shell_type":"shell_command","slug":"m-1",)"
            R"("support_verbosity":false,"supported_in_api":true,"supported_reasoning_levels":[)"
            R"({"description":"low","effort":"low"},{"description":"high","effort":"high"}],)"
            R"("truncation_policy":{"limit":10000,"mode":"tokens"},"upgrade":null,"visibility":"list"}]})");

  // "high" is among the listed levels, so this time the default is passed through, and the image
  // flag alone adds "image" to the modalities.
  config.default_effort = "high";
  config.image = true;
  auto chosen = model_metadata::engine_model_entry(config);
  EXPECT_EQ((*chosen)["models"][0]["default_reasoning_level"], "high");
  EXPECT_EQ((*chosen)["models"][0]["input_modalities"], nlohmann::json::array({"text", "image"}));
}

}  // namespace
}  // namespace kestrova::runtime
