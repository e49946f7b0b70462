// The engine configuration text: its layout, each composition step, and the
// whole file of a launch with every part, read back by an independent TOML
// reader (Python's tomllib).

#include <gtest/gtest.h>

#include <cstdio>

#include "engine_setup_fixture.hpp"
#include "kestrova/codex/engine_config.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/codex/managed_env.hpp"
#include "kestrova/codex/model_catalog.hpp"
#include "kestrova/codex/tool_host_entry.hpp"

namespace kestrova::codex {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The provider key is a marker text that tests search for to show that it does not reach the
// configuration. No catalog is set, so tests that need one add it themselves.
ModelSetup example_model(std::string effort = "high") {
  ModelSetup model;
  model.slug = "m1";
  model.base_url = "B1";
  model.reasoning_effort = std::move(effort);
  model.provider_key = "sk-never-written";
  return model;
}

// The search goes on behind the inserted text, so a replacement that contains its own pattern is
// not replaced again. Pairs are applied one after another, so a later pair also sees text put in
// by an earlier one. The pattern must not be empty, or the loop would not end.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& replacements) {
  for (const auto& [from, to] : replacements) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Runs `expression` (over the document `d`) in Python against `toml_text`
// and answers what it prints.
std::string python_toml(const TempDir& temp, const std::string& toml_text, const std::string& expression) {
  write_file(temp.path() / "read.toml", toml_text);
  // The expression is pasted into a double-quoted shell argument, so it must not contain double
  // quotes, backticks or dollar signs; callers use single quotes for Python strings. It must also
  // evaluate to a string, because it is passed to write, which adds no newline. Standard error is
  // merged in so that a Python traceback ends up in the captured output.
  const std::string command = "python3 -c \"import tomllib,sys; d=tomllib.load(open(sys.argv[1],'rb')); "
                              "sys.stdout.write(" + expression + ")\" '" + (temp.path() / "read.toml").string() +
                              "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose gives the exit status, so text that tomllib rejects fails the test and shows the
  // traceback.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  return out;
}

// The provider section of the example model.
const std::string kProviderSection =
    "[model_providers.kestrova]\n"
    "base_url = \"B1\"\n"
    "env_key = \"KESTROVA_PROVIDER_API_KEY\"\n"
    "name = \"Kestrova development\"\n"
    "requires_openai_auth = false\n"
    "stream_idle_timeout_ms = 300000\n"
    "supports_websockets = false\n"
    "wire_api = \"responses\"\n";

// The expected text for the example model without any tool server. Plain keys come first, then the
// tables, each sorted by name. It also serves as input for the memory and override tests, and it
// must stay below kProviderSection, which it is built from during static initialisation.
const std::string kModelSection =
    "approval_policy = \"never\"\n"
    "model = \"m1\"\n"
    "model_provider = \"kestrova\"\n"
    "model_reasoning_effort = \"high\"\n"
    "sandbox_mode = \"read-only\"\n"
    "web_search = \"disabled\"\n"
    "\n"
    "[features]\n"
    "apps = false\n"
    "multi_agent = false\n"
    "plugin_sharing = false\n"
    "plugins = false\n"
    "remote_plugin = false\n"
    "shell_snapshot = false\n"
    "shell_tool = false\n"
    "skill_mcp_dependency_install = false\n"
    "unified_exec = false\n"
    "\n" +
    kProviderSection +
    "\n"
    "[shell_environment_policy]\n"
    "ignore_default_excludes = false\n"
    "inherit = \"core\"\n";

// Byte equality fixes order, spacing and blank lines as well as the values. The provider key may
// not appear anywhere; the provider section gives only the name of the environment variable that
// holds it.
TEST(EngineConfig, ModelSectionIsByteExact) {
  auto text = write_model_config(example_model(), std::nullopt);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, kModelSection);
  EXPECT_EQ(text->find("sk-never-written"), std::string::npos);
}

// An empty effort has to leave the key out altogether, not write an empty string.
TEST(EngineConfig, EmptyReasoningEffortWritesNoKey) {
  auto text = write_model_config(example_model(""), std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("model_reasoning_effort"), std::string::npos);
}

// Two steps are chained here: the first writes the fixture server for the given program, the
// second takes that text and puts the tool host in its place, so the two never stand in the file
// together.
TEST(EngineConfig, TheToolHostEntryReplacesTheFixtureServer) {
  auto text = write_model_config(example_model(), std::filesystem::path("/opt/kestrova/kestrova-desktop"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[mcp_servers.kestrova_mock]\n"
                       "args = [\"--mock-mcp\"]\n"
                       "command = \"/opt/kestrova/kestrova-desktop\"\n"
                       "enabled_tools = [\"data_query\"]\n"
                       "env_vars = []\n"
                       "startup_timeout_sec = 15\n"
                       "tool_timeout_sec = 15\n"),
            std::string::npos)
      << *text;

  // The last field is false, and the expected tool list below has no "web_search"; the whole-file
  // test sets it to true and expects that tool.
  ToolHostEntry entry{"/opt/kestrova/kestrova-tool-host", std::string(64, 'a'), 4242, false};
  auto with_host = config_toml::write_tool_host_server(*text, entry);
  ASSERT_TRUE(with_host);
  EXPECT_EQ(with_host->find("kestrova_mock"), std::string::npos);
  EXPECT_NE(with_host->find("[mcp_servers.kestrova]\n"
                            "command = \"/opt/kestrova/kestrova-tool-host\"\n"
                            "enabled_tools = [\"data_catalog\", \"prepare_research\", \"activate_research\", "
                            "\"get_goal\", \"update_goal\", \"open_content\", \"request_user_input_async\"]\n"
                            "env_vars = [\"KESTROVA_TOOL_ENDPOINT\", \"KESTROVA_TOOL_CAPABILITY\"]\n"
                            "startup_timeout_sec = 15\n"
                            "tool_timeout_sec = 105\n"),
            std::string::npos)
      << *with_host;
  // The file names the environment variables that carry the endpoint and the capability; the
  // capability value itself must not be written.
  EXPECT_EQ(with_host->find(entry.capability), std::string::npos);

  // Text that cannot be parsed gives an error, so no server section is added to a broken
  // configuration.
  auto broken = config_toml::write_tool_host_server("a = = 1", entry);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "配置错误：无法生成工具配置");
}

// The input has its tables out of order, without spacing and with mixed quoting, and the step must
// rewrite all of it, not just add its own key. Root keys go before the first table, as TOML would
// otherwise count them as part of that table.
TEST(EngineConfig, EveryStepWritesTheNormalisedLayout) {
  const std::string messy =
      "[b.c]\nx=1\n"
      "[a]\n\"key with space\"='v\\w'\nboth=\"o'neil\\\\x\"\ncontrol=\"a\\u0001\\tb\"\nlist=[1,[true,\"s\"],{k=2}]\n"
      "[[arr]]\nq=1\n[[arr]]\n"
      "[e]\n";
  auto text = set_model_catalog_path(messy, "/state/codex-home/models.json");
  ASSERT_TRUE(text) << text.error().display();
  // Table b holds nothing but c, so it gets no header of its own, while the empty table e and the
  // empty second element of arr keep theirs.
  EXPECT_EQ(*text,
            "model_catalog_json = \"/state/codex-home/models.json\"\n"
            "\n"
            "[a]\n"
            "both = \"o'neil\\\\x\"\n"
            "control = \"a\\u0001\\tb\"\n"
            "\"key with space\" = 'v\\w'\n"
            "list = [1, [true, \"s\"], {k = 2}]\n"
            "\n"
            "[[arr]]\n"
            "q = 1\n"
            "\n"
            "[[arr]]\n"
            "\n"
            "[b.c]\n"
            "x = 1\n"
            "\n"
            "[e]\n");

  // The error speaks of the model configuration here; each composition step has its own text for
  // input that is not TOML.
  auto refused = set_model_catalog_path("[a", "/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "配置错误：模型配置格式无效");
}

// Covers the step with memories on and a model, run twice, then with memories off and no input,
// then with input it has to refuse.
TEST(EngineConfig, MemoryStep) {
  auto once = write_memory_config(kModelSection, true, example_model());
  ASSERT_TRUE(once);
  // Finding both lines as one run shows that the new key was sorted into the existing features
  // table, not appended to it.
  EXPECT_NE(once->find("memories = true\nmulti_agent = false\n"), std::string::npos);
  EXPECT_NE(once->find("[memories]\n"
                       "consolidation_model = \"m1\"\n"
                       "disable_on_external_context = false\n"
                       "extract_model = \"m1\"\n"
                       "generate_memories = true\n"
                       "use_memories = true\n"),
            std::string::npos)
      << *once;
  // Running the step on its own output must change nothing, so applying it again is harmless to
  // the text.
  auto twice = write_memory_config(*once, true, example_model());
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *once);

  // From empty text the step creates both tables itself. Without a model the two keys that name
  // one are left out.
  auto bare = write_memory_config("", false, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare,
            "[features]\nmemories = false\n\n"
            "[memories]\ndisable_on_external_context = false\ngenerate_memories = false\nuse_memories = false\n");

  // This is valid TOML of the wrong shape and gets a protocol error, whereas the unclosed header
  // below does not parse and gets a configuration error.
  auto not_a_table = write_memory_config("features = 1\n", false, std::nullopt);
  ASSERT_FALSE(not_a_table);
  EXPECT_EQ(not_a_table.error().display(), "agent protocol response was invalid: invalid features table");
  auto not_toml = write_memory_config("[features", false, std::nullopt);
  ASSERT_FALSE(not_toml);
  EXPECT_EQ(not_toml.error().display(), "配置错误：记忆配置格式无效");
}

// One merge of a previous config.toml into newly generated text. The flag at the end decides
// whether the expected text is compared with the result or with the error.
struct SkillStatesCase {
  std::string name;
  std::optional<std::string> existing;  // the previous config.toml; none: no file
  std::string input;
  std::string expected;  // the text, or the error's display text
  bool fails = false;
};

// Only skill paths and their enabled flags are taken over from the previous file. Missing states
// are accepted and leave the input alone, but states that are present and malformed fail the merge
// instead of being skipped.
TEST(EngineConfig, SavedSkillStates) {
  const std::string input = "model = \"m1\"\n";
  // The first rows write the model in single quotes without spaces: any pass through the TOML
  // writer would change the spacing, so getting the same text back shows that the input was
  // returned as it was. An empty config array already counts as saved states and is carried over.
  // Array order is kept, so skill b stays before skill a, although the keys inside each entry are
  // sorted.
  const std::vector<SkillStatesCase> cases = {
      {"no previous file", std::nullopt, "model='m1'", "model='m1'"},
      {"no skills: input untouched", "a = 1\n", "model='m1'", "model='m1'"},
      {"skills without config", "[skills]\nother = 1\n", "model='m1'", "model='m1'"},
      {"config not an array", "[skills]\nconfig = 1\n", "model='m1'", "model='m1'"},
      {"empty config array", "[skills]\nconfig = []\n", input, input + "\n[skills]\nconfig = []\n"},
      {"states kept in order, other keys dropped",
       "[[skills.config]]\npath = \"/skills/b/SKILL.md\"\nenabled = true\nname = \"b\"\n"
       "[[skills.config]]\npath = '/skills/a/SKILL.md'\nenabled = false\n",
       input,
       input +
           "\n[[skills.config]]\nenabled = true\npath = \"/skills/b/SKILL.md\"\n"
           "\n[[skills.config]]\nenabled = false\npath = \"/skills/a/SKILL.md\"\n"},
      {"previous skills of the input replaced", "[[skills.config]]\npath = \"/s/SKILL.md\"\nenabled = true\n",
       input + "[skills]\nconfig = []\nextra = 1\n", input + "\n[[skills.config]]\nenabled = true\npath = \"/s/SKILL.md\"\n"},
      {"previous file not TOML", "[skills", input, "agent protocol response was invalid: invalid saved engine configuration",
       true},
      {"relative path", "[[skills.config]]\npath = 'skills/a/SKILL.md'\nenabled = true\n", input,
       "agent protocol response was invalid: invalid saved skill path", true},
      {"drive path is not absolute here", "[[skills.config]]\npath = 'C:\\skills\\a\\SKILL.md'\nenabled = true\n",
       input, "agent protocol response was invalid: invalid saved skill path", true},
      {"path not a string", "[[skills.config]]\npath = 5\nenabled = true\n", input,
       "agent protocol response was invalid: invalid saved skill path", true},
      {"enabled not a boolean", "[[skills.config]]\npath = '/a/SKILL.md'\nenabled = \"yes\"\n", input,
       "agent protocol response was invalid: invalid saved skill state", true},
      {"enabled missing", "[[skills.config]]\npath = '/a/SKILL.md'\n", input,
       "agent protocol response was invalid: invalid saved skill state", true},
      {"input not TOML", "[[skills.config]]\npath = '/a/SKILL.md'\nenabled = true\n", "[x",
       "agent protocol response was invalid: invalid engine configuration", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps a config.toml from an earlier row out of the rows that
    // expect none.
    TempDir temp;
    const auto file = temp.path() / "config.toml";
    if (c.existing) write_file(file, *c.existing);
    auto merged = merge_saved_skill_states(c.input, file);
    if (c.fails) {
      ASSERT_FALSE(merged) << *merged;
      EXPECT_EQ(merged.error().display(), c.expected);
    } else {
      ASSERT_TRUE(merged) << merged.error().display();
      EXPECT_EQ(*merged, c.expected);
    }
  }
}

// The path exists but cannot be read as a file. It must not be taken for a missing file, which
// would return the input and silently lose the user's skill states.
TEST(EngineConfig, AnUnreadablePreviousFileFailsInsteadOfDroppingTheStates) {
  TempDir temp;
  std::filesystem::create_directories(temp.path() / "config.toml");  // a folder where the file belongs
  auto merged = merge_saved_skill_states("model = \"m1\"\n", temp.path() / "config.toml");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind(), AgentError::Kind::Transport);
}

// Every setting turns into one "dotted.key=value" text in the order of the normalised layout.
// Skill settings are left out, since those entries are added to the input here and must not show
// up in the result.
TEST(EngineConfig, Overrides) {
  auto overrides = config_overrides(kModelSection + "\n[[skills.config]]\nenabled = true\npath = \"/s\"\n");
  ASSERT_TRUE(overrides);
  const std::vector<std::string> expected_start = {
      "approval_policy=\"never\"",       "features.apps=false",           "features.multi_agent=false",
      "features.plugin_sharing=false",   "features.plugins=false",        "features.remote_plugin=false",
      "features.shell_snapshot=false",   "features.shell_tool=false",     "features.skill_mcp_dependency_install=false",
      "features.unified_exec=false",     "model=\"m1\"",                  "model_provider=\"kestrova\"",
      "model_providers.kestrova.base_url=\"B1\"",
  };
  // The size is asserted first because the next line builds a range of that length from the start
  // of the list.
  ASSERT_GE(overrides->size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(overrides->begin(), overrides->begin() + expected_start.size()), expected_start);
  for (const auto& setting : *overrides) EXPECT_FALSE(setting.starts_with("skills")) << setting;
  // Together with the check of the first entries, this shows that root keys and tables are sorted
  // as one list: "web_search" is a root key and still comes last.
  EXPECT_EQ(overrides->back(), "web_search=\"disabled\"");

  // An array stays one setting with its whole value, and a table without keys produces no setting.
  auto arrays = config_overrides("[mcp_servers.kestrova]\nenv_vars = [\"A\", \"B\"]\n[empty]\n");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(*arrays, std::vector<std::string>{"mcp_servers.kestrova.env_vars=[\"A\", \"B\"]"});

  // With nothing but skills the list is empty, which is a success and not an error.
  auto only_skills = config_overrides("[skills]\nconfig = []\n");
  ASSERT_TRUE(only_skills);
  EXPECT_TRUE(only_skills->empty());
  auto broken = config_overrides("x =");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "agent protocol response was invalid: invalid engine configuration");
}

// Prepares a launch whose state folder lies in a temporary folder and a desktop environment that
// holds only PATH. Each test fills in the launch parts it needs before composing.
class ComposedConfig : public ::testing::Test {
 protected:
  ComposedConfig() : launch("/unused/codex", temp.path() / "state") {
    // The home folder has to exist before a test writes a previous config.toml into it.
    std::filesystem::create_directories(launch.codex_home());
    // A known PATH makes the composed one predictable: the managed Python and uv folders are
    // expected in front of "/usr/bin:/bin".
    desktop.set("PATH", "/usr/bin:/bin");
  }
  // Declared before the launch because members are initialised in declaration order and the launch
  // takes its state path from this folder.
  TempDir temp;
  EngineLaunch launch;
  platform::Environment desktop = platform::Environment::empty();
};

// Runs all composition steps together and compares the complete text, so a step that undoes or
// reorders the work of another shows up here.
TEST_F(ComposedConfig, TheWholeFileOfALaunchWithEveryPart) {
  const auto root = temp.path();
  launch.model = example_model();
  launch.model->catalog = nlohmann::json{{"models", nlohmann::json::array({default_catalog_entry("m1")})}};
  // The last field is true this time, which adds "web_search" to the tool server's list. The
  // top-level setting of the same name stays "disabled".
  launch.tool_host = ToolHostEntry{root / "bin" / "kestrova-tool-host", std::string(64, 'c'), 50123, true};
  ManagedResearchEnvironment environment;
  environment.execution_directory = root / "work";
  environment.temporary_directory = root / "tmp";
  environment.python = root / "runtime" / "python" / "bin" / "python3";
  environment.uv = root / "runtime" / "uv" / "uv";
  environment.research_environment_root = root / "envs";
  launch.research_environment = environment;
  launch.memories = true;
  // Of this previous file only the disabled skill may survive; its model "old" must give way to
  // "m1".
  write_file(launch.codex_home() / "config.toml",
             "model = \"old\"\n[[skills.config]]\npath = \"" + (root / "skills/review/SKILL.md").string() +
                 "\"\nenabled = false\n");

  auto text = compose_configuration(launch, root / "unused-process-config", desktop);
  ASSERT_TRUE(text) << text.error().display();
  // The temporary path differs on every run, so the text uses a {ROOT} mark that is filled in
  // before comparing. Next to the plain model section, the managed environment opens the sandbox,
  // turns on the shell tools and replaces the shell environment policy. The research root "envs"
  // is split into "envs/projects" and "envs/cache", and the one temporary folder is written under
  // three variable names.
  const std::string expected = replaced(
      "allow_login_shell = false\n"
      "approval_policy = \"never\"\n"
      "model = \"m1\"\n"
      "model_catalog_json = \"{ROOT}/state/codex-home/models.json\"\n"
      "model_provider = \"kestrova\"\n"
      "model_reasoning_effort = \"high\"\n"
      "project_doc_max_bytes = 0\n"
      "sandbox_mode = \"danger-full-access\"\n"
      "web_search = \"disabled\"\n"
      "\n"
      "[features]\n"
      "apps = false\n"
      "memories = true\n"
      "multi_agent = false\n"
      "network_proxy = false\n"
      "plugin_sharing = false\n"
      "plugins = false\n"
      "remote_plugin = false\n"
      "shell_snapshot = false\n"
      "shell_tool = true\n"
      "skill_mcp_dependency_install = false\n"
      "unified_exec = true\n"
      "\n"
      "[mcp_servers.kestrova]\n"
      "command = \"{ROOT}/bin/kestrova-tool-host\"\n"
      "enabled_tools = [\"data_catalog\", \"prepare_research\", \"activate_research\", \"web_search\", \"get_goal\", "
      "\"update_goal\", \"open_content\", \"request_user_input_async\"]\n"
      "env_vars = [\"KESTROVA_TOOL_ENDPOINT\", \"KESTROVA_TOOL_CAPABILITY\"]\n"
      "startup_timeout_sec = 15\n"
      "tool_timeout_sec = 105\n"
      "\n"
      "[memories]\n"
      "consolidation_model = \"m1\"\n"
      "disable_on_external_context = false\n"
      "extract_model = \"m1\"\n"
      "generate_memories = true\n"
      "use_memories = true\n"
      "\n" +
      kProviderSection +
      "\n"
      "[shell_environment_policy]\n"
      "exclude = [\"KESTROVA_RESEARCH_CAPABILITY\", \"KESTROVA_RESEARCH_ENDPOINT\", \"KESTROVA_PROVIDER_API_KEY\", "
      "\"KESTROVA_TOOL_CAPABILITY\", \"KESTROVA_TOOL_ENDPOINT\", \"KESTROVA_ACCOUNT_TOKEN\", \"OPENAI_API_KEY\", "
      "\"CODEX_API_KEY\", \"CODEX_ACCESS_TOKEN\", \"GITHUB_TOKEN\", \"GH_TOKEN\", \"UV_*\", \"PYTHON*\", "
      "\"VIRTUAL_ENV\", \"CONDA_PREFIX\", \"CONDA_DEFAULT_ENV\", \"KESTROVA_UV_BIN\", \"KESTROVA_RESEARCH_ENV_ROOT\"]\n"
      "ignore_default_excludes = true\n"
      "inherit = \"all\"\n"
      "\n"
      "[shell_environment_policy.set]\n"
      "KESTROVA_RESEARCH_ENV_ROOT = \"{ROOT}/envs/projects\"\n"
      "KESTROVA_UV_BIN = \"{ROOT}/runtime/uv/uv\"\n"
      "PATH = \"{ROOT}/runtime/python/bin:{ROOT}/runtime/uv:/usr/bin:/bin\"\n"
      "PYTHONNOUSERSITE = \"1\"\n"
      "PYTHONUTF8 = \"1\"\n"
      "TEMP = \"{ROOT}/tmp\"\n"
      "TMP = \"{ROOT}/tmp\"\n"
      "TMPDIR = \"{ROOT}/tmp\"\n"
      "UV_CACHE_DIR = \"{ROOT}/envs/cache\"\n"
      "UV_NO_ENV_FILE = \"1\"\n"
      "UV_PYTHON = \"{ROOT}/runtime/python/bin/python3\"\n"
      "UV_PYTHON_DOWNLOADS = \"never\"\n"
      "\n"
      "[[skills.config]]\n"
      "enabled = false\n"
      "path = \"{ROOT}/skills/review/SKILL.md\"\n",
      {{"{ROOT}", root.string()}});
  EXPECT_EQ(*text, expected);
  // Composing also writes a file: the model catalog lands in models.json, at the path that
  // "model_catalog_json" points to.
  EXPECT_EQ(read_file(launch.codex_home() / "models.json"), base::json::to_string(*launch.model->catalog));
  // An independent parser counts the 18 excluded names, which shows that the long array is valid
  // TOML and not just the expected characters.
  EXPECT_EQ(python_toml(temp, *text, "str(len(d['shell_environment_policy']['exclude']))"), "18");
}

// Reading the value back through Python checks the meaning of the escaping rather than its form.
// The path holds both a single quote and a backslash, so neither plain quoting style can take it
// unescaped.
TEST_F(ComposedConfig, APathWithABackslashAndAQuoteReadsBackUnchanged) {
  const std::string tricky = "/opt/o'neil\\tools/kestrova-tool-host";
  launch.tool_host = ToolHostEntry{tricky, std::string(64, 'c'), 1, false};
  launch.model = example_model();
  // The catalog may have an empty model list; composing still succeeds.
  launch.model->catalog = nlohmann::json{{"models", nlohmann::json::array()}};
  auto text = compose_configuration(launch, temp.path(), desktop);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(python_toml(temp, *text, "d['mcp_servers']['kestrova']['command']"), tricky);

  // With a backslash alone the literal form is enough, so the path stands in single quotes without
  // escapes. The empty input text is accepted as a configuration with no settings.
  auto literal = config_toml::write_tool_host_server("", ToolHostEntry{"/opt/a\\b/host", "", 1, false});
  ASSERT_TRUE(literal);
  EXPECT_NE(literal->find("command = '/opt/a\\b/host'\n"), std::string::npos) << *literal;
}

// A tool host is set, yet no server section is expected: without a model or a managed environment
// only the memory step leaves text, as there are no saved skills either.
TEST_F(ComposedConfig, WithoutModelOrManagedEnvironmentOnlyMemoriesAndSkills) {
  launch.tool_host = ToolHostEntry{"/opt/kestrova-tool-host", std::string(64, 'c'), 1, true};
  auto text = compose_configuration(launch, temp.path(), desktop);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text,
            "[features]\nmemories = false\n\n"
            "[memories]\ndisable_on_external_context = false\ngenerate_memories = false\nuse_memories = false\n");
}

TEST_F(ComposedConfig, AManagedEnvironmentWithoutModelStartsFromTheStub) {
  // Pins the length of the stub, so an accidental change to it is noticed even if the composed
  // result still matches.
  EXPECT_EQ(kManagedStubConfig.size(), 47u);
  ManagedResearchEnvironment environment;
  environment.python = "/runtime/python/bin/python3";
  environment.temporary_directory = "/tmp/kestrova";
  launch.research_environment = environment;
  // The stub takes the place of the model section as the base that the managed environment and
  // memory steps write into.
  auto text = compose_configuration(launch, temp.path(), desktop);
  ASSERT_TRUE(text) << text.error().display();
  // One unbroken run of lines also shows what is absent between them: "multi_agent" and
  // "shell_snapshot", which the model section has, are not in the stub's features.
  EXPECT_NE(text->find("[features]\napps = false\nmemories = false\nnetwork_proxy = false\nplugin_sharing = false\n"
                       "plugins = false\nremote_plugin = false\nshell_tool = true\nunified_exec = true\n"),
            std::string::npos)
      << *text;
  // The search is for the bare word, so it rules out the model, its provider, the catalog path and
  // the models for memories in a single check.
  EXPECT_EQ(text->find("model"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::codex
