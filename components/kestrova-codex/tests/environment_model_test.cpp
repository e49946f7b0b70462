// The start-up model read from a dotenv file.

#include "kestrova/codex/environment_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_setup_fixture.hpp"

namespace kestrova::codex {
namespace {

using testing::TempDir;
using testing::write_file;

// Ends with a newline, so that cases can append further entries to it.
constexpr std::string_view kGoodFile =
    "OPENAI_LLM_MODEL_ID=deepseek-chat\n"
    "OPENAI_LLM_BASE_URL=https://api.example.com/v1\n"
    "OPENAI_API_KEY=sk-test\n"
    "OPENAI_LLM_REASONING_EFFORT=medium\n";

class EnvironmentModelTest : public ::testing::Test {
 protected:
  // The display text of the failure, or "ok: " and the setup's four texts.
  std::string outcome(std::string_view text, const platform::Environment& environment = platform::Environment::empty()) {
    // Each call overwrites the same file, so a test can go through many cases in one folder
    // without earlier text showing through.
    const auto path = dir_.path() / ".env";
    write_file(path, text);
    auto setup = environment_model(path, environment);
    if (!setup) return setup.error().display();
    // A model read from a dotenv file never brings a catalog or the fast tier, which is checked
    // here for every successful case.
    EXPECT_FALSE(setup->catalog.has_value());
    EXPECT_FALSE(setup->fast_service_tier);
    return "ok: " + setup->slug + " | " + setup->base_url + " | " + setup->provider_key + " | " +
           setup->reasoning_effort;
  }

  // kGoodFile with the base URL (and then the effort) written as given.
  std::string with(std::string_view base_url, std::string_view effort = "medium") {
    // The values go in unquoted, so dotenv rules apply to them: a case that needs spaces has to
    // bring its own quotes, as in `' medium'`.
    return outcome("OPENAI_LLM_MODEL_ID=m\nOPENAI_LLM_BASE_URL=" + std::string(base_url) +
                   "\nOPENAI_API_KEY=k\nOPENAI_LLM_REASONING_EFFORT=" + std::string(effort) + "\n");
  }

  TempDir dir_;
};

TEST_F(EnvironmentModelTest, ReadsTheFourKeys) {
  EXPECT_EQ(outcome(kGoodFile), "ok: deepseek-chat | https://api.example.com/v1 | sk-test | medium");
  // Other entries, export, quotes and substitution take part as in any dotenv file.
  platform::Environment environment = platform::Environment::empty();
  environment.set("HOST_FROM_ENV", "models.example.com");
  EXPECT_EQ(outcome("# start-up model\n"
                    "export OPENAI_LLM_MODEL_ID = 'qwen $X'\n"
                    "PREFIX=https://\n"
                    "OPENAI_LLM_BASE_URL=${PREFIX}$HOST_FROM_ENV/api//\n"
                    "OPENAI_API_KEY=\"  sk-quoted \"  # trimmed\n"
                    "OPENAI_LLM_REASONING_EFFORT=xhigh\n"
                    "UNRELATED=1\n",
                    environment),
            "ok: qwen $X | https://models.example.com/api | sk-quoted | xhigh");
}

TEST_F(EnvironmentModelTest, RefusesFilesThatCannotBeRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The entries at fault are ones the model does not use, so the whole file has to be well formed.
  // Refused are an unquoted value with a space, the escape \t in double quotes, a name that starts
  // with a digit, and a repeated name, even with the same value.
  const std::vector<Case> cases = {
      {std::string(kGoodFile) + "A=b c\n", "配置错误：.env 格式错误，请检查变量格式"},
      {std::string(kGoodFile) + "A=\"\\t\"\n", "配置错误：.env 格式错误，请检查变量格式"},
      {std::string(kGoodFile) + "9A=1\n", "配置错误：.env 格式错误，请检查变量格式"},
      {std::string(kGoodFile) + "OTHER=1\nOTHER=1\n", "配置错误：.env 存在重复变量"},
      // The first refusal in file order wins.
      {"A=1\nA=2\nB=x y\n", "配置错误：.env 存在重复变量"},
      {"B=x y\nA=1\nA=2\n", "配置错误：.env 格式错误，请检查变量格式"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.error) << c.text;

  EXPECT_EQ(environment_model(dir_.path() / "missing.env", platform::Environment::empty()).error().display(),
            "配置错误：无法读取指定的 .env 文件");
  // A path that exists but is a folder gives the same message as a missing file.
  EXPECT_EQ(environment_model(dir_.path(), platform::Environment::empty()).error().display(),
            "配置错误：无法读取指定的 .env 文件");
}

TEST_F(EnvironmentModelTest, ChecksTheValues) {
  constexpr std::string_view kFormat = "配置错误：模型 Base URL 格式无效";
  constexpr std::string_view kParts = "配置错误：模型地址不能携带凭据、查询参数或片段";
  constexpr std::string_view kScheme = "配置错误：模型地址须为 HTTPS；本机回环地址可使用 HTTP";
  struct Case {
    std::string base_url;
    std::string effort;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080/v1/", "medium", "ok: m | http://localhost:8080/v1 | k | medium"},
      {"http://127.0.0.1:8080/v1", "low", "ok: m | http://127.0.0.1:8080/v1 | k | low"},
      {"http://[::1]:11434", "none", "ok: m | http://[::1]:11434 | k | none"},
      {"HTTPS://Example.COM/V1", "minimal", "ok: m | HTTPS://Example.COM/V1 | k | minimal"},
      {"http://127.0.0.2:8080/v1", "medium", std::string(kScheme)},
      {"http://example.com/v1", "medium", std::string(kScheme)},
      // Any scheme but https, and http to a host that is not loopback, is
      // refused for its scheme once the address parses and has its parts right.
      {"ftp://localhost/", "medium", std::string(kScheme)},
      {"ftp://user@localhost/", "medium", std::string(kParts)},
      {"ws://127.0.0.1:8080/v1", "medium", std::string(kScheme)},
      {"wss://example.com/v1", "medium", std::string(kScheme)},
      {"file:///etc/models", "medium", std::string(kScheme)},
      {"gopher://example.com/", "medium", std::string(kScheme)},
      {"mailto:models@example.com", "medium", std::string(kParts)},
      {"http://localhost./v1", "medium", std::string(kScheme)},
      {"http://[::2]/v1", "medium", std::string(kScheme)},
      {"http://localhost/v1", "medium", "ok: m | http://localhost/v1 | k | medium"},
      {"https://example.com/v1?", "medium", std::string(kParts)},
      {"https://example.com/v1#", "medium", std::string(kParts)},
      {"https://example.com/v1?a=1", "medium", std::string(kParts)},
      {"https://user@example.com/v1", "medium", std::string(kParts)},
      {"https://user:pw@example.com/v1", "medium", std::string(kParts)},
      {"http://127.0.0.1\\\\@evil.example/", "medium", std::string(kFormat)},
      {"https:example.com", "medium", std::string(kFormat)},
      {"https://", "medium", std::string(kFormat)},
      {"'not a url'", "medium", std::string(kFormat)},
      {"'https://example.com'", "' medium'", "ok: m | https://example.com | k | medium"},
      {"https://example.com", "High", "配置错误：不支持的推理强度"},
      {"https://example.com", "max", "配置错误：不支持的推理强度"},
  };
  // The address and effort are printed on failure, since many cases expect the same message.
  for (const Case& c : cases) EXPECT_EQ(with(c.base_url, c.effort), c.expected) << c.base_url << " " << c.effort;
}

TEST_F(EnvironmentModelTest, ReportsTheFirstMissingKey) {
  platform::Environment environment = platform::Environment::empty();
  // Set for every case below, to show that a key in the environment does not stand in for one
  // lacking in the file.
  environment.set("OPENAI_API_KEY", "sk-from-environment");
  struct Case {
    std::string text;
    std::string expected;
  };
  // A value of spaces alone counts as missing. In "a\nb" the escape becomes a real newline, hence
  // the control character message; that file also lacks the effort, yet the API key's fault is the
  // one reported, since the keys are checked in turn.
  const std::vector<Case> cases = {
      {"", "配置错误：缺少配置：OPENAI_LLM_MODEL_ID"},
      // A missing key outranks a bad address; the environment's key does not count.
      {"OPENAI_LLM_MODEL_ID=m\nOPENAI_LLM_BASE_URL=ftp://x\nOPENAI_LLM_REASONING_EFFORT=low\n",
       "配置错误：缺少配置：OPENAI_API_KEY"},
      {"OPENAI_LLM_MODEL_ID='   '\n", "配置错误：缺少配置：OPENAI_LLM_MODEL_ID"},
      {"OPENAI_LLM_MODEL_ID=m\nOPENAI_LLM_BASE_URL=https://x\nOPENAI_API_KEY=\"a\\nb\"\n",
       "配置错误：配置包含控制字符：OPENAI_API_KEY"},
      {"OPENAI_LLM_MODEL_ID=m\nOPENAI_LLM_BASE_URL=https://x\nOPENAI_API_KEY=k\n",
       "配置错误：缺少配置：OPENAI_LLM_REASONING_EFFORT"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text, environment), c.expected) << c.text;
}

}  // namespace
}  // namespace kestrova::codex
