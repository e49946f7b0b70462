/*
 * Checks how the runtime configuration is worked out from a host's variables, the program folder
 * and what lies on disk. Most tests own a temporary HostFolder, change its variables or files step
 * by step, and build a new host and configuration after a change, so an earlier result never
 * stands in for a later one. The preview switch and the notification arguments are checked with
 * the same kind of injected input. The last test leaves the fixture layout and runs the tools
 * found in the real build folder, so it needs a completed build.
 */
#include <cstdio>

#include "kestrova/codex/managed_versions.hpp"
#include "shell/instance.hpp"
#include "shell/runtime_config.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

TEST(RuntimeConfig, EngineAsFileFolderOrAbsent) {
  HostFolder folder;
  const fs::path engine = folder.program / "runtime/codex/bin/codex";
  // Host and configuration are built anew on each call, so every expectation below sees the
  // variables and files as they are at that moment.
  auto engine_of = [&] { return runtime_config(folder.host(), folder.root / "data", folder.program)->engine; };
  // Nothing exists at the engine path yet, so the bare program name is the fallback.
  EXPECT_EQ(engine_of(), fs::path("codex"));
  fs::create_directories(engine);
  EXPECT_EQ(engine_of(), fs::path("codex")) << "a folder of that name does not count";
  // The folder has to go first: a file cannot be opened for writing at a path that a directory
  // holds.
  fs::remove(engine);
  shell_write(engine, "#!/bin/sh\n");
  EXPECT_EQ(engine_of(), engine);
  // The file written above still exists, so this shows that the variable wins over it. Nothing is
  // created at the new path, so the variable is taken without looking for a file.
  folder.variables["KESTROVA_CODEX_BIN"] = "/elsewhere/engine";
  EXPECT_EQ(engine_of(), fs::path("/elsewhere/engine"));
}

TEST(RuntimeConfig, DefaultsUnderTheProgramFolder) {
  HostFolder folder;
  auto config = runtime_config(folder.host(), folder.root / "data", folder.program);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->data_dir, folder.root / "data");
  EXPECT_EQ(config->cache_dir, folder.root / "data" / "cache");
  EXPECT_EQ(config->logs_dir, folder.root / "data" / "logs");
  EXPECT_EQ(config->temp_dir, folder.root / "data" / "temp");
  EXPECT_EQ(config->tool_host, folder.program / "kestrova-tool-host");
  EXPECT_EQ(config->git, folder.program / "runtime/git/cmd/git");
  // No env file is named in the variables; the configuration is still returned, with the reason in
  // model_unavailable instead of a model.
  EXPECT_FALSE(config->startup_model);
  EXPECT_EQ(config->model_unavailable, std::string(kNoStartupModel));
  EXPECT_EQ(config->profile, "guest");
  EXPECT_FALSE(config->research_source);
}

TEST(RuntimeConfig, UvAndNodeOnlyWithPython) {
  HostFolder folder;
  // Both variables are set before Python exists, so the empty results below show that even
  // explicit paths do not count without it.
  folder.variables["KESTROVA_UV_BIN"] = "/opt/uv";
  folder.variables["KESTROVA_NODE_BIN"] = "/opt/node";
  auto without = runtime_config(folder.host(), folder.root / "data", folder.program);
  EXPECT_FALSE(without->python);
  EXPECT_FALSE(without->uv);
  EXPECT_FALSE(without->node);
  EXPECT_FALSE(profile_template(*without).account_tool_path) << "no Python: execution stays disabled";
  // An empty file is enough: its presence decides, not its content.
  shell_write(folder.program / "runtime/python/bin/python3", "");
  auto with = runtime_config(folder.host(), folder.root / "data", folder.program);
  EXPECT_EQ(with->python, folder.program / "runtime/python/bin/python3");
  EXPECT_EQ(with->uv, fs::path("/opt/uv"));
  EXPECT_EQ(with->node, fs::path("/opt/node"));
  // Without the variables the paths fall back to the program folder. Neither file is created here,
  // so these defaults are named whether or not the programs exist.
  folder.variables.erase("KESTROVA_UV_BIN");
  folder.variables.erase("KESTROVA_NODE_BIN");
  auto defaults = runtime_config(folder.host(), folder.root / "data", folder.program);
  EXPECT_EQ(defaults->uv, folder.program / "runtime/uv/bin/uv");
  EXPECT_EQ(defaults->node, folder.program / "runtime/node/bin/node");
}

TEST(RuntimeConfig, TheStartupModelComesFromTheEnvFile) {
  HostFolder folder;
  const fs::path file = folder.root / "model.env";
  folder.variables["KESTROVA_ENV_FILE"] = file.string();
  folder.variables["MODEL_KEY"] = "sk-from-the-environment";
  // Returns the configuration by value, so `missing` keeps its state while the file is written and
  // read again.
  auto read = [&] { return *runtime_config(folder.host(), folder.root / "data", folder.program); };
  // Missing file: the reader's text, no model.
  auto missing = read();
  EXPECT_FALSE(missing.startup_model);
  EXPECT_EQ(missing.model_unavailable, "配置错误：无法读取指定的 .env 文件");
  // The key refers to MODEL_KEY, which is resolved from the host's injected variables. The base
  // URL ends in a slash that the result must no longer have.
  shell_write(file, "OPENAI_LLM_MODEL_ID=deepseek-chat\nOPENAI_LLM_BASE_URL=https://api.example.com/v1/\n"
                    "OPENAI_API_KEY=$MODEL_KEY\nOPENAI_LLM_REASONING_EFFORT=high\n");
  auto model = read();
  ASSERT_TRUE(model.startup_model) << model.model_unavailable.value_or("");
  EXPECT_EQ(model.startup_model->model, "deepseek-chat");
  EXPECT_EQ(model.startup_model->base_url, "https://api.example.com/v1");
  EXPECT_EQ(model.startup_model->reasoning_effort, "high");
  EXPECT_EQ(model.startup_model->api_key, "sk-from-the-environment");
  EXPECT_FALSE(model.model_unavailable);
  // The variable outranks the data folder passed as an argument: `read` still passes "data", yet
  // "other" comes back.
  folder.variables["KESTROVA_DATA_DIR"] = (folder.root / "other").string();
  EXPECT_EQ(read().data_dir, folder.root / "other");
}

TEST(RuntimeConfig, DevelopmentPreview) {
  HostFolder folder;
  // The marker is looked for below XDG_DATA_HOME, which HostFolder points at its "share" folder.
  const fs::path marker = folder.root / "share" / "Kestrova/development-preview.enabled";
  EXPECT_FALSE(development_preview::enabled(folder.host()));
  shell_write(marker, "");
  EXPECT_TRUE(development_preview::enabled(folder.host()));
  folder.variables["KESTROVA_DEVELOPMENT_PREVIEW"] = "0";
  EXPECT_FALSE(development_preview::enabled(folder.host())) << "the variable outranks the marker";
  // With the marker gone, only the variable can turn the preview on in the next check.
  fs::remove(marker);
  folder.variables["KESTROVA_DEVELOPMENT_PREVIEW"] = "1";
  EXPECT_TRUE(development_preview::enabled(folder.host()));
  folder.variables.erase("KESTROVA_DEVELOPMENT_PREVIEW");
  fs::create_directories(marker);
  EXPECT_FALSE(development_preview::enabled(folder.host())) << "a folder is no marker";
}

TEST(NotificationLaunch, OnlyThisInstanceOrItsFixtureIsTaken) {
  const std::string id = "app.kestrova.desktop.qa";
  const std::string fixture = id + ".fixture-";
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // A fixture instance is accepted only with exactly 16 hexadecimal digits, in either case, after
  // the prefix. The suffixes of 15 and 17 digits and the one ending in "g" fall back to `id`, as
  // do another program's name and a flag with no value. The last case has a valid instance but
  // neither --notification-activation nor --notification-com, so it is ignored too.
  const std::vector<Case> cases = {
      {{"p", "--notification-activation", "x", "--notification-instance", fixture + "0123456789abcDEF"},
       fixture + "0123456789abcDEF"},
      {{"p", "--notification-com", "--notification-instance", fixture + "0123456789abcdef"}, fixture + "0123456789abcdef"},
      {{"p", "--notification-activation", "--notification-instance", fixture + "0123456789abcde"}, id},
      {{"p", "--notification-activation", "--notification-instance", fixture + "0123456789abcdef0"}, id},
      {{"p", "--notification-activation", "--notification-instance", fixture + "0123456789abcdeg"}, id},
      {{"p", "--notification-activation", "--notification-instance", "app.kestrova.desktop.other"}, id},
      {{"p", "--notification-activation", "--notification-instance", id}, id},
      {{"p", "--notification-activation", "--notification-instance"}, id},
      {{"p", "--notification-instance", fixture + "0123456789abcdef"}, id},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_launch_args(c.arguments, id), c.expected) << c.arguments.back();
  }
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing

namespace kestrova::desktop::shell::testing {
namespace {

// The build folder is laid out as an installation: the configuration of the
// built program finds the pinned engine, git, the tool host and the managed
// research tools beside it, so execution is enabled, and the tools are the
// versions the environment check requires.
TEST(BuildLayout, TheBuiltProgramFindsItsToolsLikeAnInstallation) {
  const fs::path folder = KESTROVA_DESKTOP_BUILD_DIR;
  HostFolder host_folder;
  // The host has no variables, so no override can hide a tool that the build folder lacks.
  DesktopHost host = DesktopHost::with({}, folder / "kestrova-desktop");
  auto config = runtime_config(host, host_folder.root / "data", folder);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->engine, folder / "runtime/codex/bin/codex");
  EXPECT_TRUE(fs::is_regular_file(config->engine)) << "the pinned engine is linked in";
  EXPECT_TRUE(fs::is_regular_file(*config->git));
  EXPECT_TRUE(fs::is_regular_file(config->tool_host));
  EXPECT_EQ(config->python, folder / "runtime/python/bin/python3");
  EXPECT_EQ(config->uv, folder / "runtime/uv/bin/uv");
  EXPECT_EQ(config->node, folder / "runtime/node/bin/node");
  // Follows from the Python found above; without one this path stays empty.
  EXPECT_TRUE(profile_template(*config).account_tool_path);
  // Answers the first line of the program's --version output, its newline included, or an empty
  // string when nothing could be read. The quotes keep a path with spaces as one shell word, and
  // stderr is merged in so that a start-up error shows up in the failed comparison.
  auto version_of = [](const fs::path& program) {
    std::string version;
    if (FILE* out = popen(("'" + program.string() + "' --version 2>&1").c_str(), "r")) {
      char line[128] = {};
      if (std::fgets(line, sizeof line, out)) version = line;
      pclose(out);
    }
    return version;
  };
  EXPECT_EQ(version_of(config->engine), "codex-cli 0.164.0\n");
  EXPECT_EQ(version_of(*config->python), std::string(codex::managed_versions::kPython) + "\n");
  // The space after the version ends the match, so a required 0.1.2 would not accept 0.1.20. What
  // uv prints after it is left open.
  EXPECT_TRUE(version_of(*config->uv).starts_with("uv " + std::string(codex::managed_versions::kUv) + " "))
      << version_of(*config->uv);
  // Only Node's major version is held here, unlike the exact engine and Python versions.
  EXPECT_TRUE(version_of(*config->node).starts_with("v20.")) << version_of(*config->node);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
